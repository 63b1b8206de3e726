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
// Two orders of the entries of one key. A tree grown by this version marks
// every node (sbtRowIDOrder in the node-marks byte of the header) and keeps
// leaf entries strictly ascending in (key, row id): every operation that
// names one (key, row id) goes down to the one leaf that holds it, and a
// lookup or scan of a key meets its rows in row-id order. An unmarked tree,
// written before, keeps the entries of one key in the order they came; its
// runs can spread over leaves in any way, so the operations on it start at
// the leftmost leaf that may hold the key and walk the run.
//
// Separators of a marked tree say more than the key: the 4 bytes after the
// key in an internal key area hold a code of the row id (sbtPoint), so a
// reader routing by (key, row id) compares the whole key area, and a reader
// that compares keys only (an unmarked tree's operations, and older
// builds) still goes where the key alone leads: the key bytes of a
// separator remain a lower bound of the keys below it. The code keeps the
// order of row ids but is exact only below 2^30 (sbtRowCode); a split lands
// where the code tells the two sides apart, and only a leaf whose entries
// all share one key and one code splits at a separator that cannot:
// sbtSeparator marks that with an odd code, and operations on entries of
// that key and code walk on to the next leaf while that separator bounds
// theirs.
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
// The row-id code after the key in an internal key area.
inline constexpr uint32_t sbtCodeSize = 4;
// The node mark of a tree whose entries ascend in (key, row id).
inline constexpr uint8_t sbtRowIDOrder = 0x01;
// The widest entry a tree takes: an internal node must hold three entries even
// at the lowest fill factor, or a split could leave a node without one.
inline constexpr uint32_t sbtMaxEntryLen = (kPageSize / 2 - IndexHeadSize) / 3;

// Unsigned byte order over the shorter of the two lengths; no difference there
// means equal, whatever the lengths.
int sbtCmp(ByteView a, ByteView b);

// An order-keeping 31-bit code of a row id: the id itself below 2^30, above
// it the id's bit length and the 24 bits after its top bit.
uint32_t sbtRowCode(uint64_t rowID);
// Where (key, rowID) lies among the key areas of a marked tree's internal
// nodes: the key, then twice the row id's code, big-endian.
Bytes sbtPoint(ByteView key, uint64_t rowID);

// A new empty node (IndexType 5) on a number from NewPage, with `marks`.
btNode sbtNew(const HandleDb& handle, bool isLeaf, uint16_t entryLen, uint8_t marks);
// Reads node `pid`: btLoad's checks for an entry length of `entryLen`,
// IndexType 5, and, when `marks` is given, those node marks (a node of
// another order than its tree's is damage).
Result<btNode> sbtLoad(const HandleDb& handle, uint32_t pid, uint16_t entryLen,
                       std::optional<uint8_t> marks = std::nullopt);
inline Error sbtSave(const HandleDb& handle, const btNode& n) { return btSave(handle, n); }
inline uint8_t sbtMarks(const btNode& n) { return n.image()[hdr::kNodeMarks]; }
inline bool sbtOrdered(const btNode& n) { return (sbtMarks(n) & sbtRowIDOrder) != 0; }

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

// Binary search of a leaf by key: the position of an entry with that key
// (whichever equal entry the search meets first), or the insert position,
// not found.
struct sbtFind {
  uint32_t pos = 0;
  bool found = false;
};
sbtFind sbtLeafFind(const btNode& n, ByteView key);
// Where a new entry with `key` goes in an unmarked tree's leaf: after the
// run of equal keys that sbtLeafFind lands in.
uint32_t sbtLeafPos(const btNode& n, ByteView key);

// The key area (el - 4 bytes: the key, then zeros) of the first entry of the
// leftmost leaf below nodePID; the error of a node that fails to load. The
// leaf's count is not consulted: an emptied leaf still gives the key it last
// held first.
Result<Bytes> sbtLeftmostKey(const HandleDb& handle, uint32_t nodePID, uint16_t el);

// The key a split gives the parent for the new right leaf, whose first entry
// is `right` and which follows `left`. Unmarked trees: right's key and four
// zero bytes. Marked trees: right's key and code 0 where the keys differ;
// twice right's row-id code where the codes differ; else that plus one, odd:
// the two sides share entries of that key and code.
Bytes sbtSeparator(ByteView left, ByteView right, bool ordered);

// Adds a complete leaf entry (key + row id); an empty tree starts as a marked
// leaf. In a marked tree an entry already there is left as it is. Returns the
// root afterwards. The node's error when a node on the way down cannot be
// read (nothing changed); an argument error for an entry of no key or wider
// than sbtMaxEntryLen.
Result<uint32_t> SBTInsert(uint32_t rootPID, ByteView entry, const HandleDb& handle);

// The row id of an entry with that key; none for an empty tree or an absent
// key; the error of a node that cannot be read. A marked tree gives the
// smallest row id of the key; an unmarked one the entry the binary search of
// the routed leaf meets first, else the first of the run.
Result<std::optional<uint64_t>> SBTSearch(uint32_t rootPID, ByteView key, const HandleDb& handle);

// Whether the entry (key, pkID) is in the tree: in a marked tree one descent
// and the leaf it leads to.
Result<bool> SBTHasEntry(uint32_t rootPID, ByteView key, uint64_t pkID, const HandleDb& handle);

// The run of the smallest key not below `key` (above it when `after`): that
// key and the row ids of all its entries, ascending. None past the last key.
// `key` must have the tree's key width. An error when a node on the way
// cannot be read or the leaf chain comes back to a leaf.
struct sbtRun {
  Bytes key;
  std::vector<uint64_t> ids;
};
Result<std::optional<sbtRun>> SBTNextRun(const HandleDb& handle, uint32_t rootPID, ByteView key,
                                         bool after);
// The run of the largest key not above `key` (below it when `before`), its
// row ids ascending as SBTNextRun gives them; none before the first key. The
// leaves are walked backwards through their parents, never by PrePage.
Result<std::optional<sbtRun>> SBTPrevRun(const HandleDb& handle, uint32_t rootPID, ByteView key,
                                         bool before);

// Removes the entry (key, pkID): in a marked tree from the one leaf its
// descent leads to, in an unmarked one looking through the whole run of
// equal keys, across leaves. Nothing is merged; an emptied leaf stays.
// ErrNotFound when there is no such entry. The root never changes.
Result<uint32_t> SBTDeleteWithPKID(uint32_t rootPID, ByteView key, uint64_t pkID,
                                   const HandleDb& handle);

}  // namespace harbor::core
