// A cursor over the entries of a secondary B-tree in key order, entries of
// equal keys in row-id order, one (key, row id) per call, each call carrying
// on after the last one it returned. Reversed, it gives the mirror: keys
// descending, equal keys in descending row id, each call carrying on before
// the last one returned.
//
// Like PrimaryCursor it holds no lock between calls: each call is told the
// database's page-write count, and when that changed the cursor reads the
// tree afresh from its position. It holds the row ids of the key it is in,
// ascending (as a tree of this version keeps them; one from an older file is
// sorted when read): 8 bytes per row that has that key.
//
// A signed key (two's complement, big-endian, as a signed integer field is
// stored) sorts its negative values after the others bytewise. The tree keeps
// that byte order; the cursor gives numeric order by walking two segments of
// it: the stored keys with the top bit set (negative, 0x80.. to 0xFF..) first,
// then those without (0x00.. to 0x7F..); reversed, the second segment
// backwards, then the first. Its bounds, seek key and position are stored
// bytes compared numerically.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/index/secondary/secondary.h"
#include "core/page/page.h"
#include "core/util/bytes.h"
#include "harbor/error.h"

namespace harbor::core {

class SecondaryCursor {
 public:
  // Entries whose keys lie in [first, last] (none: that end is open); every
  // key is `keyWidth` bytes, a signed integer when `signedKeys`. Reversed,
  // from the last key down.
  SecondaryCursor(uint32_t keyWidth, bool signedKeys, std::optional<Bytes> first,
                  std::optional<Bytes> last, bool reverse = false);

  // The next call returns the first entry whose key is not below `key` (nor
  // below the range's first key), whatever was returned before; reversed,
  // the last entry whose key is not above `key` (nor above the last key).
  void seek(ByteView key);

  struct Entry {
    Bytes key;
    uint64_t rowID = 0;
  };
  // The next entry of the tree rooted at `root`, or nullopt once the range is
  // done. After an error the position is unchanged.
  Result<std::optional<Entry>> next(const HandleDb& handle, uint32_t root, uint64_t pageWrites);

 private:
  // Reads the run the next entry lies in, from the position.
  Error reload(const HandleDb& handle, uint32_t root);
  // SBTNextRun in the cursor's order: for signed keys it steps from the end
  // of the negative segment to the start of the other, and ends there.
  // Reversed, SBTPrevRun: from the start of the non-negative segment to the
  // end of the negative one. `after` means past `key` in the cursor's
  // direction.
  Result<std::optional<sbtRun>> nextRun(const HandleDb& handle, uint32_t root, ByteView key,
                                        bool after) const;
  // The run's ids left to return.
  size_t left() const { return reverse_ ? at_ : run_->ids.size() - at_; }
  // a < b in the cursor's order.
  bool less(ByteView a, ByteView b) const;

  bool signed_;
  bool reverse_;
  Bytes first_;  // the range's first key: the least key when open
  Bytes last_;   // the range's last key: the greatest key when open
  // The last entry returned; none before the first (or after a seek, which
  // sets from_ instead).
  std::optional<std::pair<Bytes, uint64_t>> pos_;
  Bytes from_;  // with no pos_: the next entry's key is not below (reversed: above) this

  // The run being returned, valid while the page-write count stays.
  bool cached_ = false;
  uint64_t pageWrites_ = 0;
  uint32_t root_ = 0;
  std::optional<sbtRun> run_;  // none: past the last key of the tree
  // Forwards the next id of run_ to return; reversed, one past it.
  size_t at_ = 0;
};

}  // namespace harbor::core
