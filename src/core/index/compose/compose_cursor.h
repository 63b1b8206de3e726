// A cursor over the entries of a compose chain index in key order, entries of
// equal keys in row-id order, one (key, row id) per call: a ChainCursor
// whose fills read every entry page of the chain, each from the first entry
// its bisection finds for the position up to the last one the batch can
// still take.
//
// The chain orders keys by their stored bytes. A signed integer key (two's
// complement, big-endian) is given in numeric order instead, as the B-tree
// cursors give it: the cursor flips the sign bit of every key it hands the
// batch, and of its bounds and seek keys, and flips it back on the way out.
// A reversed cursor maps every key further to its complement and every row
// id to its complement: the ascending order of those is the descending order
// of the keys and row ids, so the same batches give the mirror.
#pragma once

#include <cstdint>
#include <optional>

#include "core/index/btree/chain_cursor.h"
#include "core/page/page.h"
#include "core/util/bytes.h"
#include "harbor/error.h"

namespace harbor::core {

class ComposeCursor {
 public:
  // Entries whose keys lie in [first, last] (none: that end is open); every
  // key is `keyWidth` bytes, a signed integer when `signedKeys`. A batch
  // holds `batchEntries` entries (0: ChainBatchEntries). Reversed, from the
  // last key down, equal keys in descending row id.
  ComposeCursor(uint32_t keyWidth, bool signedKeys, std::optional<Bytes> first,
                std::optional<Bytes> last, bool reverse = false, size_t batchEntries = 0);

  // The next entry is the first whose key is not below `key` (nor below the
  // range's first key), whatever was returned before; reversed, the last
  // whose key is not above `key` (nor above the last key).
  void seek(ByteView key);

  struct Entry {
    Bytes key;  // as stored
    uint64_t rowID = 0;
  };
  // The next entry of the chain starting at `entryPage`, without moving past
  // it; nullopt once the range is done. A damaged entry page, or entries out
  // of order on one, give a kCorrupt error naming the page, and leave the
  // position where it was.
  Result<std::optional<Entry>> peek(const HandleDb& handle, uint32_t entryPage,
                                    uint64_t pageWrites);
  // Moves past the entry the last peek gave.
  void advance() { cursor_.advance(); }

 private:
  // A stored key mapped into the cursor's byte order, or back (the same map).
  Bytes mapped(ByteView key) const;
  std::optional<Bytes> mapped(const std::optional<Bytes>& key) const;
  Error fillFrom(const HandleDb& handle, uint32_t entryPage, ChainBatch& batch) const;

  uint64_t mappedID(uint64_t rowID) const { return reverse_ ? ~rowID : rowID; }

  uint32_t width_;
  bool signed_;
  bool reverse_;
  ChainCursor cursor_;
};

}  // namespace harbor::core
