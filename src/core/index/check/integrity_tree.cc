// The walk of a B-tree that the primary and the secondary walkers share: node
// shapes, depth, leaf links and the order of the keys the tree reads. What a
// kind's leaves hold is left to its walker.
#include <unordered_set>
#include <utility>

#include "core/index/check/index_check.h"

namespace harbor::core {

std::string RefusalReason(const Error& err, uint32_t pid) {
  const std::string& text = err.message();
  const std::string named = "page " + std::to_string(pid) + ": ";
  const size_t at = text.find(named);
  return at == std::string::npos ? text : text.substr(at + named.size());
}

namespace {

std::string P(uint32_t page) { return "page " + std::to_string(page); }

using Bound = std::optional<Bytes>;

Bytes copyOf(ByteView b) { return Bytes(b.begin(), b.end()); }

// The entries of one node a finding holds for: reported once, at the first,
// so that a damaged node gives a line, not a line per entry, and the cap on
// findings still leaves room for the rest of the file.
struct Tally {
  uint32_t first = 0, count = 0;
  void add(uint32_t i) {
    if (count++ == 0) first = i;
  }
};

struct Walk {
  IndexCheck& c;
  const TreeKind& kind;
  const std::function<void(const btNode&)>& visitLeaf;
  std::string nodes;                    // owner name of the tree's nodes
  std::unordered_set<uint32_t> walked;  // a node reached again is a loop
  int leafDepth = -1;                   // the first leaf's
  struct Links {
    uint32_t page, pre, next;
  };
  std::vector<Links> leaves;  // in key order
  Bound lastLeafKey;          // the last key of the last leaf walked that held one

  std::string at(uint32_t pid, uint32_t i) const {
    return c.owner + ": node " + std::to_string(pid) + " entry " + std::to_string(i);
  }

  void report(uint32_t pid, const Tally& t, const std::string& what) {
    if (t.count == 0) return;
    std::string text = at(pid, t.first) + ": " + what;
    if (t.count > 1) text += " (and " + std::to_string(t.count - 1) + " more entries of the node)";
    c.check.Problem(std::move(text));
  }

  ByteView keyOf(const btNode& n, uint32_t i) const {
    return n.isLeaf() ? kind.leafKey(n, i) : n.key(i);
  }
  // a before b, as the kind orders neighbours (of leaves when `leaves`).
  bool inOrder(ByteView a, ByteView b, bool leaves = false) const {
    const int o = kind.cmp(a, b);
    return o < 0 || (o == 0 && kind.repeats && !(leaves && kind.leavesStrict));
  }

  // False when the walk must not go into node `pid`: it was entered before
  // (a loop), lies deeper than any tree grows, or cannot be claimed.
  bool enter(uint32_t pid, size_t depth) {
    if (depth >= btMaxDepth) {
      c.check.Problem(c.owner + ": the tree is deeper than " + std::to_string(btMaxDepth) +
                      " levels at " + P(pid));
      return false;
    }
    if (!walked.insert(pid).second) {
      c.check.Problem(c.owner + ": " + P(pid) + " is reached twice in the tree");
      return false;
    }
    return c.check.Claim(pid, nodes);
  }

  // The keys of `n` the tree reads, within the node and against [lo, hi],
  // the bounds the keys of the nodes above set.
  void checkKeys(const btNode& n, const Bound& lo, const Bound& hi) {
    Tally disorder, below, above;
    const uint32_t from = btFirstReadKey(n);
    for (uint32_t i = from; i < n.count(); ++i) {
      const ByteView k = keyOf(n, i);
      if (i > from && !inOrder(keyOf(n, i - 1), k, n.isLeaf())) disorder.add(i);
      if (lo && kind.cmp(k, *lo) < 0) below.add(i);
      if (hi && !inOrder(k, *hi)) above.add(i);
    }
    const uint32_t pid = n.pageID();
    report(pid, disorder, "keys out of order");
    report(pid, below, "key below its parent's");
    report(pid, above,
           kind.repeats ? "key above the next key of its parent"
                        : "key not below the next key of its parent");
  }

  void leaf(const btNode& n, size_t depth) {
    if (leafDepth < 0) leafDepth = static_cast<int>(depth);
    if (static_cast<int>(depth) != leafDepth) {
      c.check.Problem(c.owner + ": leaf " + std::to_string(n.pageID()) + " lies at depth " +
                      std::to_string(depth) + ", others at " + std::to_string(leafDepth));
    }
    leaves.push_back({n.pageID(), n.prePage(), n.nextPage()});
    if (n.count() > 0) {
      if (lastLeafKey && !inOrder(*lastLeafKey, keyOf(n, 0), true)) {
        c.check.Problem(at(n.pageID(), 0) + ": keys out of order with the leaf before");
      }
      lastLeafKey = copyOf(keyOf(n, n.count() - 1));
    }
    visitLeaf(n);
  }

  void node(uint32_t pid, const Bound& lo, const Bound& hi, size_t depth) {
    if (!enter(pid, depth)) return;
    const Result<btNode> n = kind.load(pid);
    if (!n.ok()) {
      c.check.Problem(c.owner + ": " + P(pid) + " " + kind.refused + " (" +
                      RefusalReason(n.error(), pid) + ")");
      return;
    }
    if (const uint8_t type = n->image()[hdr::kIndexType]; type != kind.indexType) {
      c.check.Problem(c.owner + ": node " + std::to_string(pid) + " carries index type " +
                      std::to_string(type) + ", not " + std::to_string(kind.indexType));
    }
    checkKeys(*n, lo, hi);
    if (n->isLeaf()) return leaf(*n, depth);
    if (n->count() == 0) {
      c.check.Problem(c.owner + ": internal node " + std::to_string(pid) + " is empty");
    }
    if (n->prePage() != 0 || n->nextPage() != 0) {
      c.check.Problem(c.owner + ": internal node " + std::to_string(pid) + " has leaf links");
    }
    // The entries before btFirstReadKey route everything below the first key
    // routing reads: they take the node's own lower bound.
    const uint32_t from = btFirstReadKey(*n);
    for (uint32_t i = 0; i < n->count(); ++i) {
      const Bound clo = i < from ? lo : Bound(copyOf(n->key(i)));
      const Bound chi = i + 1 < n->count() ? Bound(copyOf(n->key(i + 1))) : hi;
      node(n->pid(i), clo, chi, depth + 1);
    }
  }

  void checkLinks() const {
    for (size_t i = 0; i < leaves.size(); ++i) {
      const uint32_t wantPre = i == 0 ? 0 : leaves[i - 1].page;
      const uint32_t wantNext = i + 1 == leaves.size() ? 0 : leaves[i + 1].page;
      if (leaves[i].pre != wantPre || leaves[i].next != wantNext) {
        c.check.Problem(c.owner + ": leaf " + std::to_string(leaves[i].page) + " links to " +
                        std::to_string(leaves[i].pre) + " and " + std::to_string(leaves[i].next) +
                        ", its neighbours are " + std::to_string(wantPre) + " and " +
                        std::to_string(wantNext));
      }
    }
  }
};

}  // namespace

void WalkTree(IndexCheck& c, uint32_t root, const TreeKind& kind,
              const std::function<void(const btNode& leaf)>& visitLeaf) {
  Walk walk{c, kind, visitLeaf, c.owner + " tree node", {}, -1, {}, std::nullopt};
  walk.node(root, std::nullopt, std::nullopt, 0);
  walk.checkLinks();
}

}  // namespace harbor::core
