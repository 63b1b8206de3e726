// Test helpers for the primary B-tree: a whole-tree checker and builders of
// small hand-made trees, so that a test can start from an exact shape (a full
// leaf, leaves of given sizes) without thousands of inserts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/index/btree/bt_node.h"
#include "core/page/page.h"
#include "support/mem_pages.h"
#include "support/result_testing.h"

namespace harbor::core::testing {

inline Bytes Key(uint64_t k) { return EncodeBE64(k); }
inline uint64_t KeyValue(ByteView key) { return LoadBE64(key, 0); }

// The primary tree as the checker found it.
struct TreeShape {
  std::vector<std::pair<uint64_t, uint32_t>> entries;  // key -> data page, in leaf order
  std::vector<uint32_t> leaves;                        // leaf page numbers, left to right
  std::vector<uint32_t> leafSizes;
  int height = 0;    // 1 for a root leaf
  size_t nodes = 0;  // internal nodes and leaves
};

namespace detail {

struct Checker {
  const HandleDb& h;
  TreeShape shape;
  std::ostringstream err;
  int leafDepth = -1;
  std::vector<std::pair<uint32_t, uint32_t>> links;  // PrePage, NextPage of each leaf

  bool fail(const std::string& what) {
    err << what;
    return false;
  }

  // Every key of node pid lies in [lo, hi) (unset bound: open).
  bool node(uint32_t pid, std::optional<uint64_t> lo, std::optional<uint64_t> hi, int depth,
            bool onlyChild) {
    if (depth > 40) return fail("tree deeper than 40 levels");
    std::optional<btNode> n = testing::OrNone(btLoad(h, pid));
    if (!n) return fail("node " + std::to_string(pid) + " does not load");
    ++shape.nodes;
    if (n->image()[hdr::kIndexType] != IndexTypePrimary) {
      return fail("node " + std::to_string(pid) + " has the wrong index type");
    }
    const auto where = [&](uint32_t i) {
      return " (node " + std::to_string(pid) + " entry " + std::to_string(i) + ")";
    };
    // Routing never reads the keys before btFirstReadKey (an internal
    // node's entry 0 takes everything below entry 1), so a promotion may
    // leave them out of date: only the keys from there on are held to order.
    const uint32_t first = btFirstReadKey(*n);
    for (uint32_t i = first; i < n->count(); ++i) {
      const uint64_t k = KeyValue(n->key(i));
      if (i > first && KeyValue(n->key(i - 1)) >= k) return fail("keys not ascending" + where(i));
      if (lo && k < *lo) return fail("key below its lower bound" + where(i));
      if (hi && k >= *hi) return fail("key not below its upper bound" + where(i));
    }
    if (n->isLeaf()) {
      if (leafDepth < 0) leafDepth = depth;
      if (depth != leafDepth) return fail("leaves at different depths");
      if (n->count() == 0 && depth > 0 && !onlyChild) {
        return fail("empty leaf " + std::to_string(pid) + " beside siblings");
      }
      shape.leaves.push_back(pid);
      links.emplace_back(n->prePage(), n->nextPage());
      shape.leafSizes.push_back(n->count());
      for (uint32_t i = 0; i < n->count(); ++i) {
        shape.entries.emplace_back(KeyValue(n->key(i)), n->pid(i));
      }
      return true;
    }
    if (n->count() == 0) return fail("empty internal node " + std::to_string(pid));
    if (n->prePage() != 0 || n->nextPage() != 0) return fail("internal node with leaf links");
    for (uint32_t i = 0; i < n->count(); ++i) {
      const std::optional<uint64_t> clo = i == 0 ? lo : KeyValue(n->key(i));
      const std::optional<uint64_t> chi =
          i + 1 < n->count() ? std::optional<uint64_t>(KeyValue(n->key(i + 1))) : hi;
      if (!node(n->pid(i), clo, chi, depth + 1, n->count() == 1)) return false;
    }
    return true;
  }

