/*
 * Steps leftwards through the leaves of a B-tree by means of a stack of (internal page, entry
 * taken) pairs. The descent for a key fills the stack; each step back drops the ancestors already
 * at entry 0, moves the nearest remaining one an entry to the left and refills the stack down to a
 * leaf. Both end in one check that also records the leaf's page, so descend has to run before
 * prev.
 */
#include "core/index/btree/bt_back_walk.h"

#include <string>
#include <utility>

#include "core/util/errors.h"

namespace harbor::core {

Result<btNode> btBackWalk::atLeaf(Result<btNode> leaf) {
  if (!leaf.ok()) return leaf;
  if (!leaf->isLeaf()) return btBadNode(leaf->pageID(), "a walk back reached no leaf");
  // The set is emptied only by descend, so it spans the whole walk and stops one that circles.
  if (!leaves_.insert(leaf->pageID()).second) {
    return CorruptPage(leaf->pageID(), "leaf reached twice walking a tree backwards");
  }
  return leaf;
}

Result<btNode> btBackWalk::descend(Load load, btNode root, ByteView key, btCmpFn cmp) {
  path_.clear();
  leaves_.clear();
  const uint32_t rootPID = root.pageID();
  Result<btNode> n = std::move(root);
  while (n.ok() && !n->isLeaf()) {
    if (path_.size() >= btMaxDepth) return btTooDeep(rootPID);
    if (n->count() == 0) return btBadNode(n->pageID(), "internal node is empty");
    const uint32_t ci = btChildIdx(*n, key, cmp);
    path_.push_back({n->pageID(), ci});
    n = load(n->pid(ci));
  }
  return atLeaf(std::move(n));
}

Result<btNode> btBackWalk::rightmostBelow(Load load, uint32_t pid) {
  Result<btNode> n = load(pid);
  while (n.ok() && !n->isLeaf()) {
    if (path_.size() >= btMaxDepth) return btTooDeep(path_.front().pid);
    if (n->count() == 0) return btBadNode(n->pageID(), "internal node is empty");
    const uint32_t last = n->count() - 1;
    path_.push_back({n->pageID(), last});
    n = load(n->pid(last));
  }
  return atLeaf(std::move(n));
}

Result<std::optional<btNode>> btBackWalk::prev(Load load) {
  using Found = std::optional<btNode>;
  // The position is only given up once the step back has succeeded, so an
  // error leaves the walk where it stood.
  std::vector<Step> path = path_;
  while (!path.empty() && path.back().childIdx == 0) path.pop_back();
  if (path.empty()) return Found();
  Step& up = path.back();
  Result<btNode> parent = load(up.pid);
  if (!parent.ok()) return parent.error();
  // The index is lowered before use, so childIdx equal to the count still passes: with 3 entries,
  // 3 becomes 2, the last.
  if (parent->isLeaf() || up.childIdx > parent->count()) {
    return btBadNode(up.pid, "node changed under a walk back");
  }
  --up.childIdx;
  const uint32_t child = parent->pid(up.childIdx);
  // rightmostBelow appends to path_, so path_ takes the shortened stack while path keeps the old
  // one for the error case.
  std::swap(path, path_);
  Result<btNode> leaf = rightmostBelow(load, child);
  if (!leaf.ok()) {
    std::swap(path, path_);
    return leaf.error();
  }
  return Found(std::move(leaf).value());
}

}  // namespace harbor::core
