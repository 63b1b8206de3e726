/*
 * Reads and edits a page of variable-length rows, each stored behind a little-endian header word
 * that holds its length and a deleted flag. Rows are appended at dataEnd_, lookups walk the slots
 * from the first one, deletes set the flag, and updates overwrite the row in place. count_ and
 * dataEnd_ are kept in the object and reach the header only through Save, so appends need a Save
 * afterwards. Updates call it themselves, while deletes leave it to the caller.
 */
#include "core/index/datapage/data_page.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "core/util/errors.h"

namespace harbor::core {

uint32_t ClampDataEnd(uint32_t useSize, size_t imageSize) {
  // The lower bound is applied first, so an image shorter than the header still gets an end inside
  // itself. For a 4096-byte image, a stored use size of 5000 becomes 4096.
  const uint64_t end = std::max<uint64_t>(useSize, dphdr::kSlots);
  return static_cast<uint32_t>(std::min<uint64_t>(end, imageSize));
}

bool NextDataSlot(ByteView page, uint32_t dataEnd, uint32_t off, DataSlot* out) {
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(dataEnd, page.size()));
  // `off > end` is tested first because the subtraction would wrap otherwise.
  if (off > end || end - off < DataSlotHeaderSize) return false;
  const uint32_t header = LoadLE32(page, off);
  const uint32_t len = header & ~DataSlotDeleted;
  // Comparing with the space left avoids a sum that could overflow. With 20 bytes after the
  // header, a length of 20 passes and 21 ends the walk, leaving *out as it was.
  if (len > end - off - DataSlotHeaderSize) return false;
  *out = DataSlot{off, off + DataSlotHeaderSize, len, (header & DataSlotDeleted) != 0};
  return true;
}

DataSlots::DataSlots(ByteView page) : page_(page), dataEnd_(0), count_(0) {
  // A page too short for the header fields gives an empty range.
  if (page.size() < dphdr::kSlots) return;
  dataEnd_ = ClampDataEnd(LoadLE32(page, hdr::kUseSize), page.size());
  count_ = LoadLE32(page, dphdr::kRowCount);
}

DataSlots::Iterator DataSlots::begin() const {
  Iterator it;
  it.page_ = page_;
  it.dataEnd_ = dataEnd_;
  it.left_ = count_;
  // The walk ends at the stored row count or at the first slot that does not fit, whichever comes
  // first.
  it.valid_ = count_ > 0 && NextDataSlot(page_, dataEnd_, dphdr::kSlots, &it.slot_);
  return it;
}

DataSlots::Iterator& DataSlots::Iterator::operator++() {
  if (!valid_) return *this;
  // left_ still includes the current slot, so it drops before the next one is read. With two rows,
  // the first step leaves 1 and reads the second row, and the next leaves 0 and ends.
  --left_;
  valid_ = left_ > 0 && NextDataSlot(page_, dataEnd_, slot_.next(), &slot_);
  return *this;
}

namespace {

// The row id a key names: its first 8 bytes, big-endian.
std::optional<uint64_t> keyPK(ByteView key) {
  // A shorter key names no row, so lookups by it report nothing found.
  if (key.size() < 8) return std::nullopt;
  return LoadBE64(key, 0);
}

}  // namespace

DataPage::DataPage(const HandleDb& handle, uint32_t pageID, Bytes buf)
    : handle_(handle), pageID_(pageID), own_(std::move(buf)), buf_(own_) {}

// A copy of an owning page must view its own buffer, not the source's. A copy of a page made by
// Over shares the image, so writes through either one show in both.
DataPage::DataPage(const DataPage& o)
    : handle_(o.handle_),
      pageID_(o.pageID_),
      own_(o.own_),
      buf_(o.owns() ? MutableByteView(own_) : o.buf_),
      count_(o.count_),
      dataEnd_(o.dataEnd_) {}

DataPage::DataPage(DataPage&& o) noexcept
    : handle_(std::move(o.handle_)),
      pageID_(o.pageID_),
      own_(std::move(o.own_)),
      // A moved vector keeps its heap buffer, so an owned view stays valid.
      buf_(o.buf_),
      count_(o.count_),
      dataEnd_(o.dataEnd_) {}

DataPage& DataPage::operator=(DataPage o) noexcept {
  // Ownership is asked before the swap, which puts this page's old buffer into `o`. The view is
  // then rebuilt on the buffer taken over.
  const bool owned = o.owns();
  handle_ = std::move(o.handle_);
  pageID_ = o.pageID_;
  own_.swap(o.own_);
  buf_ = owned ? MutableByteView(own_) : o.buf_;
  count_ = o.count_;
  dataEnd_ = o.dataEnd_;
  return *this;
}

