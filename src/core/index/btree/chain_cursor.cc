/*
 * Turns an index with no overall order into an ordered stream, one bounded batch at a time. peek
 * calls refill, which resets the batch to the current position, lets the caller's fill offer
 * entries and has finish sort the survivors. advance records the entry just passed, and the next
 * refill starts from that position. Memory stays bounded because offer and trim discard what lies
 * beyond the smallest capacity_ records.
 */
#include "core/index/btree/chain_cursor.h"

#include <algorithm>
#include <cstring>

namespace harbor::core {
namespace {

constexpr size_t kBatchBytes = size_t{64} << 10;
constexpr size_t kMinBatchEntries = 16;
constexpr uint32_t kRowIDBytes = 8;

int compareBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  return n == 0 ? 0 : std::memcmp(a, b, n);
}

}  // namespace

// A record takes keyWidth + 16 bytes, so 8-byte keys give 65536 / 24 = 2730 entries; the minimum
// of 16 takes over for very wide keys.
size_t ChainBatchEntries(uint32_t keyWidth) {
  return std::max(kMinBatchEntries, kBatchBytes / (size_t{keyWidth} + kRowIDBytes + 8));
}

// The capacity must be at least 1: trim indexes order_ at capacity_ - 1, and a trimmed batch must
// still yield an entry for peek to progress.
ChainBatch::ChainBatch(uint32_t keyWidth, size_t capacity)
    : width_(keyWidth),
      recLen_(keyWidth + kRowIDBytes + 8),
      capacity_(std::max<size_t>(capacity, 1)) {}

void ChainBatch::reset(ByteView from, const std::optional<std::pair<Bytes, uint64_t>>& after,
                       const std::optional<Bytes>& last) {
  from_.assign(from.begin(), from.end());
  after_ = after;
  last_ = last;
  records_.clear();
  order_.clear();
  trimmed_ = false;
}

int ChainBatch::compare(ByteView key, uint64_t rowID, const uint8_t* rec) const {
  if (const int c = compareBytes(key.data(), rec, width_); c != 0) return c;
  const uint64_t other = LoadBE64(ByteView(rec + width_, kRowIDBytes), 0);
  return rowID < other ? -1 : (rowID > other ? 1 : 0);
}

bool ChainBatch::less(uint32_t a, uint32_t b) const {
  // Key then big-endian row id: one byte comparison gives both.
  return compareBytes(record(a), record(b), size_t{width_} + kRowIDBytes) < 0;
}

bool ChainBatch::wants(ByteView key) const {
  // A key of another width does not end the source's walk; offer just drops it.
  if (key.size() != width_) return true;
  if (last_ && compareBytes(key.data(), last_->data(), width_) > 0) return false;
  // A key equal to the cutoff's is still wanted, because it may come with a smaller row id.
  return !trimmed_ || compareBytes(key.data(), cutoff_.data(), width_) <= 0;
}

void ChainBatch::offer(ByteView key, uint64_t rowID, uint32_t page, uint32_t slot) {
  if (key.size() != width_) return;
  if (last_ && compareBytes(key.data(), last_->data(), width_) > 0) return;
  if (after_) {
    const int c = compareBytes(key.data(), after_->first.data(), width_);
    // After (K, 7), the entry (K, 7) is dropped but (K, 8) passes, so rows sharing a key survive a
    // batch boundary.
    if (c < 0 || (c == 0 && rowID <= after_->second)) return;
  } else if (compareBytes(key.data(), from_.data(), width_) < 0) {
    return;
  }
  if (trimmed_ && compare(key, rowID, cutoff_.data()) >= 0) return;
  const size_t at = records_.size();
  records_.resize(at + recLen_);
  uint8_t* rec = records_.data() + at;
  if (width_ != 0) std::memcpy(rec, key.data(), width_);
  // Big-endian bytes sort like the numbers: 256 ends in 01 00 and follows 1, which ends in 00 01.
  StoreBE64(MutableByteView(rec + width_, kRowIDBytes), 0, rowID);
  StoreLE32(MutableByteView(rec + width_ + kRowIDBytes, 8), 0, page);
  StoreLE32(MutableByteView(rec + width_ + kRowIDBytes, 8), 4, slot);
  order_.push_back(static_cast<uint32_t>(order_.size()));
  // Waiting for twice the capacity lets one selection pass discard capacity_ records, instead of
  // one pass per offer.
  if (order_.size() >= 2 * capacity_) trim();
}

