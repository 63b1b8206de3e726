// The secondary B-tree: maps the value of an indexed field (a key of K bytes,
// the same K for every entry of one tree) to the row ids of the rows holding
// it. Duplicates are kept: every (key, row id) pair is its own leaf entry, a
// new one placed after the equal keys of the run it lands in. The rows
// themselves stay with the table's row-storing index.
//
// Nodes are B-tree node pages (bt_node.h) with IndexType 5 and EntryLen
// K + 8 in leaves and internal nodes alike:
//   leaf entry:     key (K bytes) | row id (u64 big-endian)
//   internal entry: key area (the key, then 4 zero bytes) | child page (u32 BE)
// Keys compare as unsigned bytes over the shorter length (sbtCmp), so the
// zero bytes of a key area never take part.
//
// Leaves split in half without regard for equal keys, and deletion removes an
// entry without merging, so the entries of one key can spread over several
// leaves and the leaf the routing picks need not hold the first of them. Every
// operation that must see a whole run (the exact delete, a lookup whose routed
// leaf misses) therefore starts at the leftmost leaf that may hold the key and
// walks the leaf chain to the end of the run.
//
// Damage is bounded like the primary tree's: a node that fails sbtLoad's
// checks is a kCorrupt error naming it, descents stop after btMaxDepth levels
// and a leaf-chain walk stops with an error at a leaf it has already seen.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/index/btree/bt_node.h"
#include "core/page/page.h"
#include "core/util/bytes.h"
#include "harbor/error.h"

namespace harbor::core {

inline const Error errSbtParentLoadFailed{ErrorCode::kParentLoadFailed, "sbt parent load failed"};

inline constexpr uint32_t sbtPKIDSize = 8;
// The widest entry a tree takes: an internal node must hold three entries even
// at the lowest fill factor, or a split could leave a node without one.
inline constexpr uint32_t sbtMaxEntryLen = (kPageSize / 2 - IndexHeadSize) / 3;

// Unsigned byte order over the shorter of the two lengths; no difference there
// means equal, whatever the lengths.
int sbtCmp(ByteView a, ByteView b);

// A new empty node (IndexType 5) on a number from NewPage.
btNode sbtNew(const HandleDb& handle, bool isLeaf, uint16_t entryLen);
// Reads node `pid`: btLoad's checks for an entry length of `entryLen`, and
// IndexType 5.
Result<btNode> sbtLoad(const HandleDb& handle, uint32_t pid, uint16_t entryLen);
inline Error sbtSave(const HandleDb& handle, const btNode& n) { return btSave(handle, n); }

// Leaf entry accessors.
inline ByteView sbtLeafKey(const btNode& n, uint32_t i) {
  return n.entry(i).first(n.entryLen() - sbtPKIDSize);
}
inline uint64_t sbtPKID(const btNode& n, uint32_t i) {
  return LoadBE64(n.entry(i), n.entryLen() - sbtPKIDSize);
}

// Routing with sbtCmp: the last entry whose key area is not greater than
// `key`, 0 when all are.
inline uint32_t sbtChildIdx(const btNode& n, ByteView key) { return btChildIdx(n, key, sbtCmp); }
inline uint32_t sbtRoute(const btNode& n, ByteView key) { return btRoute(n, key, sbtCmp); }

// Binary search of a leaf: the position of an entry with that key (whichever
// equal entry the search meets first), or the insert position, not found.
struct sbtFind {
  uint32_t pos = 0;
  bool found = false;
};
sbtFind sbtLeafFind(const btNode& n, ByteView key);
// Where a new entry with `key` goes: after the run of equal keys that
// sbtLeafFind lands in.
uint32_t sbtLeafPos(const btNode& n, ByteView key);

// The key area (el - 4 bytes: the key, then zeros) of the first entry of the
// leftmost leaf below nodePID; the error of a node that fails to load. The
// leaf's count is not consulted: an emptied leaf still gives the key it last
// held first.
Result<Bytes> sbtLeftmostKey(const HandleDb& handle, uint32_t nodePID, uint16_t el);

// Adds a complete leaf entry (key + row id). Returns the root afterwards.
// The node's error when a node on the way down cannot be read (nothing
// changed); an argument error for an entry of no key or wider than
// sbtMaxEntryLen.
Result<uint32_t> SBTInsert(uint32_t rootPID, ByteView entry, const HandleDb& handle);

// The row id of an entry with that key; none for an empty tree or an absent
// key; the error of a node that cannot be read. With duplicates, the entry
// the binary search of the routed leaf meets first, else the first of the
// run.
Result<std::optional<uint64_t>> SBTSearch(uint32_t rootPID, ByteView key, const HandleDb& handle);

// The run of the smallest key not below `key` (above it when `after`): that
// key and the row ids of all its entries, sorted. None past the last key.
// `key` must have the tree's key width. An error when a node on the way
// cannot be read or the leaf chain comes back to a leaf.
struct sbtRun {
  Bytes key;
  std::vector<uint64_t> ids;
};
Result<std::optional<sbtRun>> SBTNextRun(const HandleDb& handle, uint32_t rootPID, ByteView key,
                                         bool after);

// Removes the entry (key, pkID), looking through the whole run of equal keys,
// across leaves. Nothing is merged; an emptied leaf stays. ErrNotFound when
// there is no such entry. The root never changes.
Result<uint32_t> SBTDeleteWithPKID(uint32_t rootPID, ByteView key, uint64_t pkID,
                                   const HandleDb& handle);

// btPromoteIn for a secondary tree of entry length `el`.
Result<uint32_t> sbtPromote(const HandleDb& handle, uint32_t rootPID, BTPath& path,
                            uint32_t leftPID, ByteView promoKey, uint32_t rightPID, uint16_t el);

}  // namespace harbor::core