// Edits the caller's image in place. The page has no buffer of its own, so Save only stores the
// two counters in the image and writes no page.
DataPage DataPage::Over(uint32_t pageID, MutableByteView image) {
  DataPage p(HandleDb{}, pageID, Bytes());
  p.buf_ = image;
  if (image.size() >= dphdr::kSlots) {
    p.count_ = LoadLE32(image, dphdr::kRowCount);
    p.dataEnd_ = ClampDataEnd(LoadLE32(image, hdr::kUseSize), image.size());
  }
  return p;
}

// The new page exists only in this buffer until the caller saves it.
DataPage DataPage::New(const HandleDb& handle) {
  const uint32_t pid = handle.NewPage();
  DataPage p(handle, pid, NewPageBuffer());
  PageHdr{.Type = DataIndex, .PageID = pid, .UseSize = dphdr::kSlots}.Write(p.buf_);
  p.count_ = 0;
  p.dataEnd_ = dphdr::kSlots;
  return p;
}

// Does not check the page type; LoadLinked does that for pages reached through a reference.
Result<DataPage> DataPage::Load(const HandleDb& handle, uint32_t pageID) {
  Bytes buf = NewPageBuffer();
  if (Error err = handle.ReadPage(pageID, buf); !err.ok()) return err;
  DataPage p(handle, pageID, std::move(buf));
  p.count_ = LoadLE32(p.buf_, dphdr::kRowCount);
  p.dataEnd_ = ClampDataEnd(LoadLE32(p.buf_, hdr::kUseSize), p.buf_.size());
  return p;
}

Result<DataPage> DataPage::LoadLinked(const HandleDb& handle, uint32_t pageID,
                                      const char* namedBy) {
  Result<DataPage> page = Load(handle, pageID);
  // A failed read keeps its own error; only a page that was read but is of the wrong kind is
  // reported as corrupt here.
  if (page.ok() && !page->IsDataPage()) {
    return CorruptPage(pageID, std::string(namedBy) + " names it, but it is not a data page");
  }
  return page;
}

Error DataPage::Save() {
  // The counters go into the buffer before the ownership test, so an image under Over gets them
  // too.
  StoreLE32(buf_, hdr::kUseSize, dataEnd_);
  StoreLE32(buf_, dphdr::kRowCount, count_);
  if (!owns()) return Error();
  return handle_.SavePage(pageID_, buf_);
}

uint64_t DataPage::MinPK() const { return LoadBE64(buf_, dphdr::kMinKey); }
uint64_t DataPage::MaxPK() const { return LoadBE64(buf_, dphdr::kMaxKey); }

bool DataPage::IsDataPage() const {
  // The stored page number must match as well, so a data page image belonging to another page
  // number is rejected.
  return buf_[hdr::kType] == DataIndex && LoadLE32(buf_, hdr::kPageID) == pageID_;
}

bool DataPage::IsFull(uint64_t rowSize) const {
  // Stricter than AppendRow by one byte: a row that would fill the page exactly counts as full
  // here, though AppendRow would take it.
  return uint64_t{dataEnd_} + rowSize + DataSlotHeaderSize >= kPageSize;
}

bool DataPage::AppendRow(ByteView storeRow) {
  // Keeps the subtraction on the next line from wrapping.
  if (dataEnd_ > kPageSize - DataSlotHeaderSize) return false;
  if (storeRow.size() > kPageSize - DataSlotHeaderSize - dataEnd_) return false;
  const auto len = static_cast<uint32_t>(storeRow.size());
  StoreLE32(buf_, dataEnd_, len);
  if (len != 0) std::memcpy(buf_.data() + dataEnd_ + DataSlotHeaderSize, storeRow.data(), len);
  dataEnd_ += DataSlotHeaderSize + len;
  ++count_;
  // Runs after ++count_, because updateMinMax recognises the first row by a count of 1.
  updateMinMax(storeRow);
  return true;
}

// Min and max bound every row id ever appended; deletes and updates leave them.
void DataPage::updateMinMax(ByteView row) {
  if (row.size() < 8) return;
  const uint64_t pk = LoadBE64(row, 0);
  // The first row replaces whatever bounds the header held. Appending ids 7, 3, 9 gives bounds
  // 7-7, then 3-7, then 3-9.
  if (count_ <= 1) {
    StoreBE64(buf_, dphdr::kMinKey, pk);
    StoreBE64(buf_, dphdr::kMaxKey, pk);
    return;
  }
  if (pk < MinPK()) StoreBE64(buf_, dphdr::kMinKey, pk);
  if (pk > MaxPK()) StoreBE64(buf_, dphdr::kMaxKey, pk);
}

bool DataPage::matchesPK(const DataSlot& s, uint64_t pk) const {
  return !s.deleted && s.rowLen >= 8 && LoadBE64(buf_, s.rowStart) == pk;
}

bool DataPage::matchesIndexKey(const DataSlot& s, ByteView key, uint32_t storedOffset,
                               uint32_t width) const {
  // A zero width is refused because comparing no bytes would match any row.
  if (s.deleted || width == 0 || key.size() != width) return false;
  // The sum is taken in 64 bits so that a large offset cannot wrap past the row length check.
  if (uint64_t{storedOffset} + width > s.rowLen) return false;
  return std::memcmp(buf_.data() + s.rowStart + storedOffset, key.data(), width) == 0;
}