void ChainBatch::trim() {
  if (order_.size() <= capacity_) return;
  const auto kth = order_.begin() + static_cast<std::ptrdiff_t>(capacity_ - 1);
  std::nth_element(order_.begin(), kth, order_.end(),
                   [this](uint32_t a, uint32_t b) { return less(a, b); });
  Bytes kept;
  kept.reserve(records_.size());
  for (size_t i = 0; i < capacity_; ++i) {
    const uint8_t* rec = record(order_[i]);
    kept.insert(kept.end(), rec, rec + recLen_);
  }
  // nth_element leaves the capacity-th smallest record at that place: every
  // record kept is not above it, and no record above it can be kept later.
  cutoff_.assign(record(*kth), record(*kth) + width_ + kRowIDBytes);
  // The cutoff is copied before this swap because *kth numbers a record in the old buffer; order_
  // is then renumbered for the new one.
  records_.swap(kept);
  order_.resize(capacity_);
  for (size_t i = 0; i < capacity_; ++i) order_[i] = static_cast<uint32_t>(i);
  trimmed_ = true;
}

void ChainBatch::finish() {
  trim();
  std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) { return less(a, b); });
  const size_t n = size_t{width_} + kRowIDBytes;
  order_.erase(std::unique(order_.begin(), order_.end(),
                           [&](uint32_t a, uint32_t b) {
                             return compareBytes(record(a), record(b), n) == 0;
                           }),
               order_.end());
}

ChainBatch::Entry ChainBatch::at(size_t i) const {
  const uint8_t* rec = record(order_[i]);
  const ByteView tail(rec + width_, kRowIDBytes + 8);
  return Entry{ByteView(rec, width_), LoadBE64(tail, 0), LoadLE32(tail, kRowIDBytes),
               LoadLE32(tail, kRowIDBytes + 4)};
}

ChainCursor::ChainCursor(uint32_t keyWidth, std::optional<Bytes> first, std::optional<Bytes> last,
                         size_t batchEntries)
    : width_(keyWidth),
      first_(first ? std::move(*first) : Bytes(keyWidth, 0)),
      last_(std::move(last)),
      from_(first_),
      batch_(keyWidth, batchEntries) {}

void ChainCursor::seek(ByteView key) {
  from_.assign(key.begin(), key.end());
  if (from_.size() != first_.size() ||
      compareBytes(from_.data(), first_.data(), first_.size()) < 0) {
    from_ = first_;
  }
  // If pos_ stayed set, offer would filter by it and ignore from_.
  pos_.reset();
  valid_ = false;
}

Error ChainCursor::refill(uint64_t pageWrites, uint32_t source, Fill fill) {
  // Cleared first, so a failed fill, which may leave a partial batch, forces a new fill on the
  // next peek.
  valid_ = false;
  batch_.reset(pos_ ? ByteView(pos_->first) : ByteView(from_), pos_, last_);
  if (Error err = fill(batch_); !err.ok()) return err;
  batch_.finish();
  valid_ = true;
  pageWrites_ = pageWrites;
  source_ = source;
  at_ = 0;
  return Error();
}

Result<std::optional<ChainBatch::Entry>> ChainCursor::peek(uint64_t pageWrites, uint32_t source,
                                                           Fill fill) {
  if (last_ && compareBytes(first_.data(), last_->data(), width_) > 0) {
    return std::optional<ChainBatch::Entry>();
  }
  if (!valid_ || pageWrites != pageWrites_ || source != source_) {
    if (source == 0) return std::optional<ChainBatch::Entry>();
    if (Error err = refill(pageWrites, source, fill); !err.ok()) return err;
  }
  // One refill is enough here: a trimmed batch holds at least one entry, and an untrimmed empty
  // one means the range is done.
  while (at_ >= batch_.size()) {
    if (batch_.complete()) return std::optional<ChainBatch::Entry>();
    if (Error err = refill(pageWrites, source, fill); !err.ok()) return err;
  }
  return std::optional<ChainBatch::Entry>(batch_.at(at_));
}

void ChainCursor::advance() {
  if (!valid_ || at_ >= batch_.size()) return;
  const ChainBatch::Entry e = batch_.at(at_++);
  if (!pos_) pos_.emplace();
  // The key is copied because e.key points into the batch's records, which the next refill clears.
  pos_->first.assign(e.key.begin(), e.key.end());
  pos_->second = e.rowID;
}

}  // namespace harbor::core
