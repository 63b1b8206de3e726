/*
 * Edits and searches the sorted entries of one page directly in the byte area the caller passes
 * in. Each operation wraps the area in a ComposeArea, bisects over the key parts, then shifts,
 * writes or copies bytes. The page's entry count is not touched here, so the caller must raise it
 * after an insert and lower it after a delete.
 */
#include "core/index/compose/compose_entry_page.h"

#include <algorithm>
#include <cstring>

#include "core/index/btree/chain_util.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

// The entries of an area, each a view of EntryLen bytes. An entry length that
// leaves no key part makes an area without entries.
class ComposeArea {
 public:
  // Bytes past the last whole entry are ignored: 40 bytes at entry length 12 give 3 entries. The
  // length test also keeps a zero length out of the division.
  ComposeArea(ByteView area, uint32_t entryLen)
      : area_(area),
        el_(entryLen),
        n_(entryLen > composePKIDSize ? static_cast<uint32_t>(area.size() / entryLen) : 0) {}

  uint32_t size() const { return n_; }
  ByteView keyPart(uint32_t i) const {
    return area_.subspan(size_t{i} * el_, el_ - composePKIDSize);
  }
  ByteView pkid(uint32_t i) const {
    return area_.subspan(size_t{i} * el_ + el_ - composePKIDSize, composePKIDSize);
  }
  // The first entry whose key part is not smaller than `key`.
  uint32_t lowerBound(ByteView key, uint32_t n) const {
    // Entries before lo are smaller than the key, those from hi on are not. For keys 3, 5, 5, 9
    // and key 5, mid goes 2, 1, 0 and the result is 1, the first 5.
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (compareComposeKey(keyPart(mid), key) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // An entry whose key part equals `key`: the first the bisection meets.
  std::optional<uint32_t> find(ByteView key) const {
    uint32_t lo = 0, hi = n_;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      const int c = compareComposeKey(keyPart(mid), key);
      // Stops at the first hit, which may lie inside a run of equal keys: for 3, 5, 5, 9 and key 5
      // it returns 2, not 1.
      if (c == 0) return mid;
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return std::nullopt;
  }

 private:
  ByteView area_;
  uint32_t el_;
  uint32_t n_;
};

}  // namespace

int compareComposeKey(ByteView entryKey, ByteView key) {
  return compareEntryKeys(entryKey, key, entryKey.size());
}

Result<uint32_t> ComposeEntryPage::CreateDataPage(const HandleDb&, ByteView, uint64_t,
                                                  ByteView) const {
  return errComposeNoDataPages;
}

Result<bool> ComposeEntryPage::Delete(const HandleDb&, MutableByteView indexEntries,
                                      uint32_t entryLen, ByteView key, KeyField) const {
  const std::optional<uint32_t> i = ComposeArea(indexEntries, entryLen).find(key);
  if (!i) return errComposeRowNotFound;
  removeAreaEntry(indexEntries, entryLen, *i);
  return true;
}

Result<uint32_t> ComposeEntryPage::Insert(const HandleDb&, MutableByteView indexEntries,
                                          uint32_t entryLen, uint32_t count, ByteView key,
                                          uint64_t pkID, ByteView) const {
  const ComposeArea area(indexEntries, entryLen);
  // The length test comes first because the subtraction would wrap for a shorter entry. The area
  // must already include one spare slot beyond `count`.
  if (entryLen <= composePKIDSize || key.size() != entryLen - composePKIDSize ||
      area.size() < uint64_t{count} + 1) {
    return InvalidArgument("compose entry does not fit its page's entry length");
  }
  // Only the first `count` entries are searched, since the spare slot holds no entry yet.
  const uint32_t pos = area.lowerBound(key, count);
  uint8_t* slot = indexEntries.data() + size_t{pos} * entryLen;
  // Source and destination overlap, hence memmove. With count 4 and pos 1, entries 1 to 3 move to
  // slots 2 to 4.
  std::memmove(slot + entryLen, slot, size_t{count - pos} * entryLen);
  std::memcpy(slot, key.data(), key.size());
  StoreBE64(indexEntries, size_t{pos} * entryLen + key.size(), pkID);
  return 0u;
}

Result<std::optional<Bytes>> ComposeEntryPage::Search(const HandleDb&, ByteView indexEntries,
                                                      uint32_t entryLen, ByteView key,
                                                      KeyField) const {
  const ComposeArea area(indexEntries, entryLen);
  const std::optional<uint32_t> i = area.find(key);
  if (!i) return std::optional<Bytes>();
  const ByteView id = area.pkid(*i);
  return std::optional<Bytes>(Bytes(id.begin(), id.end()));
}

Error ComposeEntryPage::Update(const HandleDb&, ByteView, uint32_t, ByteView, uint64_t, ByteView,
                               KeyField) const {
  return errComposeNoUpdate;
}

bool ComposeEntryPage::DeleteExact(MutableByteView indexEntries, uint32_t entryLen, ByteView key,
                                   uint64_t pkID) {
  const ComposeArea area(indexEntries, entryLen);
  // Row ids within a run of equal keys are unsorted, so the run is scanned from its first entry.
  for (uint32_t i = area.lowerBound(key, area.size());
       i < area.size() && compareComposeKey(area.keyPart(i), key) == 0; ++i) {
    if (LoadBE64(area.pkid(i), 0) == pkID) {
      removeAreaEntry(indexEntries, entryLen, i);
      return true;
    }
  }
  return false;
}

const IDateEntry& ComposeEntry::DataEntry() const {
  static const ComposeEntryPage codec;
  return codec;
}

}  // namespace harbor::core