std::optional<DataSlot> DataPage::firstByPK(ByteView pkKeyBE) const {
  const std::optional<uint64_t> pk = keyPK(pkKeyBE);
  if (!pk) return std::nullopt;
  // Deleted slots never match, so a row appended again under the same id is found behind its
  // deleted predecessor.
  for (const DataSlot& s : slots()) {
    if (matchesPK(s, *pk)) return s;
  }
  return std::nullopt;
}

std::optional<DataSlot> DataPage::firstByIndexKey(ByteView key, uint32_t storedOffset,
                                                  uint32_t width) const {
  for (const DataSlot& s : slots()) {
    if (matchesIndexKey(s, key, storedOffset, width)) return s;
  }
  return std::nullopt;
}

std::optional<Bytes> DataPage::FindRowByPK(ByteView pkKeyBE) const {
  const std::optional<DataSlot> s = firstByPK(pkKeyBE);
  if (!s) return std::nullopt;
  // Copies the slot's full length, including the zero padding left by a shorter update.
  return Bytes(buf_.begin() + s->rowStart, buf_.begin() + s->next());
}

std::optional<Bytes> DataPage::FindRowByIndexKey(ByteView key, uint32_t storedOffset,
                                                 uint32_t width) const {
  const std::optional<DataSlot> s = firstByIndexKey(key, storedOffset, width);
  if (!s) return std::nullopt;
  return Bytes(buf_.begin() + s->rowStart, buf_.begin() + s->next());
}

void DataPage::markDeleted(const DataSlot& s) {
  // The length stays in the header so that walks can step over the deleted row. Neither count_ nor
  // dataEnd_ changes, and the space is not reused.
  StoreLE32(buf_, s.offset, s.rowLen | DataSlotDeleted);
}

bool DataPage::DeleteByPK(ByteView pkKeyBE) {
  const std::optional<DataSlot> s = firstByPK(pkKeyBE);
  if (!s) return false;
  markDeleted(*s);
  return true;
}

std::optional<uint64_t> DataPage::DeleteByIndexKey(ByteView key, uint32_t storedOffset,
                                                   uint32_t width) {
  const std::optional<DataSlot> s = firstByIndexKey(key, storedOffset, width);
  if (!s) return std::nullopt;
  markDeleted(*s);
  // A result of 0 stands for a deleted row too short to hold an id; nullopt means nothing matched.
  // The row bytes are still readable, as only the header changed.
  return s->rowLen >= 8 ? LoadBE64(buf_, s->rowStart) : 0;
}

Error DataPage::rewrite(const DataSlot& s, ByteView newStoreRow) {
  // Refused before any byte is written: the row cannot grow, since the next slot may start right
  // behind it.
  if (newStoreRow.size() > s.rowLen) return errRowTooLarge;
  uint8_t* row = buf_.data() + s.rowStart;
  if (!newStoreRow.empty()) std::memcpy(row, newStoreRow.data(), newStoreRow.size());
  // The slot keeps its old length. Writing 12 bytes over a 20-byte row zeroes bytes 12 to 19, so
  // no old data remains in the tail.
  std::memset(row + newStoreRow.size(), 0, s.rowLen - newStoreRow.size());
  return Save();
}

Error DataPage::UpdateByPK(ByteView pkKeyBE, ByteView newStoreRow) {
  const std::optional<DataSlot> s = firstByPK(pkKeyBE);
  if (!s) return errNotFound;
  return rewrite(*s, newStoreRow);
}

Error DataPage::FindAndUpdateByIndexKey(ByteView key, uint32_t storedOffset, uint32_t width,
                                        ByteView newStoreRow) {
  const std::optional<DataSlot> s = firstByIndexKey(key, storedOffset, width);
  if (!s) return errNotFound;
  return rewrite(*s, newStoreRow);
}

// Also true for a page without any slots.
bool DataPage::AllDeleted() const {
  for (const DataSlot& s : slots()) {
    if (!s.deleted) return false;
  }
  return true;
}

std::optional<uint64_t> DataPage::FirstLiveRowID() const {
  for (const DataSlot& s : slots()) {
    // First in slot order, which need not be the smallest id.
    if (!s.deleted && s.rowLen >= 8) return LoadBE64(buf_, s.rowStart);
  }
  return std::nullopt;
}

std::vector<uint64_t> DataPage::SlotRowIDs() const {
  std::vector<uint64_t> ids;
  for (const DataSlot& s : slots()) {
    // Deleted rows are included, so an id can appear more than once.
    if (s.rowLen >= 8) ids.push_back(LoadBE64(buf_, s.rowStart));
  }
  return ids;
}

}  // namespace harbor::core
