/*
 * Yields rows in key order by keeping only keys, row ids and slot locations in batches and reading
 * a row's bytes when it is returned. The chain cursor calls fillFrom when it needs a batch; that
 * walks the entry chain and offers the usable rows of the data pages it names. Then next rereads
 * the chosen page and copies the row out. In reverse, keys are complemented on the way into the
 * cursor and back on the way out, so callers see plain keys.
 */
#include "core/index/time/time_cursor.h"

#include <vector>

#include "core/index/btree/bt_node.h"
#include "core/index/btree/chain_util.h"
#include "core/index/datapage/data_page.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

constexpr uint32_t kRowIDSize = 8;

Error notADataPage(uint32_t pid) {
  if (pid == 0) return CorruptError("time index entry names page 0");
  return CorruptPage(pid, "a time index entry names it, but it is not a data page");
}

// The page's own number must match too, so a data page found under another number is refused.
bool isDataPage(ByteView image, uint32_t pid) {
  return image[hdr::kType] == DataIndex && LoadLE32(image, hdr::kPageID) == pid;
}

}  // namespace

// Complementing turns the range around, so the ends swap: one-byte keys 0x10 to 0x20 become 0xDF
// to 0xEF. The initializers of cursor_ read reverse_ and width_, which must therefore stay
// declared before it.
TimeCursor::TimeCursor(Order order, uint32_t keyWidth, const KeyPlaces& places, uint16_t entryLen,
                       std::optional<Bytes> first, std::optional<Bytes> last, bool reverse,
                       size_t batchEntries)
    : order_(order),
      reverse_(reverse),
      width_(order == Order::kRowID ? kRowIDSize : keyWidth),
      places_(places),
      entryLen_(entryLen),
      cursor_(width_, mapped(reverse ? last : first), mapped(reverse ? first : last),
              batchEntries != 0 ? batchEntries : ChainBatchEntries(width_)) {}

Bytes TimeCursor::mapped(ByteView key) const {
  Bytes out(key.begin(), key.end());
  if (reverse_) ComplementBytes(out);
  return out;
}

std::optional<Bytes> TimeCursor::mapped(const std::optional<Bytes>& key) const {
  if (!key) return std::nullopt;
  return mapped(ByteView(*key));
}

void TimeCursor::seek(ByteView key) { cursor_.seek(mapped(key)); }

// The byte after the row id picks the key's place, so a row of 8 bytes or fewer has no time key.
// With a place of 9 and a width of 8, the row needs at least 17 bytes; the sum is 64-bit so it
// cannot wrap.
std::optional<ByteView> TimeCursor::keyOf(ByteView stored) const {
  if (order_ == Order::kRowID) return stored.first(kRowIDSize);
  if (stored.size() <= kRowIDSize) return std::nullopt;
  const uint32_t at = places_[stored[kRowIDSize]];
  if (at == 0 || uint64_t{at} + width_ > stored.size()) return std::nullopt;
  return stored.subspan(at, width_);
}

Error TimeCursor::fillFrom(const HandleDb& handle, uint32_t entryPage, ChainBatch& batch) const {
  // The data pages first, since a page seen where it lies may not be held
  // while another is read: 4 bytes for each 16 KiB page of rows.
  std::vector<uint32_t> pages;
  Error walked = viewChain(handle, entryPage, entryLen_, [&](const btNode& page) {
    for (uint32_t i = 0; i < page.count(); ++i) pages.push_back(page.pid(i));
    return Error();
  });
  if (!walked.ok()) return walked;
  Bytes flipped;
  for (const uint32_t pid : pages) {
    if (pid == 0) return notADataPage(pid);
    bool dataPage = false;
    Error read = ViewPageOf(handle, pid, [&](ByteView image) {
      dataPage = isDataPage(image, pid);
      if (!dataPage) return;
      for (const DataSlot& s : DataSlots(image)) {
        // A shorter row has no whole row id to load.
        if (s.deleted || s.rowLen < kRowIDSize) continue;
        const ByteView stored = image.subspan(s.rowStart, s.rowLen);
        const std::optional<ByteView> key = keyOf(stored);
        if (!key) continue;
        if (!reverse_) {
          batch.offer(*key, LoadBE64(stored, 0), pid, s.offset);
          continue;
        }
        flipped.assign(key->begin(), key->end());
        ComplementBytes(flipped);
        // The row id is complemented as well, so of equal times row 9 is ordered before row 5.
        batch.offer(flipped, ~LoadBE64(stored, 0), pid, s.offset);
      }
    });
    if (!read.ok()) return read;
    if (!dataPage) return notADataPage(pid);
  }
  return Error();
}

Result<std::optional<TimeCursor::Row>> TimeCursor::next(const HandleDb& handle, uint32_t entryPage,
                                                        uint64_t pageWrites) {
  Result<std::optional<ChainBatch::Entry>> e = cursor_.peek(
      pageWrites, entryPage, [&](ChainBatch& batch) { return fillFrom(handle, entryPage, batch); });
  if (!e.ok()) return e.error();
  if (!*e) return std::optional<Row>();
  const ChainBatch::Entry& at = **e;
  // The page is as the fill saw it (no page was written since), yet it is
  // read again with every check: it is outside input all the same.
  std::optional<Row> row;
  // Any check that fails here leaves row empty, which becomes the error below.
  Error read = ViewPageOf(handle, at.page, [&](ByteView image) {
    if (!isDataPage(image, at.page)) return;
    DataSlot s;
    if (!NextDataSlot(image, ClampDataEnd(LoadLE32(image, hdr::kUseSize), image.size()), at.slot,
                      &s) ||
        s.deleted || s.rowLen < kRowIDSize) {
      return;
    }
    row.emplace();
    row->key = mapped(at.key);
    row->stored.assign(image.begin() + s.rowStart, image.begin() + s.next());
  });
  if (!read.ok()) return read;
  if (!row) return CorruptPage(at.page, "a row of the time index moved while it was scanned");
  // Advancing comes after every error return, so a failed call stays on the same row.
  cursor_.advance();
  return row;
}

}  // namespace harbor::core
