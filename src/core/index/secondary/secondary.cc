#include "core/index/secondary/secondary.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/index/btree/bt_back_walk.h"
#include "core/util/errors.h"

namespace harbor::core {

int sbtCmp(ByteView a, ByteView b) {
  const size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0;
  const int c = std::memcmp(a.data(), b.data(), n);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

uint32_t sbtRowCode(uint64_t rowID) {
  constexpr uint64_t kExact = uint64_t{1} << 30;
  if (rowID < kExact) return static_cast<uint32_t>(rowID);
  const int bits = 64 - std::countl_zero(rowID);  // 31..64
  const auto mantissa = static_cast<uint32_t>(rowID >> (bits - 25)) & 0xFFFFFFu;
  return static_cast<uint32_t>(kExact) + (static_cast<uint32_t>(bits - 31) << 24) + mantissa;
}

Bytes sbtPoint(ByteView key, uint64_t rowID) {
  Bytes p(key.size() + sbtCodeSize);
  std::copy(key.begin(), key.end(), p.begin());
  StoreBE32(p, key.size(), 2 * sbtRowCode(rowID));
  return p;
}

btNode sbtNew(const HandleDb& handle, bool isLeaf, uint16_t entryLen, uint8_t marks) {
  return btNew(handle, isLeaf, entryLen, IndexTypeBTree, marks);
}

Result<btNode> sbtLoad(const HandleDb& handle, uint32_t pid, uint16_t entryLen,
                       std::optional<uint8_t> marks) {
  Result<btNode> n = btLoad(handle, pid, entryLen);
  if (!n.ok()) return n;
  if (n->image()[hdr::kIndexType] != IndexTypeBTree) {
    return btBadNode(pid, "not a node of a secondary index");
  }
  if (marks && sbtMarks(*n) != *marks) {
    return btBadNode(pid, "node marks differ from its tree's root");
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

Bytes sbtSeparator(ByteView left, ByteView right, bool ordered) {
  const size_t k = right.size() - sbtPKIDSize;
  Bytes area(k + sbtCodeSize, 0);
  std::copy_n(right.begin(), k, area.begin());
  if (!ordered || std::memcmp(left.data(), right.data(), k) != 0) return area;
  const uint32_t l = sbtRowCode(LoadBE64(left, k)), r = sbtRowCode(LoadBE64(right, k));
  StoreBE32(area, k, 2 * r + (l < r ? 0 : 1));
  return area;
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

// The first leaf position whose whole entry (key, then row id big-endian) is
// not smaller than `entry`: the order of a marked tree's leaves.
uint32_t sbtEntryLowerBound(const btNode& n, ByteView entry) {
  uint32_t lo = 0, hi = n.count();
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (std::memcmp(n.entry(mid).data(), entry.data(), entry.size()) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool validEntryLen(size_t el) { return el > sbtPKIDSize && el <= sbtMaxEntryLen; }

// Descends from `root` (already read) to a leaf, routing with `cmp`; records
// the internal nodes passed in *path when one is given. Every node must carry
// the root's marks. The error of a node that cannot be read, or of a descent
// deeper than any tree this store grows.
Result<btNode> sbtDescendFrom(const HandleDb& handle, btNode root, ByteView key, btCmpFn cmp,
                              BTPath* path) {
  const uint16_t el = root.entryLen();
  const uint8_t marks = sbtMarks(root);
  const uint32_t rootPID = root.pageID();
  Result<btNode> n = std::move(root);
  for (size_t depth = 0; n.ok() && !n->isLeaf(); ++depth) {
    if (depth >= btMaxDepth) return btTooDeep(rootPID);
    if (n->count() == 0) return btBadNode(n->pageID(), "internal node is empty");
    const uint32_t ci = btChildIdx(*n, key, cmp);
    const uint32_t child = n->pid(ci);
    if (path != nullptr) path->push_back(btPathEntry{n->pageID(), ci, std::move(*n)});
    n = sbtLoad(handle, child, el, marks);
  }
  return n;
}

// The leaf from which the entries of `key` (past them when `after`) are met
// walking right: in a marked tree the leaf the smallest (largest) point of
// the key routes to, in an unmarked one the leftmost that may hold the key.
Result<btNode> sbtDescendToKey(const HandleDb& handle, btNode root, ByteView key,
                               bool after = false) {
  if (!sbtOrdered(root)) return sbtDescendFrom(handle, std::move(root), key, sbtCmpBefore, nullptr);
  Bytes point(key.begin(), key.end());
  point.resize(key.size() + sbtCodeSize, after ? 0xFF : 0);
  return sbtDescendFrom(handle, std::move(root), point, sbtCmp, nullptr);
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
  Result<btNode> n = sbtLoad(handle, next, el, sbtMarks(leaf));
  if (n.ok() && !n->isLeaf()) return btBadNode(next, "leaf chain names an internal node");
  return n;
}

// Calls visit(leaf, pos) for each entry whose key equals `key`, in leaf order
// from the first of the run, until visit returns true (then true is
// returned). The leaf is the caller's to change and save. False when the run
// ended; the error of a node on the way that could not be read.
template <typename Visit>
Result<bool> sbtVisitRun(const HandleDb& handle, btNode root, ByteView key, Visit visit) {
  const auto el = static_cast<uint16_t>(key.size() + sbtPKIDSize);
  Result<btNode> leaf = sbtDescendToKey(handle, std::move(root), key);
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

// The key of the parent entry right of the leaf at the end of `path`: the
// least key area of the leaves after it. None for the last leaf.
std::optional<ByteView> sbtBoundAfter(const BTPath& path) {
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (it->childIdx + 1 < it->node.count()) return it->node.key(it->childIdx + 1);
  }
  return std::nullopt;
}

// Moves `path` on to the leaf after the one it leads to, reading the nodes on
// the way down, and returns that leaf (with the path leading to it).
Result<btNode> sbtNextOnPath(const HandleDb& handle, BTPath& path, uint16_t el, uint8_t marks) {
  while (!path.empty() && path.back().childIdx + 1 >= path.back().node.count()) path.pop_back();
  if (path.empty()) return CorruptError("a secondary tree's bound names no leaf after it");
  uint32_t pid = path.back().node.pid(++path.back().childIdx);
  for (;;) {
    if (path.size() > btMaxDepth) return btTooDeep(path.front().nodePID);
    Result<btNode> n = sbtLoad(handle, pid, el, marks);
    if (!n.ok() || n->isLeaf()) return n;
    if (n->count() == 0) return btBadNode(pid, "internal node is empty");
    const uint32_t child = n->pid(0);
    path.push_back(btPathEntry{pid, 0, std::move(*n)});
    pid = child;
  }
}

// Where the entry (key + row id) is or would go in a marked tree: the leaf,
// the position and whether the entry is there; `path` leads to the leaf.
struct sbtSpot {
  btNode leaf;
  uint32_t pos = 0;
  bool found = false;
};
Result<sbtSpot> sbtSeekEntry(const HandleDb& handle, btNode root, ByteView entry, BTPath& path) {
  const auto el = static_cast<uint16_t>(entry.size());
  const uint8_t marks = sbtMarks(root);
  const ByteView key = entry.first(el - sbtPKIDSize);
  const Bytes point = sbtPoint(key, LoadBE64(entry, el - sbtPKIDSize));
  Result<btNode> leaf = sbtDescendFrom(handle, std::move(root), point, sbtCmp, &path);
  if (!leaf.ok()) return leaf.error();
  std::unordered_set<uint32_t> seen{leaf->pageID()};
  for (;;) {
    const uint32_t pos = sbtEntryLowerBound(*leaf, entry);
    if (pos < leaf->count()) {
      const bool found = std::memcmp(leaf->entry(pos).data(), entry.data(), el) == 0;
      return sbtSpot{std::move(*leaf), pos, found};
    }
    // Past the leaf's last entry. Leaves to the right hold points at or
    // above the bound between them, so the entry can only lie there when
    // that bound is the odd one of a split inside the entry's own key and
    // code.
    const std::optional<ByteView> bound = sbtBoundAfter(path);
    if (!bound || std::memcmp(bound->data(), point.data(), key.size()) != 0 ||
        LoadBE32(*bound, key.size()) != LoadBE32(point, key.size()) + 1) {
      return sbtSpot{std::move(*leaf), pos, false};
    }
    leaf = sbtNextOnPath(handle, path, el, marks);
    if (!leaf.ok()) return leaf.error();
    if (!seen.insert(leaf->pageID()).second) {
      return CorruptPage(leaf->pageID(), "secondary leaf reached twice walking a tree");
    }
  }
}

bool sameKey(const btSplitView& s, uint32_t i, uint32_t j) {
  return std::memcmp(s.entry(i).data(), s.entry(j).data(), s.el - sbtPKIDSize) == 0;
}

// The fill rule, and one of the secondary tree's own: a new entry that ends
// the run of its key in the leaf (rows of one value arriving in ascending
// row id) stays with its run and the entries after it move right, so the
// run's leaf fills as its rows keep coming instead of being halved.
uint32_t sbtSplitAt(const btSplitView& s) {
  const uint32_t count = s.n - 1;
  if (s.ip > 0 && sameKey(s, s.ip - 1, s.ip) && (s.ip == count || !sameKey(s, s.ip, s.ip + 1))) {
    return s.ip == count ? count : s.ip + 1;
  }
  return btFillSplitPoint(s);
}

// A boundary between entries mid - 1 and mid that a separator tells apart:
// keys or row-id codes differ.
bool exactAt(const btSplitView& s, uint32_t mid) {
  const size_t k = s.el - sbtPKIDSize;
  return !sameKey(s, mid - 1, mid) ||
         sbtRowCode(LoadBE64(s.entry(mid - 1), k)) != sbtRowCode(LoadBE64(s.entry(mid), k));
}

// The rule's point, or the nearest one whose separator is exact; only when
// every entry shares one key and code does the rule's point stand.
uint32_t sbtOrderedSplitAt(const btSplitView& s) {
  const uint32_t count = s.n - 1, want = sbtSplitAt(s);
  for (uint32_t d = 0; d < s.n; ++d) {
    if (want > d && exactAt(s, want - d)) return want - d;
    if (d > 0 && want + d <= count && exactAt(s, want + d)) return want + d;
  }
  return want;
}

Bytes sbtKeySeparator(const btSplitView& s, uint32_t mid) {
  return sbtSeparator(s.entry(mid - 1), s.entry(mid), false);
}
Bytes sbtOrderedSeparator(const btSplitView& s, uint32_t mid) {
  return sbtSeparator(s.entry(mid - 1), s.entry(mid), true);
}

btTreeKind sbtKind(uint16_t el, bool ordered) {
  return btTreeKind{el,
                    IndexTypeBTree,
                    ordered ? sbtRowIDOrder : uint8_t{0},
                    sbtCmp,
                    sbtLeftmostKey,
                    errSbtParentLoadFailed,
                    ordered ? sbtOrderedSplitAt : sbtSplitAt,
                    ordered ? sbtOrderedSeparator : sbtKeySeparator};
}

}  // namespace

Result<std::optional<sbtRun>> SBTNextRun(const HandleDb& handle, uint32_t rootPID, ByteView key,
                                         bool after) {
  const auto el = static_cast<uint16_t>(key.size() + sbtPKIDSize);
  Result<btNode> root = sbtLoad(handle, rootPID, el);
  if (!root.ok()) return root.error();
  Result<btNode> leaf = sbtDescendToKey(handle, std::move(*root), key, after);
  if (!leaf.ok()) return leaf.error();
  // A marked tree gives each run's row ids in order already.
  const bool sorted = sbtOrdered(*leaf);
  const auto finish = [&](std::optional<sbtRun>& run) {
    if (run && !sorted) std::sort(run->ids.begin(), run->ids.end());
  };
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
        finish(run);
        return run;
      }
      run->ids.push_back(sbtPKID(*leaf, pos));
    }
    if (leaf->nextPage() == 0) {
      finish(run);
      return run;
    }
    leaf = sbtNextLeaf(handle, *leaf, el, seen);
    if (!leaf.ok()) return leaf.error();
    pos = 0;
  }
}

Result<std::optional<sbtRun>> SBTPrevRun(const HandleDb& handle, uint32_t rootPID, ByteView key,
                                         bool before) {
  const auto el = static_cast<uint16_t>(key.size() + sbtPKIDSize);
  Result<btNode> root = sbtLoad(handle, rootPID, el);
  if (!root.ok()) return root.error();
  const uint8_t marks = sbtMarks(*root);
  const auto load = [&](uint32_t pid) { return sbtLoad(handle, pid, el, marks); };
  // Routing by the key alone reaches the last leaf that may hold a key not
  // above it (below it, routing as if equal were greater), in either order
  // of a key's entries: separators' key bytes are lower bounds.
  btBackWalk walk;
  Result<btNode> leaf = walk.descend(load, std::move(*root), key, before ? sbtCmpBefore : sbtCmp);
  for (;;) {
    if (!leaf.ok()) return leaf.error();
    // One past the last entry below the key (not above it).
    uint32_t pos = sbtLowerBound(*leaf, key);
    if (!before) {
      while (pos < leaf->count() && sbtCmp(sbtLeafKey(*leaf, pos), key) == 0) ++pos;
    }
    if (pos > 0) {
      // The run of that key, which may begin leaves further left, gathered
      // the way a forward step gathers it.
      const ByteView found = sbtLeafKey(*leaf, pos - 1);
      return SBTNextRun(handle, rootPID, Bytes(found.begin(), found.end()), /*after=*/false);
    }
    Result<std::optional<btNode>> prev = walk.prev(load);
    if (!prev.ok()) return prev.error();
    if (!*prev) return std::optional<sbtRun>();
    leaf = std::move(**prev);
  }
}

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
    btNode leaf = sbtNew(handle, /*isLeaf=*/true, el, sbtRowIDOrder);
    btInsEntry(leaf, entry, 0);
    if (Error err = sbtSave(handle, leaf); !err.ok()) return err;
    return leaf.pageID();
  }

  Result<btNode> root = sbtLoad(handle, rootPID, el);
  if (!root.ok()) return root.error();
  const bool ordered = sbtOrdered(*root);
  BTPath path;
  if (ordered) {
    Result<sbtSpot> spot = sbtSeekEntry(handle, std::move(*root), entry, path);
    if (!spot.ok()) return spot.error();
    if (spot->found) return rootPID;
    return btInsertInLeaf(handle, sbtKind(el, true), rootPID, path, spot->leaf, entry, spot->pos);
  }
  Result<btNode> leaf = sbtDescendFrom(handle, std::move(*root), key, sbtCmp, &path);
  if (!leaf.ok()) return leaf.error();
  const uint32_t ip = sbtLeafPos(*leaf, key);
  return btInsertInLeaf(handle, sbtKind(el, false), rootPID, path, *leaf, entry, ip);
}

Result<std::optional<uint64_t>> SBTSearch(uint32_t rootPID, ByteView key, const HandleDb& handle) {
  using Found = std::optional<uint64_t>;
  if (rootPID == 0 || !validEntryLen(key.size() + sbtPKIDSize)) return Found();
  const auto el = static_cast<uint16_t>(key.size() + sbtPKIDSize);
  Result<btNode> root = sbtLoad(handle, rootPID, el);
  if (!root.ok()) return root.error();
  if (!sbtOrdered(*root)) {
    const Result<btNode> leaf = sbtDescendFrom(handle, *root, key, sbtCmp, nullptr);
    if (!leaf.ok()) return leaf.error();
    if (const sbtFind f = sbtLeafFind(*leaf, key); f.found) return Found(sbtPKID(*leaf, f.pos));
    // Leaves hold keys in order along the chain: a leaf with a smaller key
    // than this one has nothing of it to its left. Otherwise the routed leaf
    // may have lost its part of a run that an earlier leaf still holds.
    if (sbtLowerBound(*leaf, key) > 0) return Found();
  }
  if (sbtOrdered(*root)) {
    // The smallest point of the key leads to the leaf of its first entry,
    // unless a split inside the key's run left that leaf without its part:
    // then the bound after it carries the key, and the run goes on past it.
    BTPath path;
    Bytes point(key.begin(), key.end());
    point.resize(key.size() + sbtCodeSize, 0);
    Result<btNode> leaf = sbtDescendFrom(handle, std::move(*root), point, sbtCmp, &path);
    if (!leaf.ok()) return leaf.error();
    const uint32_t pos = sbtLowerBound(*leaf, key);
    if (pos < leaf->count()) {
      if (sbtCmp(sbtLeafKey(*leaf, pos), key) != 0) return Found();
      return Found(sbtPKID(*leaf, pos));
    }
    const std::optional<ByteView> bound = sbtBoundAfter(path);
    if (!bound || sbtCmp(bound->first(key.size()), key) != 0) return Found();
    std::unordered_set<uint32_t> seen{leaf->pageID()};
    while (leaf->nextPage() != 0) {
      leaf = sbtNextLeaf(handle, *leaf, el, seen);
      if (!leaf.ok()) return leaf.error();
      if (leaf->count() == 0) continue;
      if (sbtCmp(sbtLeafKey(*leaf, 0), key) != 0) return Found();
      return Found(sbtPKID(*leaf, 0));
    }
    return Found();
  }
  Found id;
  const Result<bool> visited =
      sbtVisitRun(handle, std::move(*root), key, [&](btNode& l, uint32_t pos) {
        id = sbtPKID(l, pos);
        return true;
      });
  if (!visited.ok()) return visited.error();
  return id;
}

Result<bool> SBTHasEntry(uint32_t rootPID, ByteView key, uint64_t pkID, const HandleDb& handle) {
  if (rootPID == 0 || !validEntryLen(key.size() + sbtPKIDSize)) return false;
  const auto el = static_cast<uint16_t>(key.size() + sbtPKIDSize);
  Result<btNode> root = sbtLoad(handle, rootPID, el);
  if (!root.ok()) return root.error();
  if (sbtOrdered(*root)) {
    Bytes entry(key.begin(), key.end());
    entry.resize(el);
    StoreBE64(entry, key.size(), pkID);
    BTPath path;
    const Result<sbtSpot> spot = sbtSeekEntry(handle, std::move(*root), entry, path);
    if (!spot.ok()) return spot.error();
    return spot->found;
  }
  return sbtVisitRun(handle, std::move(*root), key,
                     [&](btNode& leaf, uint32_t pos) { return sbtPKID(leaf, pos) == pkID; });
}

Result<uint32_t> SBTDeleteWithPKID(uint32_t rootPID, ByteView key, uint64_t pkID,
                                   const HandleDb& handle) {
  if (rootPID == 0 || !validEntryLen(key.size() + sbtPKIDSize)) return ErrNotFound;
  const auto el = static_cast<uint16_t>(key.size() + sbtPKIDSize);
  Result<btNode> root = sbtLoad(handle, rootPID, el);
  if (!root.ok()) return root.error();
  if (sbtOrdered(*root)) {
    Bytes entry(key.begin(), key.end());
    entry.resize(el);
    StoreBE64(entry, key.size(), pkID);
    BTPath path;
    Result<sbtSpot> spot = sbtSeekEntry(handle, std::move(*root), entry, path);
    if (!spot.ok()) return spot.error();
    if (!spot->found) return ErrNotFound;
    btRmEntry(spot->leaf, spot->pos);
    if (Error err = sbtSave(handle, spot->leaf); !err.ok()) return err;
    return rootPID;
  }
  Error saved;
  const Result<bool> removed =
      sbtVisitRun(handle, std::move(*root), key, [&](btNode& leaf, uint32_t pos) {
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
