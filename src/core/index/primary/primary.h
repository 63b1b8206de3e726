// The primary B-tree: one leaf entry per row id, naming the data page that
// holds the row. Keys are 8-byte big-endian row ids (a shorter key is
// zero-padded, a longer one cut, the same way for every operation). Root 0 is
// the empty tree; the root can change on insert, never on delete, and the
// caller keeps whatever root an operation returns.
//
// Every operation reads the nodes it visits into private copies and saves what
// it changed before it returns: leaves before their parents, a new root last.
// A node that fails btLoad's checks is a kCorrupt error naming it; descents
// stop after btMaxDepth levels and leaf-chain walks stop at a leaf already
// seen, so a damaged tree gives an error, never a wrong answer or a hang.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/index/btree/bt_node.h"
#include "core/index/datapage/data_page.h"
#include "core/page/page.h"
#include "harbor/error.h"

namespace harbor::core {

inline const Error errParentLoadFailed{ErrorCode::kParentLoadFailed, "parent load failed"};

// --- search and insert -----------------------------------------------------

// The data page the tree names for `key`; none for an empty tree or an absent
// key; the error of a node on the way that cannot be read.
Result<std::optional<uint32_t>> BTreePKSearch(uint32_t rootPID, ByteView key,
                                              const HandleDb& handle);

struct BTreePKInsertResult {
  uint32_t root = 0;      // the tree's root afterwards
  uint32_t dataPage = 0;  // when present: the data page already recorded for the key
  bool present = false;   // the key was in the tree; nothing was written
};
// Adds key -> dpID. A full leaf splits without separating equal keys; the new
// right node is promoted into the parent read on the way down, splitting
// upwards as needed. The node's error when a node on the way down cannot be
// read (nothing changed).
Result<BTreePKInsertResult> BTreePKInsert(uint32_t rootPID, ByteView key, uint32_t dpID,
                                          const HandleDb& handle);

// Makes the key's entry name dpID instead of the data page it names now, in
// place. ErrNotFound when the key has no entry (nothing changed); the node's
// error when a node on the way down cannot be read.
Error BTreePKRepoint(uint32_t rootPID, ByteView key, uint32_t dpID, const HandleDb& handle);

// btPromoteIn for the primary tree.
Result<uint32_t> btPromote(const HandleDb& handle, uint32_t rootPID, BTPath& path, uint32_t leftPID,
                           ByteView promoKey, uint32_t rightPID);

// --- delete and rebalance --------------------------------------------------

struct BTreePKDeleted {
  uint32_t root = 0;      // always the root given
  uint32_t dataPage = 0;  // the data page the removed entry named
};
// Removes the key's entry and rebalances the leaves: a leaf that keeps entries
// merges with a neighbour when both fit one page; an emptied leaf borrows an
// entry from a neighbour or merges into one. ErrNotFound for an empty tree or
// an absent key, the node's error for an unreadable node on the way down
// (nothing changed then).
Result<BTreePKDeleted> BTreePKDelete(uint32_t rootPID, ByteView key, const HandleDb& handle);

// The recursive step: `path` holds the internal nodes above nodePID, with
// their images. Sets *emptied when nodePID ends up without entries (only a
// leaf can), for the level above to refill it.
Result<uint32_t> btDeleteRec(const HandleDb& handle, uint32_t nodePID, ByteView key, BTPath& path,
                             bool* emptied);
// A non-empty leaf that just lost an entry merges into its left neighbour, or
// absorbs its right one, when the two fit one page. Rebalancing skips a
// neighbour it cannot read; a node it cannot save stops it with that error.
Error btTryMerge(const HandleDb& handle, BTPath& path, btNode& node, uint16_t el);
// The child at childIdx of `parent` is empty: borrow from the left, else from
// the right, else merge with a neighbour. `parent` is changed and saved here.
Error btHandleUnderflow(const HandleDb& handle, btNode& parent, uint32_t childIdx, uint16_t el);
// Merges the child named by entry sepIdx + 1 into the one named by sepIdx.
Error btMergeChildren(const HandleDb& handle, btNode& parent, uint32_t sepIdx, uint16_t el);

// --- leaf walks ------------------------------------------------------------

// The data page named by the last entry of the leaf that `key` routes to,
// loaded, when it is a data page (type 2, its own number) with room for
// rowSize: rowSize + dataEnd + 4 < 16384. This is where a new row goes.
std::optional<DataPage> FindLastLeafDP(const HandleDb& handle, uint32_t rootPID, uint32_t rowSize,
                                       ByteView key);
// The same for a leaf already in hand.
std::optional<DataPage> FindLastLeafDP(const HandleDb& handle, const btNode& leaf,
                                       uint32_t rowSize);

// Every data page the leaves name, once each, in the order first met walking
// the leaves left to right (key order); the error of a leaf that cannot be
// read or of a chain that loops.
Result<std::vector<uint32_t>> GetDataPageIDs(const HandleDb& handle, uint32_t rootPID);

// The largest key in the tree; none for an empty tree. An emptied rightmost
// leaf defers to the leaves before it.
Result<std::optional<uint64_t>> BTreePKMaxKey(uint32_t rootPID, const HandleDb& handle);

}  // namespace harbor::core
