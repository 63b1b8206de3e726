#include "core/index/secondary/secondary.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/util/errors.h"

namespace harbor::core {

int sbtCmp(ByteView a, ByteView b) {
  const size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0;
  const int c = std::memcmp(a.data(), b.data(), n);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

btNode sbtNew(const HandleDb& handle, bool isLeaf, uint16_t entryLen) {
  return btNew(handle, isLeaf, entryLen, IndexTypeBTree);
}

Result<btNode> sbtLoad(const HandleDb& handle, uint32_t pid, uint16_t entryLen) {
  Result<btNode> n = btLoad(handle, pid, entryLen);
  if (n.ok() && n->image()[hdr::kIndexType] != IndexTypeBTree) {
    return btBadNode(pid, "not a node of a secondary index");
  }
  return n;
}

sbtFind sbtLeafFind(const btNode& n, ByteView key) {
  uint32_t left = 0, right = n.count();  // the half-open range still in question
  while (left < right) {
    const uint32_t mid = left + (right - left) / 2;
    const int c = sbtCmp(sbtLeafKey(n, mid), key);
    if (c == 0) return {mid, true};
    if (c < 0) {
      left = mid + 1;
    } else {
      right = mid;
    }
  }
  return {left, false};
}

uint32_t sbtLeafPos(const btNode& n, ByteView key) {
  uint32_t pos = sbtLeafFind(n, key).pos;
  while (pos < n.count() && sbtCmp(sbtLeafKey(n, pos), key) == 0) ++pos;
  return pos;
}

namespace {

// Equal counts as greater: routing with this order takes the last entry whose
// key is strictly smaller, the leftmost child that may hold the key.
int sbtCmpBefore(ByteView a, ByteView b) {
  const int c = sbtCmp(a, b);
  return c == 0 ? 1 : c;
}

// The first leaf position whose key is not smaller than `key`.
uint32_t sbtLowerBound(const btNode& n, ByteView key) {
  uint32_t lo = 0, hi = n.count();
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (sbtCmp(sbtLeafKey(n, mid), key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Descends from rootPID to a leaf, routing with `cmp`; records the internal
// nodes passed in *path when one is given. The error of a node that cannot
// be read, or of a descent deeper than any tree this store grows.
Result<btNode> sbtDescend(const HandleDb& handle, uint32_t rootPID, ByteView key, uint16_t el,
                          btCmpFn cmp, BTPath* path) {
  Result<btNode> n = sbtLoad(handle, rootPID, el);
  for (size_t depth = 0; n.ok() && !n->isLeaf(); ++depth) {
    if (depth >= btMaxDepth) return btTooDeep(rootPID);
    if (n->count() == 0) return btBadNode(n->pageID(), "internal node is empty");
    const uint32_t ci = btChildIdx(*n, key, cmp);
    const uint32_t child = n->pid(ci);
    if (path != nullptr) path->push_back(btPathEntry{n->pageID(), ci, std::move(*n)});
    n = sbtLoad(handle, child, el);
  }
  return n;
}

// The next leaf of a chain walk, refusing one already seen: a chain that
// comes back is damaged.
Result<btNode> sbtNextLeaf(const HandleDb& handle, const btNode& leaf, uint16_t el,
                           std::unordered_set<uint32_t>& seen) {
  const uint32_t next = leaf.nextPage();
  if (!seen.insert(next).second) {
    return CorruptPage(leaf.pageID(),
                       "secondary leaf chain comes back to page " + std::to_string(next));
  }
  Result<btNode> n = sbtLoad(handle, next, el);
  if (n.ok() && !n->isLeaf()) return btBadNode(next, "leaf chain names an internal node");
  return n;
}

// Calls visit(leaf, pos) for each entry whose key equals `key`, in key order
// from the first of the run, until visit returns true (then true is
// returned). The leaf is the caller's to change and save. False when the run
// ended; the error of a node on the way that could not be read.
template <typename Visit>
Result<bool> sbtVisitRun(const HandleDb& handle, uint32_t rootPID, ByteView key, Visit visit) {
  const auto el = static_cast<uint16_t>(key.size() + sbtPKIDSize);
  Result<btNode> leaf = sbtDescend(handle, rootPID, key, el, sbtCmpBefore, nullptr);
  if (!leaf.ok()) return leaf.error();
  std::unordered_set<uint32_t> seen{leaf->pageID()};
  uint32_t pos = sbtLowerBound(*leaf, key);
  for (;;) {
    for (; pos < leaf->count(); ++pos) {
      const int c = sbtCmp(sbtLeafKey(*leaf, pos), key);
      if (c > 0) return false;
      if (c == 0 && visit(*leaf, pos)) return true;
    }
    // The run may go on in the next leaf (or start there, past an emptied
    // leaf).
    if (leaf->nextPage() == 0) return false;
    leaf = sbtNextLeaf(handle, *leaf, el, seen);
    if (!leaf.ok()) return leaf.error();
    pos = 0;
  }
}

}  // namespace

Result<std::optional<sbtRun>> SBTNextRun(const HandleDb& handle, uint32_t rootPID, ByteView key,
                                         bool after) {
  const auto el = static_cast<uint16_t>(key.size() + sbtPKIDSize);
  Result<btNode> leaf = sbtDescend(handle, rootPID, key, el, sbtCmpBefore, nullptr);
  if (!leaf.ok()) return leaf.error();
  std::unordered_set<uint32_t> seen{leaf->pageID()};
  std::optional<sbtRun> run;
  uint32_t pos = sbtLowerBound(*leaf, key);
  for (;;) {
    for (; pos < leaf->count(); ++pos) {
      const ByteView k = sbtLeafKey(*leaf, pos);
      if (!run) {
        const int c = sbtCmp(k, key);
        if (c < 0 || (c == 0 && after)) continue;
        run = sbtRun{Bytes(k.begin(), k.end()), {}};
      } else if (sbtCmp(k, run->key) != 0) {
        std::sort(run->ids.begin(), run->ids.end());
        return run;
      }
      run->ids.push_back(sbtPKID(*leaf, pos));
    }
    if (leaf->nextPage() == 0) {
      if (run) std::sort(run->ids.begin(), run->ids.end());
      return run;
    }
    leaf = sbtNextLeaf(handle, *leaf, el, seen);
    if (!leaf.ok()) return leaf.error();
    pos = 0;
  }
}

namespace {

bool validEntryLen(size_t el) { return el > sbtPKIDSize && el <= sbtMaxEntryLen; }

// The leaf split: the count + 1 entries (the new one at ip) halved, the upper
// half moved to a new leaf linked in after this one. Equal keys may end up on
// both sides. Returns the new right leaf.
btNode sbtSplitLeaf(const HandleDb& handle, btNode& leaf, ByteView entry, uint32_t ip) {
  const uint16_t el = leaf.entryLen();
  const uint32_t count = leaf.count();
  Bytes all(size_t{count + 1} * el);
  const ByteView before = leaf.entries(0, ip), after = leaf.entries(ip, count - ip);
  std::copy(before.begin(), before.end(), all.begin());
  std::copy(entry.begin(), entry.end(), all.begin() + before.size());
  std::copy(after.begin(), after.end(), all.begin() + before.size() + el);

  const uint32_t mid = (count + 1) / 2;
  btNode right = sbtNew(handle, /*isLeaf=*/true, el);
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

Result<Bytes> sbtLeftmostKey(const HandleDb& handle, uint32_t nodePID, uint16_t el) {
  Result<btNode> n = sbtLoad(handle, nodePID, el);
  for (size_t depth = 0; n.ok() && !n->isLeaf(); ++depth) {
    if (depth >= btMaxDepth) return btTooDeep(nodePID);
    if (n->count() == 0) return btBadNode(n->pageID(), "internal node is empty");
    n = sbtLoad(handle, n->pid(0), el);
  }
  if (!n.ok()) return n.error();
  Bytes area(el - 4u, 0);
  const ByteView first = n->entries(0, 1).first(el - sbtPKIDSize);
  std::copy(first.begin(), first.end(), area.begin());
  return area;
}

Result<uint32_t> SBTInsert(uint32_t rootPID, ByteView entry, const HandleDb& handle) {
  if (!validEntryLen(entry.size())) {
    return InvalidArgument("secondary index key of " + std::to_string(entry.size() - 8) +
                           " bytes is not 1 to " + std::to_string(sbtMaxEntryLen - 8));
  }
  const auto el = static_cast<uint16_t>(entry.size());
  const ByteView key = entry.first(el - sbtPKIDSize);
  if (rootPID == 0) {
    btNode leaf = sbtNew(handle, /*isLeaf=*/true, el);
    btInsEntry(leaf, entry, 0);
    if (Error err = sbtSave(handle, leaf); !err.ok()) return err;
    return leaf.pageID();
  }

  BTPath path;
  Result<btNode> leaf = sbtDescend(handle, rootPID, key, el, sbtCmp, &path);
  if (!leaf.ok()) return leaf.error();
  const uint32_t ip = sbtLeafPos(*leaf, key);
  if (leaf->useSize() + el <= btSplitThreshold()) {
    btInsEntry(*leaf, entry, ip);
    if (Error err = sbtSave(handle, *leaf); !err.ok()) return err;
    return rootPID;
  }

  btNode right = sbtSplitLeaf(handle, *leaf, entry, ip);
  if (Error err = sbtSave(handle, *leaf); !err.ok()) return err;
  if (Error err = sbtSave(handle, right); !err.ok()) return err;
  if (right.nextPage() != 0) {
    // The back link only serves walks from the right; a neighbour that
    // cannot be read keeps its old one, and the check reports it.
    if (Result<btNode> after = sbtLoad(handle, right.nextPage(), el);
        after.ok() && after->isLeaf()) {
      after->setPrePage(right.pageID());
      if (Error err = sbtSave(handle, *after); !err.ok()) return err;
    }
  }
  // The new leaf's first key is in hand; no need to read it back.
  Bytes promoKey(el - 4u, 0);
  const ByteView first = sbtLeafKey(right, 0);
  std::copy(first.begin(), first.end(), promoKey.begin());
  return sbtPromote(handle, rootPID, path, leaf->pageID(), promoKey, right.pageID(), el);
}

Result<uint32_t> sbtPromote(const HandleDb& handle, uint32_t rootPID, BTPath& path,
                            uint32_t leftPID, ByteView promoKey, uint32_t rightPID, uint16_t el) {
  const btTreeKind kind{el, IndexTypeBTree, sbtCmp, sbtLeftmostKey, errSbtParentLoadFailed};
  return btPromoteIn(handle, kind, rootPID, path, leftPID, promoKey, rightPID);
}

Result<std::optional<uint64_t>> SBTSearch(uint32_t rootPID, ByteView key, const HandleDb& handle) {
  using Found = std::optional<uint64_t>;
  if (rootPID == 0 || !validEntryLen(key.size() + sbtPKIDSize)) return Found();
  const auto el = static_cast<uint16_t>(key.size() + sbtPKIDSize);
  const Result<btNode> leaf = sbtDescend(handle, rootPID, key, el, sbtCmp, nullptr);
  if (!leaf.ok()) return leaf.error();
  if (const sbtFind f = sbtLeafFind(*leaf, key); f.found) return Found(sbtPKID(*leaf, f.pos));
  // Leaves hold keys in order along the chain: a leaf with a smaller key
  // than this one has nothing of it to its left. Otherwise the routed leaf
  // may have lost its part of a run that an earlier leaf still holds.
  if (sbtLowerBound(*leaf, key) > 0) return Found();
  Found id;
  const Result<bool> visited = sbtVisitRun(handle, rootPID, key, [&](btNode& l, uint32_t pos) {
    id = sbtPKID(l, pos);
    return true;
  });
  if (!visited.ok()) return visited.error();
  return id;
}

Result<uint32_t> SBTDeleteWithPKID(uint32_t rootPID, ByteView key, uint64_t pkID,
                                   const HandleDb& handle) {
  if (rootPID == 0 || !validEntryLen(key.size() + sbtPKIDSize)) return ErrNotFound;
  Error saved;
  const Result<bool> removed = sbtVisitRun(handle, rootPID, key, [&](btNode& leaf, uint32_t pos) {
    if (sbtPKID(leaf, pos) != pkID) return false;
    btRmEntry(leaf, pos);
    saved = sbtSave(handle, leaf);
    return true;
  });
  if (!removed.ok()) return removed.error();
  if (!*removed) return ErrNotFound;
  if (!saved.ok()) return saved;
  return rootPID;
}

}  // namespace harbor::core
