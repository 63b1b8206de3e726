#include <cstring>
#include <initializer_list>

#include "core/index/primary/primary.h"
#include "core/index/primary/primary_key.h"
#include "core/util/errors.h"

namespace harbor::core {

namespace {

// Two leaves fit one page when their entries together stay under the split
// threshold.
bool fitTogether(const btNode& a, const btNode& b, uint16_t el) {
  return (uint64_t{a.count()} + b.count()) * el + IndexHeadSize <= btSplitThreshold();
}

// A neighbour worth borrowing from or merging with: a leaf, and not the node
// itself (a damaged parent may name one page twice).
bool usableNeighbour(const Result<btNode>& n, uint32_t selfPID) {
  return n.ok() && n->isLeaf() && n->pageID() != selfPID;
}

// dst takes src's entries after its own and its place in the leaf chain; dst
// is saved, then the leaf after it learns its new predecessor.
Error absorb(const HandleDb& handle, btNode& dst, const btNode& src) {
  const uint32_t dc = dst.count();
  dst.setCount(dc + src.count());
  dst.putEntries(dc, src.entries(0, src.count()));
  dst.setNextPage(src.nextPage());
  if (Error err = btSave(handle, dst); !err.ok()) return err;
  if (dst.nextPage() == 0) return Error();
  Result<btNode> after = btLoad(handle, dst.nextPage(), dst.entryLen());
  if (after.ok() && after->isLeaf()) {
    after->setPrePage(dst.pageID());
    return btSave(handle, *after);
  }
  return Error();
}

// The parent no longer names the leaf merged away: once that is saved, the
// leaf's page goes back through the deferred free.
Error dropMerged(const HandleDb& handle, btNode& parent, uint32_t pos, uint32_t merged) {
  btRmEntry(parent, pos);
  if (Error err = btSave(handle, parent); !err.ok()) return err;
  if (handle.FreePage) handle.FreePage(merged);
  return Error();
}

// Saves the nodes in order, stopping at the first that fails.
Error saveAll(const HandleDb& handle, std::initializer_list<const btNode*> nodes) {
  for (const btNode* n : nodes) {
    if (Error err = btSave(handle, *n); !err.ok()) return err;
  }
  return Error();
}

// Writes a child's new first key over the key of parent entry i.
void setParentKey(btNode& parent, uint32_t i, ByteView key) {
  MutableByteView e = parent.entry(i);
  std::memcpy(e.data(), key.data(), std::min<size_t>({key.size(), e.size() - 4u, 8}));
}

}  // namespace

Result<BTreePKDeleted> BTreePKDelete(uint32_t rootPID, ByteView key, const HandleDb& handle) {
  if (rootPID == 0) return ErrNotFound;
  const BTKey8 k(key);
  BTPath path;
  bool emptied = false;
  Result<uint32_t> dp = btDeleteRec(handle, rootPID, k.view(), path, &emptied);
  if (!dp.ok()) return dp.error();
  return BTreePKDeleted{rootPID, *dp};
}

Result<uint32_t> btDeleteRec(const HandleDb& handle, uint32_t nodePID, ByteView key, BTPath& path,
                             bool* emptied) {
  *emptied = false;
  if (path.size() >= btMaxDepth) return btTooDeep(nodePID);
  Result<btNode> n = btLoad(handle, nodePID);
  if (!n.ok()) return n.error();
  const uint16_t el = n->entryLen();

  if (n->isLeaf()) {
    const std::optional<uint32_t> pos = btLeafFind(*n, key);
    if (!pos) return ErrNotFound;
    const uint32_t dp = n->pid(*pos);
    btRmEntry(*n, *pos);
    if (Error err = btSave(handle, *n); !err.ok()) return err;
    if (n->count() == 0) {
      // An emptied root leaf simply stays; under a parent it is refilled one
      // level up.
      *emptied = true;
    } else if (!path.empty()) {
      if (Error err = btTryMerge(handle, path, *n, el); !err.ok()) return err;
    }
    return dp;
  }

  if (n->count() == 0) return btBadNode(nodePID, "internal node is empty");
  const uint32_t ci = btChildIdx(*n, key);
  const uint32_t child = n->pid(ci);
  path.push_back(btPathEntry{nodePID, ci, std::move(*n)});
  bool childEmptied = false;
  Result<uint32_t> dp = btDeleteRec(handle, child, key, path, &childEmptied);
  // The image in the path carries whatever the level below did to this node
  // (btTryMerge edits and saves it there), so it is current.
  btNode node = std::move(path.back().node);
  path.pop_back();
  // A child that emptied did not merge, so this node is untouched and entry
  // ci still names it.
  if (dp.ok() && childEmptied) {
    if (Error err = btHandleUnderflow(handle, node, ci, el); !err.ok()) return err;
  }
  return dp;
}

Error btTryMerge(const HandleDb& handle, BTPath& path, btNode& node, uint16_t el) {
  btNode& parent = path.back().node;
  const uint32_t self = node.pageID();
  uint32_t pos = 0;
  while (pos < parent.count() && parent.pid(pos) != self) ++pos;
  if (pos == parent.count()) return Error();

  if (pos > 0) {
    Result<btNode> left = btLoad(handle, parent.pid(pos - 1), el);
    if (usableNeighbour(left, self) && fitTogether(*left, node, el)) {
      if (Error err = absorb(handle, *left, node); !err.ok()) return err;
      return dropMerged(handle, parent, pos, node.pageID());
    }
  }
  if (pos + 1 < parent.count()) {
    Result<btNode> right = btLoad(handle, parent.pid(pos + 1), el);
    if (usableNeighbour(right, self) && fitTogether(node, *right, el)) {
      if (Error err = absorb(handle, node, *right); !err.ok()) return err;
      return dropMerged(handle, parent, pos + 1, right->pageID());
    }
  }
  return Error();
}

Error btHandleUnderflow(const HandleDb& handle, btNode& parent, uint32_t childIdx, uint16_t el) {
  if (childIdx >= parent.count()) return Error();
  Result<btNode> child = btLoad(handle, parent.pid(childIdx), el);
  if (!child.ok() || !child->isLeaf() || child->count() != 0) return Error();
  const uint32_t self = child->pageID();

  if (childIdx > 0) {
    Result<btNode> left = btLoad(handle, parent.pid(childIdx - 1), el);
    if (usableNeighbour(left, self) && left->count() > 1) {
      const uint32_t last = left->count() - 1;
      const Bytes e(left->entry(last).begin(), left->entry(last).end());
      btRmEntry(*left, last);
      btInsEntry(*child, e, 0);
      setParentKey(parent, childIdx, child->key(0));
      return saveAll(handle, {&*left, &*child, &parent});
    }
  }
  if (childIdx + 1 < parent.count()) {
    Result<btNode> right = btLoad(handle, parent.pid(childIdx + 1), el);
    if (usableNeighbour(right, self) && right->count() > 1) {
      const Bytes e(right->entry(0).begin(), right->entry(0).end());
      btRmEntry(*right, 0);
      btInsEntry(*child, e, child->count());
      setParentKey(parent, childIdx + 1, right->key(0));
      return saveAll(handle, {&*right, &*child, &parent});
    }
  }
  if (childIdx > 0) return btMergeChildren(handle, parent, childIdx - 1, el);
  if (childIdx + 1 < parent.count()) return btMergeChildren(handle, parent, childIdx, el);
  return Error();
}

Error btMergeChildren(const HandleDb& handle, btNode& parent, uint32_t sepIdx, uint16_t el) {
  if (sepIdx + 1 >= parent.count()) return Error();
  Result<btNode> left = btLoad(handle, parent.pid(sepIdx), el);
  if (!left.ok() || !left->isLeaf()) return Error();
  Result<btNode> right = btLoad(handle, parent.pid(sepIdx + 1), el);
  if (!usableNeighbour(right, left->pageID()) || !fitTogether(*left, *right, el)) return Error();
  if (Error err = absorb(handle, *left, *right); !err.ok()) return err;
  return dropMerged(handle, parent, sepIdx + 1, right->pageID());
}

}  // namespace harbor::core
