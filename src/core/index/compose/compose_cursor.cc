#include "core/index/compose/compose_cursor.h"

#include <array>
#include <cstring>

#include "core/index/btree/bt_node.h"
#include "core/index/btree/chain_util.h"
#include "core/index/compose/compose_entry_page.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

constexpr uint8_t kSignBit = 0x80;

}  // namespace

ComposeCursor::ComposeCursor(uint32_t keyWidth, bool signedKeys, std::optional<Bytes> first,
                             std::optional<Bytes> last, bool reverse, size_t batchEntries)
    : width_(keyWidth),
      signed_(signedKeys && keyWidth > 0),
      reverse_(reverse),
      cursor_(keyWidth, mapped(reverse ? last : first), mapped(reverse ? first : last),
              batchEntries != 0 ? batchEntries : ChainBatchEntries(keyWidth)) {}

Bytes ComposeCursor::mapped(ByteView key) const {
  Bytes out(key.begin(), key.end());
  if (signed_ && !out.empty()) out[0] ^= kSignBit;
  if (reverse_) ComplementBytes(out);
  return out;
}

std::optional<Bytes> ComposeCursor::mapped(const std::optional<Bytes>& key) const {
  if (!key) return std::nullopt;
  return mapped(ByteView(*key));
}

void ComposeCursor::seek(ByteView key) { cursor_.seek(mapped(key)); }

Error ComposeCursor::fillFrom(const HandleDb& handle, uint32_t entryPage, ChainBatch& batch) const {
  const uint32_t el = width_ + composePKIDSize;
  if (el > btEntryArea) return InvalidArgument("compose key wider than a page");
  Bytes key(width_), prev(width_);
  return viewChain(handle, entryPage, static_cast<uint16_t>(el), [&](const btNode& page) {
    const uint32_t n = page.count();
    // The key of entry i in the cursor's order.
    const auto keyAt = [&](uint32_t i) -> ByteView {
      const ByteView e = page.entry(i);
      std::memcpy(key.data(), e.data(), width_);
      if (signed_) key[0] ^= kSignBit;
      if (reverse_) ComplementBytes(key);
      return key;
    };
    // The page keeps stored-byte order. For signed keys that is the
    // non-negative keys, then the negative ones: two runs, each in the
    // cursor's order (read backwards when reversed), the second of which
    // comes first there.
    uint32_t split = n;
    if (signed_) {
      uint32_t lo = 0, hi = n;
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if ((page.entry(mid)[0] & kSignBit) == 0) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      split = lo;
    }
    const std::array<std::pair<uint32_t, uint32_t>, 2> runs = {{{0, split}, {split, n}}};
    for (const auto& [begin, end] : runs) {
      // Step p of the run in the cursor's order is entry at(p).
      const uint32_t len = end - begin;
      const auto at = [&, begin = begin, end = end](uint32_t p) {
        return reverse_ ? end - 1 - p : begin + p;
      };
      uint32_t lo = 0, hi = len;
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (compareEntryKeys(keyAt(at(mid)), batch.from(), width_) < 0) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      for (uint32_t p = lo; p < len; ++p) {
        const ByteView k = keyAt(at(p));
        // What the walk passes must be in order, or the bisection may have
        // skipped entries: the page is damaged.
        if (p > lo && compareEntryKeys(prev, k, width_) > 0) {
          return CorruptPage(page.pageID(), "compose index entries are out of order");
        }
        if (!batch.wants(k)) break;
        std::memcpy(prev.data(), k.data(), width_);
        batch.offer(k, mappedID(LoadBE64(page.entry(at(p)), width_)), 0, 0);
      }
    }
    return Error();
  });
}

Result<std::optional<ComposeCursor::Entry>> ComposeCursor::peek(const HandleDb& handle,
                                                                uint32_t entryPage,
                                                                uint64_t pageWrites) {
  Result<std::optional<ChainBatch::Entry>> e = cursor_.peek(
      pageWrites, entryPage, [&](ChainBatch& batch) { return fillFrom(handle, entryPage, batch); });
  if (!e.ok()) return e.error();
  if (!*e) return std::optional<Entry>();
  return std::optional<Entry>(Entry{mapped((*e)->key), mappedID((*e)->rowID)});
}

}  // namespace harbor::core
