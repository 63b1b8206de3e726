/*
 * Keeps a B+tree from 8-byte keys to data page numbers, where root 0 means an empty tree. An
 * insert descends from the root, recording the parents it passes, and leaves the leaf change and
 * its splits to the shared btInsertInLeaf, steered by kPrimary. The root may change on insert, so
 * callers must keep the one returned.
 */
#include "core/index/primary/primary.h"

#include <array>
#include <cstring>

#include "core/index/primary/primary_key.h"
#include "core/util/errors.h"

namespace harbor::core {

Result<std::optional<uint32_t>> BTreePKSearch(uint32_t rootPID, ByteView key,
                                              const HandleDb& handle) {
  if (rootPID == 0) return std::optional<uint32_t>();
  const BTKey8 k(key);
  std::optional<uint32_t> dp;
  // The lambda copies the page number out of the leaf; dp stays empty when the key is missing,
  // which is a success and not an error.
  const Result<uint32_t> leaf = btViewLeaf(handle, rootPID, k.view(), [&](const btNode& leaf) {
    if (const std::optional<uint32_t> pos = btLeafFind(leaf, k.view())) dp = leaf.pid(*pos);
  });
  if (!leaf.ok()) return leaf.error();
  return dp;
}

namespace {

// Halfway, or the new key alone past the end of the last leaf
// (btFillSplitPoint), then moved right past equal keys so that they stay
// together; the right part keeps at least one entry.
uint32_t pkSplitAt(const btSplitView& s) {
  const uint32_t count = s.n - 1;
  uint32_t mid = btFillSplitPoint(s);
  // An entry's last 4 bytes are its page number, so the key is everything before them. With keys
  // 5, 7, 7, 9, 10 and mid 2, the equal 7s push mid to 3 and the right part starts at 9.
  auto keyAt = [&](uint32_t i) { return s.entry(i).first(s.el - 4u); };
  while (mid < count && btCmp(keyAt(mid - 1), keyAt(mid)) >= 0) ++mid;
  return mid;
}

// The new right leaf's first key.
Bytes pkSeparator(const btSplitView& s, uint32_t mid) {
  const ByteView k = s.entry(mid).first(s.el - 4u);
  return Bytes(k.begin(), k.end());
}

const btTreeKind kPrimary{btPKEntryLen,  IndexTypePrimary,    0,         btCmp,
                          btLeftmostKey, errParentLoadFailed, pkSplitAt, pkSeparator};

}  // namespace

Result<BTreePKInsertResult> BTreePKInsert(uint32_t rootPID, ByteView key, uint32_t dpID,
                                          const HandleDb& handle) {
  const BTKey8 k(key);
  std::array<uint8_t, btPKEntryLen> entry{};
  std::memcpy(entry.data(), k.view().data(), 8);
  StoreBE32(entry, 8, dpID);

  if (rootPID == 0) {
    // The first key makes a single leaf, whose page number becomes the root.
    btNode leaf = btNew(handle, /*isLeaf=*/true, btPKEntryLen);
    btInsEntry(leaf, entry, 0);
    if (Error err = btSave(handle, leaf); !err.ok()) return err;
    return BTreePKInsertResult{leaf.pageID(), 0, false};
  }

  BTPath path;
  Result<btNode> n = btLoad(handle, rootPID);
  while (n.ok() && !n->isLeaf()) {
    // The depth limit also ends a descent that damaged child links would send round in a loop.
    if (path.size() >= btMaxDepth) return btTooDeep(rootPID);
    if (n->count() == 0) return btBadNode(n->pageID(), "internal node is empty");
    const uint32_t ci = btChildIdx(*n, k.view());
    // Taken before the node is moved into the path, which leaves *n unusable until the next load.
    const uint32_t child = n->pid(ci);
    path.push_back(btPathEntry{n->pageID(), ci, std::move(*n)});
    n = btLoad(handle, child);
  }
  if (!n.ok()) return n.error();
  btNode& leaf = *n;

  // A key already present is left as it is: nothing is written, and the result carries its current
  // page number with the flag true.
  if (const std::optional<uint32_t> pos = btLeafFind(leaf, k.view())) {
    return BTreePKInsertResult{rootPID, leaf.pid(*pos), true};
  }
  const uint32_t ip = btLeafPos(leaf, k.view());
  Result<uint32_t> root = btInsertInLeaf(handle, kPrimary, rootPID, path, leaf, entry, ip);
  if (!root.ok()) return root.error();
  return BTreePKInsertResult{*root, 0, false};
}

Error BTreePKRepoint(uint32_t rootPID, ByteView key, uint32_t dpID, const HandleDb& handle) {
  if (rootPID == 0) return ErrNotFound;
  const BTKey8 k(key);
  Result<btNode> leaf = btFindLeaf(handle, rootPID, k.view());
  if (!leaf.ok()) return leaf.error();
  const std::optional<uint32_t> pos = btLeafFind(*leaf, k.view());
  if (!pos) return ErrNotFound;
  // Only the page number changes, so the entry keeps its position and the root stays valid.
  leaf->setPID(*pos, dpID);
  return btSave(handle, *leaf);
}

Result<uint32_t> btPromote(const HandleDb& handle, uint32_t rootPID, BTPath& path, uint32_t leftPID,
                           ByteView promoKey, uint32_t rightPID) {
  return btPromoteIn(handle, kPrimary, rootPID, path, leftPID, promoKey, rightPID);
}

}  // namespace harbor::core
