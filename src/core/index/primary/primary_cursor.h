// A cursor over the live rows of a primary index in key (row id) order, or in
// descending order when reversed, one row per call, each call carrying on
// after (reversed: before) the last key it returned.
//
// The cursor holds no lock and no promise that the tree stays as it was
// between calls: every call is told the database's page-write count, and a
// cursor whose cached leaf and data page were read under another count
// descends afresh to the first key after its position. So a row changed
// between two calls is seen as it is at the later call, a deleted row is not
// returned, and keys returned always strictly increase (reversed: decrease),
// whatever happened in between.
//
// Forwards it follows the leaves' NextPage links; backwards it steps through
// the parents (btBackWalk), since a leaf's PrePage may be stale.
//
// Entries whose row was deleted (a delete leaves the entry) are passed over.
// Damage gives an error, never a loop: a node or data page that cannot be
// read, or a leaf chain that comes back to a leaf, ends the call with a
// corruption error, and entries out of order are skipped rather than
// returned twice.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/index/btree/bt_back_walk.h"
#include "core/index/btree/bt_node.h"
#include "core/page/page.h"
#include "core/util/bytes.h"
#include "harbor/error.h"

namespace harbor::core {

class PrimaryCursor {
 public:
  // Rows whose keys lie in [first, last], from `last` down when `reverse`.
  PrimaryCursor(uint64_t first, uint64_t last, bool reverse = false)
      : first_(first), last_(last), next_(reverse ? last : first), reverse_(reverse) {}

  // The next call returns the first row whose key is not below `key` (nor
  // below the range's first key), whatever was returned before; reversed,
  // the last row whose key is not above `key` (nor above the last key).
  void seek(uint64_t key);

  // The next live stored row (8-byte big-endian row id, then the row image)
  // of the tree rooted at `root`, or nullopt once the range is done.
  // `pageWrites` must change whenever any page may have changed since the
  // previous call. After an error the position is unchanged, so a later call
  // tries again.
  Result<std::optional<Bytes>> next(const HandleDb& handle, uint32_t root, uint64_t pageWrites);

 private:
  // One live row of the cached data page.
  struct LiveRow {
    uint64_t id;
    uint32_t start;
    uint32_t len;
  };

  Error descend(const HandleDb& handle, uint32_t root);
  // Moves leaf_ on to the next leaf in the cursor's direction; false at the
  // end of the tree.
  Result<bool> stepLeaf(const HandleDb& handle);
  // The live row `id` of data page `pid`, loading the page unless cached.
  Result<std::optional<Bytes>> rowOf(const HandleDb& handle, uint32_t pid, uint64_t id);
  void dropCache();

  uint64_t first_;
  uint64_t last_;
  uint64_t next_;  // the smallest (reversed: largest) key the next row may have
  bool reverse_;
  bool done_ = false;  // the last key of the range (or of all keys) was passed

  // What the previous calls read, valid while the page-write count stays.
  bool cached_ = false;
  uint64_t pageWrites_ = 0;
  uint32_t root_ = 0;
  std::optional<btNode> leaf_;
  // Forwards the next entry of leaf_ to look at; reversed, one past it.
  uint32_t pos_ = 0;
  std::unordered_set<uint32_t> leaves_;  // leaves walked forwards since the last descent
  btBackWalk back_;                      // the way back, when reversed
  uint32_t pagePID_ = 0;                 // the cached data page, 0 for none
  Bytes page_;
  std::vector<LiveRow> rows_;  // its live rows, in slot order
  size_t hint_ = 0;            // where the next lookup looks first
};

}  // namespace harbor::core
