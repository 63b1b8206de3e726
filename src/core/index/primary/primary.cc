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
  const Result<uint32_t> leaf = btViewLeaf(handle, rootPID, k.view(), [&](const btNode& leaf) {
    if (const std::optional<uint32_t> pos = btLeafFind(leaf, k.view())) dp = leaf.pid(*pos);
  });
  if (!leaf.ok()) return leaf.error();
  return dp;
}

namespace {

// The leaf split: the leaf's entries with `entry` inserted at ip, halved, the
// right half moved to a new leaf linked in after it. Equal keys stay together,
// and the right half keeps at least one entry. A key past the end of the
// last leaf goes alone into the new leaf instead: keys that arrive in
// ascending order then fill every leaf, where halving would leave each one
// half empty for good. Returns the new right leaf.
btNode splitLeaf(const HandleDb& handle, btNode& leaf, ByteView entry, uint32_t ip) {
  const uint16_t el = leaf.entryLen();
  const uint32_t count = leaf.count();
  // The count + 1 entries in order; built once per split, which is rare.
  Bytes all(size_t{count + 1} * el);
  const ByteView before = leaf.entries(0, ip), after = leaf.entries(ip, count - ip);
  std::copy(before.begin(), before.end(), all.begin());
  std::copy(entry.begin(), entry.end(), all.begin() + before.size());
  std::copy(after.begin(), after.end(), all.begin() + before.size() + el);
  auto keyAt = [&](uint32_t i) { return ByteView(all).subspan(size_t{i} * el, el - 4u); };

  uint32_t mid = (count + 1) / 2;
  if (ip == count && leaf.nextPage() == 0) mid = count;
  while (mid < count && btCmp(keyAt(mid - 1), keyAt(mid)) >= 0) ++mid;

  btNode right = btNew(handle, /*isLeaf=*/true, el);
  right.setCount(count + 1 - mid);
  right.putEntries(0, ByteView(all).subspan(size_t{mid} * el));
  right.setNextPage(leaf.nextPage());
  right.setPrePage(leaf.pageID());
  leaf.setNextPage(right.pageID());
  leaf.setCount(mid);
  leaf.putEntries(0, ByteView(all).first(size_t{mid} * el));
  return right;
}

}  // namespace

Result<BTreePKInsertResult> BTreePKInsert(uint32_t rootPID, ByteView key, uint32_t dpID,
                                          const HandleDb& handle) {
  const BTKey8 k(key);
  std::array<uint8_t, btPKEntryLen> entry{};
  std::memcpy(entry.data(), k.view().data(), 8);
  StoreBE32(entry, 8, dpID);

  if (rootPID == 0) {
    btNode leaf = btNew(handle, /*isLeaf=*/true, btPKEntryLen);
    btInsEntry(leaf, entry, 0);
    if (Error err = btSave(handle, leaf); !err.ok()) return err;
    return BTreePKInsertResult{leaf.pageID(), 0, false};
  }

  BTPath path;
  Result<btNode> n = btLoad(handle, rootPID);
  while (n.ok() && !n->isLeaf()) {
    if (path.size() >= btMaxDepth) return btTooDeep(rootPID);
    if (n->count() == 0) return btBadNode(n->pageID(), "internal node is empty");
    const uint32_t ci = btChildIdx(*n, k.view());
    const uint32_t child = n->pid(ci);
    path.push_back(btPathEntry{n->pageID(), ci, std::move(*n)});
    n = btLoad(handle, child);
  }
  if (!n.ok()) return n.error();
  btNode& leaf = *n;

  if (const std::optional<uint32_t> pos = btLeafFind(leaf, k.view())) {
    return BTreePKInsertResult{rootPID, leaf.pid(*pos), true};
  }
  const uint32_t ip = btLeafPos(leaf, k.view());
  if (leaf.useSize() + btPKEntryLen <= btSplitThreshold()) {
    btInsEntry(leaf, entry, ip);
    if (Error err = btSave(handle, leaf); !err.ok()) return err;
    return BTreePKInsertResult{rootPID, 0, false};
  }

  btNode right = splitLeaf(handle, leaf, entry, ip);
  if (Error err = btSave(handle, leaf); !err.ok()) return err;
  if (Error err = btSave(handle, right); !err.ok()) return err;
  if (right.nextPage() != 0) {
    // The back link only serves walks from the right; a neighbour that
    // cannot be read keeps its old one, and the check reports it.
    Result<btNode> after = btLoad(handle, right.nextPage());
    if (after.ok() && after->isLeaf()) {
      after->setPrePage(right.pageID());
      if (Error err = btSave(handle, *after); !err.ok()) return err;
    }
  }
  // The right leaf's first key is in hand; no need to read it back.
  const Bytes promoKey(right.key(0).begin(), right.key(0).end());
  Result<uint32_t> root = btPromote(handle, rootPID, path, leaf.pageID(), promoKey, right.pageID());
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
  leaf->setPID(*pos, dpID);
  return btSave(handle, *leaf);
}

Result<uint32_t> btPromote(const HandleDb& handle, uint32_t rootPID, BTPath& path, uint32_t leftPID,
                           ByteView promoKey, uint32_t rightPID) {
  static const btTreeKind kPrimary{btPKEntryLen, IndexTypePrimary, btCmp, btLeftmostKey,
                                   errParentLoadFailed};
  return btPromoteIn(handle, kPrimary, rootPID, path, leftPID, promoKey, rightPID);
}

}  // namespace harbor::core
