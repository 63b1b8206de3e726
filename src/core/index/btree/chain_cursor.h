// A cursor in key order over an index that keeps no single sorted structure:
// the compose chain, whose entry pages are each sorted on their own, and the
// time index, whose data pages hold rows in the order they came. Such an
// order exists only across every page of the index, so the cursor gathers it
// in batches: a fill reads the whole index once and keeps the smallest
// entries after the position (a bounded number of them), sorted by key and,
// for equal keys, by row id; the calls that follow return them one by one.
// When the batch is used up and the fill had to leave entries out, the next
// call fills again from the position.
//
// Like the B-tree cursors it holds no lock between calls: each call is told
// the database's page-write count, and once that changed the batch is
// dropped and the next call fills afresh from its position. The position is
// the last (key, row id) returned, so keys only go forwards and no entry is
// returned twice, whatever changed in between.
//
// Keys are fixed-width byte strings compared as unsigned bytes; a caller
// whose key order is another one hands the cursor keys mapped into it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/util/bytes.h"
#include "core/util/function_ref.h"
#include "harbor/error.h"

namespace harbor::core {

// The entries one fill keeps: candidates the index offers in any order,
// filtered by the range and the position, of which the smallest `capacity`
// stay.
class ChainBatch {
 public:
  ChainBatch(uint32_t keyWidth, size_t capacity);

  // One kept entry; `page` and `slot` say where the source found it.
  struct Entry {
    ByteView key;
    uint64_t rowID = 0;
    uint32_t page = 0;
    uint32_t slot = 0;
  };

  // The least key an entry may have: a source whose entries are sorted may
  // start its walk there.
  ByteView from() const { return from_; }
  // False when no entry with this key or a larger one can be kept any more:
  // a sorted source may stop there.
  bool wants(ByteView key) const;
  // Offers one entry of `keyWidth` bytes of key.
  void offer(ByteView key, uint64_t rowID, uint32_t page, uint32_t slot);

  size_t size() const { return order_.size(); }
  Entry at(size_t i) const;
  // True when the fill kept every entry it was offered: nothing lies beyond
  // the last one.
  bool complete() const { return !trimmed_; }

 private:
  friend class ChainCursor;
  // Starts a fill of entries above `after` (key, row id) or, without it, of
  // keys not below `from`; keys above `last` (when set) are never kept.
  void reset(ByteView from, const std::optional<std::pair<Bytes, uint64_t>>& after,
             const std::optional<Bytes>& last);
  // Sorts what was kept and drops repeats (a damaged index may name an entry
  // twice).
  void finish();
  // Keeps the `capacity_` smallest records and remembers the largest of them.
  void trim();
  const uint8_t* record(uint32_t i) const { return records_.data() + size_t{i} * recLen_; }
  // Order of two records, by key then row id.
  bool less(uint32_t a, uint32_t b) const;
  // Order of a candidate against a record of the same layout.
  int compare(ByteView key, uint64_t rowID, const uint8_t* rec) const;

  uint32_t width_;
  uint32_t recLen_;  // key, row id (big-endian), page, slot
  size_t capacity_;
  Bytes from_;
  std::optional<std::pair<Bytes, uint64_t>> after_;
  std::optional<Bytes> last_;
  Bytes records_;
  std::vector<uint32_t> order_;  // record numbers; sorted after finish()
  bool trimmed_ = false;
  Bytes cutoff_;  // with trimmed_: the largest record kept (key and row id)
};

class ChainCursor {
 public:
  // Entries whose keys lie in [first, last] (none: that end is open), keys of
  // `keyWidth` bytes; each fill keeps at most `batchEntries` of them.
  ChainCursor(uint32_t keyWidth, std::optional<Bytes> first, std::optional<Bytes> last,
              size_t batchEntries);

  // The next entry is the first whose key is not below `key` (nor below the
  // range's first key), whatever was returned before.
  void seek(ByteView key);

  // Offers every entry of the index to the batch; an error ends the call.
  using Fill = FunctionRef<Error(ChainBatch&)>;
  // The next entry, without moving past it (advance does), or nullopt once
  // the range is done. `source` names what the index starts at (its first
  // page; 0 for an empty index): a change of it drops the batch like a
  // change of `pageWrites`. After an error the position is unchanged.
  Result<std::optional<ChainBatch::Entry>> peek(uint64_t pageWrites, uint32_t source, Fill fill);
  // Moves past the entry the last peek gave.
  void advance();

 private:
  Error refill(uint64_t pageWrites, uint32_t source, Fill fill);

  uint32_t width_;
  Bytes first_;
  std::optional<Bytes> last_;
  // The last entry returned; none before the first (or after a seek, which
  // sets from_ instead).
  std::optional<std::pair<Bytes, uint64_t>> pos_;
  Bytes from_;

  ChainBatch batch_;
  bool valid_ = false;  // batch_ was filled under pageWrites_ and source_
  uint64_t pageWrites_ = 0;
  uint32_t source_ = 0;
  size_t at_ = 0;  // next entry of batch_
};

// Complements every byte of `key`: byte order on the results is the reverse
// of byte order on the keys, so a cursor handing the batch complemented keys
// and row ids (~rowID) walks the index from its last entry down.
inline void ComplementBytes(MutableByteView key) {
  for (uint8_t& b : key) b = static_cast<uint8_t>(~b);
}

// Entries a batch holds for keys of `keyWidth` bytes: about 64 KiB of them.
size_t ChainBatchEntries(uint32_t keyWidth);

}  // namespace harbor::core