  bool chain() {
    const auto& lv = shape.leaves;
    for (size_t i = 0; i < lv.size(); ++i) {
      const auto [pre, next] = links[i];
      const uint32_t wantPre = i == 0 ? 0 : lv[i - 1];
      const uint32_t wantNext = i + 1 == lv.size() ? 0 : lv[i + 1];
      if (pre != wantPre) {
        return fail("leaf " + std::to_string(lv[i]) + " PrePage " + std::to_string(pre) +
                    ", want " + std::to_string(wantPre));
      }
      if (next != wantNext) {
        return fail("leaf " + std::to_string(lv[i]) + " NextPage " + std::to_string(next) +
                    ", want " + std::to_string(wantNext));
      }
    }
    for (size_t i = 1; i < shape.entries.size(); ++i) {
      if (shape.entries[i - 1].first >= shape.entries[i].first) {
        return fail("keys not ascending across leaves");
      }
    }
    return true;
  }
};

}  // namespace detail

// Checks the whole tree below root: every node loads, keys ascend within and
// across leaves, every internal key but entry 0 is a lower bound of its
// subtree and every key lies below the next internal key, leaves are all at
// one depth and chained both ways in order, and an empty leaf is only ever a
// root or an only child.
inline ::testing::AssertionResult CheckPrimaryTree(const HandleDb& h, uint32_t root,
                                                   TreeShape* out = nullptr) {
  detail::Checker c{h, {}, {}, -1, {}};
  if (root != 0 && (!c.node(root, std::nullopt, std::nullopt, 0, false) || !c.chain())) {
    return ::testing::AssertionFailure() << c.err.str();
  }
  c.shape.height = c.leafDepth + 1;
  if (out != nullptr) *out = std::move(c.shape);
  return ::testing::AssertionSuccess();
}

// The data page the hand-made trees record for a key.
inline uint32_t FixtureDP(uint64_t key) { return 100000 + static_cast<uint32_t>(key); }

// A leaf holding the given keys (ascending), not yet linked or saved.
inline btNode MakeLeaf(const HandleDb& h, const std::vector<uint64_t>& keys) {
  btNode leaf = btNew(h, /*isLeaf=*/true, btPKEntryLen);
  for (uint64_t k : keys) {
    Bytes e = Key(k);
    e.resize(btPKEntryLen);
    StoreBE32(e, 8, FixtureDP(k));
    EXPECT_TRUE(btInsEntry(leaf, e, leaf.count()));
  }
  return leaf;
}

// A two-level tree: leaves of the given sizes under one root, keys step apart
// and ascending from `first`, chained both ways. Returns the root; the leaf
// page numbers go to *leaves.
inline uint32_t BuildTwoLevelTree(MemPages& mem, const std::vector<uint32_t>& sizes,
                                  std::vector<uint32_t>* leaves = nullptr, uint64_t first = 10,
                                  uint64_t step = 10) {
  const HandleDb h = mem.Handle();
  std::vector<btNode> nodes;
  uint64_t k = first;
  for (uint32_t size : sizes) {
    std::vector<uint64_t> keys;
    for (uint32_t i = 0; i < size; ++i, k += step) keys.push_back(k);
    nodes.push_back(MakeLeaf(h, keys));
    k += step;  // a gap between leaves
  }
  btNode root = btNew(h, /*isLeaf=*/false, btPKEntryLen);
  uint64_t lowest = first;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) nodes[i].setPrePage(nodes[i - 1].pageID());
    if (i + 1 < nodes.size()) nodes[i].setNextPage(nodes[i + 1].pageID());
    Bytes e = Key(nodes[i].count() > 0 ? KeyValue(nodes[i].key(0)) : lowest);
    e.resize(btPKEntryLen);
    StoreBE32(e, 8, nodes[i].pageID());
    EXPECT_TRUE(btInsEntry(root, e, root.count()));
    lowest += (sizes[i] + 1) * step;
    EXPECT_TRUE(btSave(h, nodes[i]).ok());
    if (leaves != nullptr) leaves->push_back(nodes[i].pageID());
  }
  EXPECT_TRUE(btSave(h, root).ok());
  return root.pageID();
}

// Sets BTreeFillFactor for one test and restores the default afterwards.
class FillFactorScope {
 public:
  explicit FillFactorScope(int factor) { BTreeFillFactor = factor; }
  ~FillFactorScope() { BTreeFillFactor = 100; }
  FillFactorScope(const FillFactorScope&) = delete;
  FillFactorScope& operator=(const FillFactorScope&) = delete;
};

}  // namespace harbor::core::testing
