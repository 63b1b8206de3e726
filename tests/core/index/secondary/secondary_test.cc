#include "core/index/secondary/secondary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/index/btree/bt_back_walk.h"
#include "core/index/btree/tree_testing.h"
#include "core/index/secondary/btree_handler.h"
#include "core/util/errors.h"
#include "support/mem_pages.h"
#include "support/result_testing.h"
#include "support/seed.h"

namespace harbor::core {
namespace {

using testing::FillFactorScope;
using testing::Key;
using testing::MemPages;

constexpr KeyField k8{17, 8};  // an 8-byte key field somewhere in the row

Bytes Entry(ByteView key, uint64_t id) {
  Bytes e(key.begin(), key.end());
  e.resize(key.size() + 8);
  StoreBE64(e, key.size(), id);
  return e;
}

// A key of `width` bytes whose last 8 bytes hold v big-endian.
Bytes WideKey(uint64_t v, size_t width) {
  Bytes k(width, 0x5A);
  StoreBE64(k, width - 8, v);
  return k;
}

// The secondary tree as the checker found it.
struct SbtShape {
  std::vector<std::pair<Bytes, uint64_t>> entries;  // in leaf order
  std::vector<uint32_t> leafSizes;
  int height = 0;

  // Mean leaf fill: the bytes the entries take of the bytes leaves offer.
  double fill(uint16_t el) const {
    return double(entries.size()) * el / (double(leafSizes.size()) * (kPageSize - IndexHeadSize));
  }
};

// Makes the tree at `root` (a single leaf) look as builds before the row-id
// order left it: no node marks. Inserts then grow it the old way.
void ClearMarks(MemPages& mem, uint32_t root) { mem.Page(root)[hdr::kNodeMarks] = 0; }

// Checks the whole tree below root: every node loads as a secondary node,
// keys never decrease within and across leaves, every internal key but entry
// 0 is a lower bound of its subtree and no key of a subtree passes the next
// internal key, leaves are at one depth and chained both ways in order.
::testing::AssertionResult CheckSbt(const HandleDb& h, uint32_t root, uint16_t el,
                                    SbtShape* out = nullptr) {
  SbtShape shape;
  std::ostringstream err;
  std::vector<uint32_t> leaves;
  std::vector<std::pair<uint32_t, uint32_t>> links;
  int leafDepth = -1;
  bool ordered = false;
  const size_t k = el - 8u;
  const auto fail = [&](const std::string& what) {
    err << what;
    return false;
  };
  std::function<bool(uint32_t, const Bytes*, const Bytes*, int)> node = [&](uint32_t pid,
                                                                            const Bytes* lo,
                                                                            const Bytes* hi,
                                                                            int depth) {
    if (depth > 40) return fail("too deep");
    std::optional<btNode> n = testing::OrNone(sbtLoad(h, pid, el));
    if (!n) return fail("node " + std::to_string(pid) + " does not load");
    if (depth == 0) ordered = sbtOrdered(*n);
    if (sbtOrdered(*n) != ordered) return fail("node marks differ in " + std::to_string(pid));
    for (uint32_t i = 0; i < n->count(); ++i) {
      const Bytes key(n->entry(i).begin(), n->entry(i).begin() + k);
      if (!ordered && !n->isLeaf() && sbtCmp(n->key(i).subspan(k), Bytes(4, 0)) != 0) {
        return fail("internal key area not zero-padded");
      }
      // Entry 0 of an internal node routes every key below entry 1, so
      // its own key says nothing and may even lie above entry 1's.
      const uint32_t firstOrdered = n->isLeaf() ? 1 : 2;
      if (i >= firstOrdered &&
          btCmp(Bytes(n->entry(i - 1).begin(), n->entry(i - 1).begin() + k), key) > 0) {
        return fail("keys descend in node " + std::to_string(pid));
      }
      if ((n->isLeaf() || i > 0) && lo && btCmp(key, *lo) < 0) {
        return fail("key below its bound in node " + std::to_string(pid));
      }
      if (hi && btCmp(key, *hi) > 0) return fail("key past its bound in " + std::to_string(pid));
    }
    if (n->isLeaf()) {
      if (leafDepth < 0) leafDepth = depth;
      if (leafDepth != depth) return fail("leaves at different depths");
      leaves.push_back(pid);
      links.emplace_back(n->prePage(), n->nextPage());
      shape.leafSizes.push_back(n->count());
      for (uint32_t i = 0; i < n->count(); ++i) {
        shape.entries.emplace_back(Bytes(sbtLeafKey(*n, i).begin(), sbtLeafKey(*n, i).end()),
                                   sbtPKID(*n, i));
      }
      return true;
    }
    if (n->count() == 0) return fail("empty internal node");
    for (uint32_t i = 0; i < n->count(); ++i) {
      const Bytes childLo(n->entry(i).begin(), n->entry(i).begin() + k);
      Bytes childHi;
      if (i + 1 < n->count()) childHi.assign(n->entry(i + 1).begin(), n->entry(i + 1).begin() + k);
      if (!node(n->pid(i), i == 0 ? lo : &childLo, i + 1 < n->count() ? &childHi : hi, depth + 1)) {
        return false;
      }
    }
    return true;
  };
  if (root != 0 && !node(root, nullptr, nullptr, 0))
    return ::testing::AssertionFailure() << err.str();
  for (size_t i = 0; i < leaves.size(); ++i) {
    const uint32_t pre = i == 0 ? 0 : leaves[i - 1];
    const uint32_t next = i + 1 == leaves.size() ? 0 : leaves[i + 1];
    if (links[i] != std::make_pair(pre, next)) {
      return ::testing::AssertionFailure() << "leaf " << leaves[i] << " badly chained";
    }
  }
  for (size_t i = 1; i < shape.entries.size(); ++i) {
    const auto& [prevKey, prevID] = shape.entries[i - 1];
    const auto& [key, id] = shape.entries[i];
    const int c = btCmp(prevKey, key);
    if (c > 0 || (ordered && c == 0 && prevID >= id)) {
      return ::testing::AssertionFailure() << "entries descend across leaves at " << i;
    }
  }
  // In a marked tree every entry is found where the exact descent leads.
  for (size_t i = 0; ordered && i < shape.entries.size(); ++i) {
    const auto& [key, id] = shape.entries[i];
    if (testing::OrNone(SBTHasEntry(root, key, id, h)) != true) {
      return ::testing::AssertionFailure() << "entry " << i << " (row " << id << ") not reached";
    }
  }
  shape.height = leafDepth + 1;
  if (out != nullptr) *out = std::move(shape);
  return ::testing::AssertionSuccess();
}

class SecondaryTreeTest : public ::testing::Test {
 protected:
  void Insert(uint64_t key, uint64_t id) {
    Result<uint32_t> r = handler_.Insert(h_, root_, Key(key), id, {}, k8);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(root_, *r);
  }
  std::optional<uint64_t> Find(uint64_t key) const {
    std::optional<Bytes> r = testing::OrNone(handler_.Search(h_, root_, Key(key), k8));
    if (!r) return std::nullopt;
    EXPECT_EQ(8u, r->size());
    return LoadBE64(*r, 0);
  }
  SbtShape Shape() {
    SbtShape s;
    EXPECT_TRUE(CheckSbt(h_, root_, 16, &s));
    return s;
  }

  MemPages mem_;
  HandleDb h_ = mem_.Handle();
  BTreeHandler handler_;
  uint32_t root_ = 0;
};

TEST_F(SecondaryTreeTest, FirstInsertCreatesAMarkedLeafRootOfKindFiveWithKeyPlusRowIDEntries) {
  Insert(42, 7);
  ASSERT_NE(0u, root_);
  const IndexHead head = IndexHead::Read(mem_.Page(root_));
  EXPECT_EQ(IndexDataIndex, head.Hdr.Type);
  EXPECT_EQ(IndexTypeBTree, head.IndexType);
  EXPECT_EQ(16, head.EntryLen);
  EXPECT_EQ(1, head.IsLeaf);
  EXPECT_EQ(48u, head.Hdr.UseSize);
  EXPECT_EQ(sbtRowIDOrder, mem_.Page(root_)[hdr::kNodeMarks]);
  EXPECT_EQ(Entry(Key(42), 7), Bytes(mem_.Page(root_).begin() + 32, mem_.Page(root_).begin() + 48));
  EXPECT_EQ(7u, Find(42));
  EXPECT_FALSE(Find(41));
}

// Entries of one key ascend by row id whatever order they came in; a lookup
// by the key gives the smallest, so a delete by the key takes them in
// row-id order. An unmarked tree keeps them as they came.
TEST_F(SecondaryTreeTest, DuplicatesAscendByRowIDInAMarkedTreeAndComeInOrderInAnUnmarkedOne) {
  struct Case {
    bool marked;
    std::vector<uint64_t> leafIDs;
  } cases[] = {{true, {1, 3, 7, 9, 2}}, {false, {1, 7, 3, 9, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marked ? "marked" : "unmarked");
    root_ = 0;
    Insert(4, 1);
    if (!c.marked) ClearMarks(mem_, root_);
    for (uint64_t id : {7, 3, 9}) Insert(5, id);
    Insert(6, 2);
    std::vector<uint64_t> ids;
    for (const auto& [k, id] : Shape().entries) ids.push_back(id);
    EXPECT_EQ(c.leafIDs, ids);

    // Whichever entry of the key a search meets, Delete removes that same one.
    std::vector<uint64_t> deleted;
    for (int i = 0; i < 3; ++i) {
      const std::optional<uint64_t> id = Find(5);
      ASSERT_TRUE(id.has_value());
      ASSERT_TRUE(handler_.Delete(h_, root_, Key(5), k8).ok());
      deleted.push_back(*id);
      EXPECT_FALSE(testing::OrNone(SBTHasEntry(root_, Key(5), *id, h_)).value_or(true));
    }
    std::vector<uint64_t> sorted = deleted;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((std::vector<uint64_t>{3, 7, 9}), sorted);
    if (c.marked) {
      EXPECT_EQ((std::vector<uint64_t>{3, 7, 9}), deleted);
    }
    EXPECT_EQ(ErrNotFound, handler_.Delete(h_, root_, Key(5), k8));
    EXPECT_FALSE(Find(5));
    EXPECT_EQ(1u, Find(4));
    EXPECT_EQ(2u, Find(6));
  }
}

TEST_F(SecondaryTreeTest, ALeafOf1022EntriesSplitsOnThe1023rdIntoHalvesUnderANewRoot) {
  for (uint64_t k = 1; k <= 1022; ++k) Insert(k * 10, k);
  EXPECT_EQ(1, Shape().height);
  Insert(5, 9999);
  const SbtShape s = Shape();
  EXPECT_EQ(2, s.height);
  EXPECT_EQ((std::vector<uint32_t>{511, 512}), s.leafSizes);
  const btNode rootNode = *sbtLoad(h_, root_, 16);
  ASSERT_EQ(2u, rootNode.count());
  Bytes want0 = Key(5), want1 = Key(5110);
  want0.resize(12);
  want1.resize(12);
  EXPECT_EQ(want0, Bytes(rootNode.key(0).begin(), rootNode.key(0).end()));
  EXPECT_EQ(want1, Bytes(rootNode.key(1).begin(), rootNode.key(1).end()));
  for (uint64_t k = 1; k <= 1022; ++k) ASSERT_EQ(k, Find(k * 10));
}

// An unmarked tree (as older files hold them): one key's entries spread over
// leaves and the key-only routing leads to the last leaf that starts with
// the key, so its operations walk the run from the first leaf that may hold
// it.
class SecondaryRunAcrossLeaves : public SecondaryTreeTest {
 protected:
  void SetUp() override {
    Insert(5, 1);
    ClearMarks(mem_, root_);
    for (uint64_t id = 2; id <= 1023; ++id) Insert(5, id);
    ASSERT_EQ((std::vector<uint32_t>{1022, 1}), Shape().leafSizes);
  }
};

TEST_F(SecondaryRunAcrossLeaves, ExactDeleteFindsItsEntryInAnEarlierLeaf) {
  // Row 1's entry sits first in the left leaf, before the leaf routed to.
  ASSERT_TRUE(handler_.DeleteEntry(h_, root_, Key(5), 1, k8).ok());
  EXPECT_EQ(ErrNotFound, handler_.DeleteEntry(h_, root_, Key(5), 1, k8));
  ASSERT_TRUE(handler_.DeleteEntry(h_, root_, Key(5), 1023, k8).ok());
  EXPECT_EQ(ErrNotFound, handler_.DeleteEntry(h_, root_, Key(5), 2000, k8));
  EXPECT_EQ(1021u, Shape().entries.size());
}

TEST_F(SecondaryRunAcrossLeaves, SearchStillFindsTheKeyWhenTheRoutedLeafLostItsPart) {
  for (uint64_t id = 512; id <= 1023; ++id) {
    ASSERT_TRUE(handler_.DeleteEntry(h_, root_, Key(5), id, k8).ok());
  }
  EXPECT_EQ((std::vector<uint32_t>{511, 0}), Shape().leafSizes) << "an emptied leaf stays";
  const std::optional<uint64_t> id = Find(5);
  ASSERT_TRUE(id.has_value());
  EXPECT_LE(*id, 511u);
  // Delete through the key takes what Search found, from the earlier leaf.
  ASSERT_TRUE(handler_.Delete(h_, root_, Key(5), k8).ok());
  EXPECT_EQ(510u, Shape().entries.size());
  // An insert routed to the emptied leaf fills it again.
  Insert(5, 4000);
  EXPECT_EQ((std::vector<uint32_t>{510, 1}), Shape().leafSizes);
}

TEST_F(SecondaryTreeTest, UpdateMovesTheKeyToTheGivenRowID) {
  Insert(8, 1);
  ASSERT_TRUE(handler_.Update(h_, root_, Key(8), {}, 77, k8).ok());
  EXPECT_EQ(77u, Find(8));
  EXPECT_EQ(1u, Shape().entries.size());
  EXPECT_EQ(ErrNotFound, handler_.Update(h_, root_, Key(9), {}, 5, k8));
  EXPECT_EQ(1u, Shape().entries.size());
}

TEST_F(SecondaryTreeTest, KeysOfAnotherWidthThanTheFieldAreRefusedOrFindNothing) {
  Insert(8, 1);
  const Bytes shortKey(4, 0);
  uint32_t before = root_;
  EXPECT_FALSE(handler_.Insert(h_, root_, shortKey, 2, {}, k8).ok());
  EXPECT_EQ(before, root_);
  EXPECT_FALSE(testing::OrNone(handler_.Search(h_, root_, Bytes(9, 0), k8)));
  EXPECT_EQ(ErrNotFound, handler_.Delete(h_, root_, shortKey, k8));
  EXPECT_FALSE(handler_.Insert(h_, root_, {}, 2, {}, KeyField{9, 0}).ok());
  EXPECT_EQ(1u, Shape().entries.size());
}

TEST_F(SecondaryTreeTest, KeysCompareOverTheShorterLengthOnly) {
  struct Case {
    Bytes a, b;
    int want;
  } cases[] = {{{1, 2}, {1, 2, 0, 0}, 0}, {{1, 2}, {1, 3}, -1}, {{0x80}, {0x7F, 0xFF}, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, sbtCmp(c.a, c.b));
    EXPECT_EQ(-c.want, sbtCmp(c.b, c.a));
  }
}

// Wide keys make small nodes, so a few hundred inserts split internal nodes
// at several levels.
TEST(SecondaryTree, InternalSplitsKeepEveryEntryReachable) {
  FillFactorScope scope(50);
  MemPages mem;
  const HandleDb h = mem.Handle();
  constexpr size_t kWidth = 256;
  constexpr uint16_t el = kWidth + 8;
  uint32_t root = 0;
  std::mt19937_64 rng(11);
  std::vector<uint64_t> values;
  for (uint64_t id = 1; id <= 3000; ++id) {
    values.push_back(rng() % 100000);
    Result<uint32_t> r = SBTInsert(root, Entry(WideKey(values.back(), kWidth), id), h);
    ASSERT_TRUE(r.ok()) << r.error().message();
    root = *r;
  }
  SbtShape s;
  ASSERT_TRUE(CheckSbt(h, root, el, &s));
  // Three levels whose root names more than two nodes: internal nodes below
  // the root have split and promoted into it.
  EXPECT_GE(s.height, 3);
  EXPECT_GT(sbtLoad(h, root, el)->count(), 2u);
  EXPECT_EQ(3000u, s.entries.size());
  for (uint64_t id = 1; id <= 3000; ++id) {
    ASSERT_TRUE(testing::OrNone(SBTSearch(root, WideKey(values[id - 1], kWidth), h)).has_value())
        << id;
  }
}

// How entries arrive in the randomised test: the n-th entry's key value and
// row id.
struct Arrival {
  const char* name;
  bool marked;  // false: an unmarked tree, grown the old way
  std::pair<uint64_t, uint64_t> (*next)(std::mt19937_64& rng, uint64_t n);
};
void PrintTo(const Arrival& a, std::ostream* os) { *os << a.name; }
constexpr uint64_t kHigh = uint64_t{1} << 62;  // row ids whose codes collide
const Arrival kArrivals[] = {
    {"FewKeysAscendingRowIDs", true,
     [](std::mt19937_64& r, uint64_t n) { return std::make_pair(r() % 40, n + 1); }},
    {"FewKeysRandomRowIDs", true,
     [](std::mt19937_64& r, uint64_t) {
       return std::make_pair(r() % 5, r() % (uint64_t{1} << 40));
     }},
    {"AscendingKeys", true, [](std::mt19937_64&, uint64_t n) { return std::make_pair(n, n + 1); }},
    {"DescendingKeys", true,
     [](std::mt19937_64&, uint64_t n) { return std::make_pair(1000000 - n, n + 1); }},
    {"RandomKeys", true,
     [](std::mt19937_64& r, uint64_t n) { return std::make_pair(r() % 1000000, n + 1); }},
    {"OneKeyDescendingRowIDs", true,
     [](std::mt19937_64&, uint64_t n) { return std::make_pair(uint64_t{3}, 1000000 - n); }},
    // Row ids past 2^30 whose codes are all one: splits inside the key
    // cannot be told apart by the code, and the operations walk on.
    {"TwoKeysRowIDsOfOneCode", true,
     [](std::mt19937_64& r, uint64_t) {
       return std::make_pair(r() % 2, kHigh + r() % (uint64_t{1} << 30));
     }},
    {"TwoKeysAscendingRowIDsOfOneCode", true,
     [](std::mt19937_64& r, uint64_t n) { return std::make_pair(r() % 2, kHigh + n); }},
    {"UnmarkedFewKeys", false,
     [](std::mt19937_64& r, uint64_t) {
       return std::make_pair(r() % 40, r() % (uint64_t{1} << 40));
     }},
};

class SecondaryTreeRandom : public ::testing::TestWithParam<Arrival> {};

// Random inserts and exact deletes against a model, entries arriving in each
// way above; fill factor 50 and 32-byte keys keep nodes small so that runs
// of one key cross leaves and leaves empty out. After each batch the tree
// must hold what the model holds, reach every entry, give the smallest row
// id of a key (marked trees) and each key's row ids in order.
TEST_P(SecondaryTreeRandom, InsertsAndExactDeletesMatchAModel) {
  const uint64_t seed = testing::SeedFromEnv(12);
  SCOPED_TRACE("HARBOR_SEED=" + std::to_string(seed));
  const Arrival& arrival = GetParam();
  FillFactorScope scope(50);
  MemPages mem;
  const HandleDb h = mem.Handle();
  constexpr size_t kWidth = 32;
  std::mt19937_64 rng(seed);
  std::map<uint64_t, std::set<uint64_t>> model;  // key value -> row ids
  std::map<uint64_t, uint64_t> keyOf;            // row id -> key value
  uint32_t root = 0;
  uint64_t serial = 0;
  for (int batch = 0; batch < 12; ++batch) {
    const bool grow = batch % 3 != 2;
    for (int op = 0; op < 800; ++op) {
      if (grow || keyOf.empty()) {
        const auto [v, id] = arrival.next(rng, serial++);
        if (keyOf.count(id) != 0) continue;  // row ids are unique
        Result<uint32_t> r = SBTInsert(root, Entry(WideKey(v, kWidth), id), h);
        ASSERT_TRUE(r.ok()) << r.error().message();
        if (root == 0 && !arrival.marked) ClearMarks(mem, *r);
        root = *r;
        model[v].insert(id);
        keyOf[id] = v;
      } else {
        auto it = keyOf.begin();
        std::advance(it, rng() % keyOf.size());
        const auto [id, v] = *it;
        ASSERT_TRUE(SBTDeleteWithPKID(root, WideKey(v, kWidth), id, h).ok()) << id;
        ASSERT_EQ(ErrNotFound, SBTDeleteWithPKID(root, WideKey(v, kWidth), id, h).error());
        model[v].erase(id);
        if (model[v].empty()) model.erase(v);
        keyOf.erase(it);
      }
    }
    SCOPED_TRACE("batch " + std::to_string(batch));
    SbtShape s;
    ASSERT_TRUE(CheckSbt(h, root, kWidth + 8, &s));
    ASSERT_EQ(arrival.marked, sbtOrdered(*sbtLoad(h, root, kWidth + 8)));
    std::multiset<std::pair<uint64_t, uint64_t>> got, want;
    for (const auto& [k, id] : s.entries) got.emplace(LoadBE64(k, kWidth - 8), id);
    for (const auto& [v, ids] : model) {
      for (uint64_t id : ids) want.emplace(v, id);
    }
    ASSERT_EQ(want, got);
    // Keys present (a sample of them) and absent ones.
    std::vector<uint64_t> probes;
    for (auto it = model.begin(); it != model.end() && probes.size() < 60; ++it) {
      probes.push_back(it->first);
      probes.push_back(it->first + 1);
      std::advance(it, std::min<size_t>(model.size() / 30, std::distance(it, model.end()) - 1));
    }
    for (uint64_t v : probes) {
      const Bytes key = WideKey(v, kWidth);
      const std::optional<uint64_t> id = testing::OrNone(SBTSearch(root, key, h));
      const auto m = model.find(v);
      if (m == model.end()) {
        ASSERT_FALSE(id.has_value()) << "key " << v;
        continue;
      }
      ASSERT_TRUE(id && m->second.count(*id) == 1) << "key " << v;
      if (arrival.marked) {
        ASSERT_EQ(*m->second.begin(), *id) << "key " << v;
      }
      const std::optional<sbtRun> run = *SBTNextRun(h, root, key, /*after=*/false);
      ASSERT_TRUE(run && run->key == key) << "key " << v;
      ASSERT_EQ(std::vector<uint64_t>(m->second.begin(), m->second.end()), run->ids);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryArrival, SecondaryTreeRandom, ::testing::ValuesIn(kArrivals),
                         [](const ::testing::TestParamInfo<Arrival>& info) {
                           return std::string(info.param.name);
                         });

// The code of a row id keeps the order of ids and tells every two ids below
// 2^30 apart; a separator holds the right side's key, and the code of its
// first row id only where the two sides share the key (odd when they share
// the code too).
TEST(SecondaryTree, SeparatorsCarryTheRowIDCodeOnlyInsideARun) {
  const std::vector<uint64_t> ids = {0,
                                     1,
                                     2,
                                     (1u << 30) - 1,
                                     1u << 30,
                                     (1u << 30) + 64,
                                     (1u << 31) - 1,
                                     1u << 31,
                                     kHigh,
                                     kHigh + (uint64_t{1} << 39),
                                     ~uint64_t{0}};
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_LT(sbtRowCode(ids[i - 1]), sbtRowCode(ids[i])) << ids[i];
  }
  EXPECT_EQ(sbtRowCode(kHigh), sbtRowCode(kHigh + 1000)) << "a code is exact only below 2^30";
  EXPECT_LT(sbtRowCode(~uint64_t{0}), 1u << 31);
  struct Case {
    uint64_t leftKey, leftID, rightKey, rightID;
    uint32_t code;
  } cases[] = {
      {4, 9, 5, 2, 0},                                      // keys differ: the key alone
      {5, 2, 5, 9, 18},                                     // in a run: twice 9's code
      {5, kHigh, 5, kHigh + 1, 2 * sbtRowCode(kHigh) + 1},  // one code: odd
  };
  for (const Case& c : cases) {
    const Bytes sep =
        sbtSeparator(Entry(Key(c.leftKey), c.leftID), Entry(Key(c.rightKey), c.rightID), true);
    ASSERT_EQ(12u, sep.size());
    EXPECT_EQ(Key(c.rightKey), Bytes(sep.begin(), sep.begin() + 8));
    EXPECT_EQ(c.code, LoadBE32(sep, 8)) << c.rightID;
    const Bytes old =
        sbtSeparator(Entry(Key(c.leftKey), c.leftID), Entry(Key(c.rightKey), c.rightID), false);
    EXPECT_EQ(0u, LoadBE32(old, 8)) << "unmarked trees keep zeros";
  }
}

// The key bytes of a marked tree's separators still bound the keys below
// them: with every node's marks cleared, the operations of an unmarked tree
// (routing by the key alone, as older builds do) reach every entry.
TEST(SecondaryTree, AReaderRoutingByTheKeyAloneFindsEveryEntryOfAMarkedTree) {
  FillFactorScope scope(50);
  MemPages mem;
  const HandleDb h = mem.Handle();
  constexpr size_t kWidth = 32;
  std::mt19937_64 rng(8);
  std::map<uint64_t, std::set<uint64_t>> model;
  uint32_t root = 0;
  for (int i = 0; i < 6000; ++i) {
    const uint64_t v = rng() % 6;
    const uint64_t id = i % 3 == 0 ? kHigh + rng() % 5000 : rng() % 100000;
    if (!model[v].insert(id).second) continue;
    root = *SBTInsert(root, Entry(WideKey(v, kWidth), id), h);
  }
  SbtShape s;
  ASSERT_TRUE(CheckSbt(h, root, kWidth + 8, &s));
  ASSERT_GE(s.height, 2);
  for (uint32_t pid = 2; pid < mem.next_page(); ++pid) {
    if (mem.Has(pid)) mem.Page(pid)[hdr::kNodeMarks] = 0;
  }
  for (const auto& [k, id] : s.entries) {
    ASSERT_EQ(true, testing::OrNone(SBTHasEntry(root, k, id, h))) << id;
  }
  for (const auto& [v, ids] : model) {
    const std::optional<sbtRun> run = *SBTNextRun(h, root, WideKey(v, kWidth), false);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(std::vector<uint64_t>(ids.begin(), ids.end()), run->ids) << v;
  }
}

// A delete or lookup of one (key, row id) reads the path down to its leaf and
// nothing else, however many rows share the key; an unmarked tree walks the
// run instead.
TEST(SecondaryTree, ExactOperationsReadOneDescentWhateverTheDuplicates) {
  MemPages mem;
  const HandleDb h = mem.Handle();
  std::vector<uint64_t> ids(20000);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
  std::mt19937_64 rng(3);
  std::shuffle(ids.begin(), ids.end(), rng);
  uint32_t root = 0;
  for (uint64_t id : ids) root = *SBTInsert(root, Entry(Key(id % 2), id), h);
  SbtShape s;
  ASSERT_TRUE(CheckSbt(h, root, 16, &s));
  ASSERT_GE(s.height, 2);
  for (uint64_t id = 1; id <= 20000; id += 997) {
    int reads = mem.reads();
    EXPECT_EQ(true, testing::OrNone(SBTHasEntry(root, Key(id % 2), id, h)));
    EXPECT_EQ(s.height, mem.reads() - reads) << id;
    reads = mem.reads();
    ASSERT_TRUE(SBTDeleteWithPKID(root, Key(id % 2), id, h).ok()) << id;
    EXPECT_EQ(s.height, mem.reads() - reads) << id;
    reads = mem.reads();
    EXPECT_EQ(ErrNotFound, SBTDeleteWithPKID(root, Key(id % 2), id, h).error());
    EXPECT_EQ(s.height, mem.reads() - reads) << id;
  }
}

// Mean leaf fill after loading entries in one order; the count comes from
// HARBOR_FILL_ENTRIES (30000 by default).
TEST(SecondaryTreeFill, InOrderLoadsFillLeavesAndRandomLoadsLeaveTwoThirds) {
  const char* env = std::getenv("HARBOR_FILL_ENTRIES");
  const uint64_t n = env != nullptr ? std::strtoull(env, nullptr, 10) : 30000;
  struct Case {
    const char* name;
    std::pair<uint64_t, uint64_t> (*next)(std::mt19937_64& rng, uint64_t i);
    double atLeast;
  } cases[] = {
      {"unique keys ascending",
       [](std::mt19937_64&, uint64_t i) { return std::make_pair(i, i + 1); }, 0.85},
      {"one key, ascending row ids",
       [](std::mt19937_64&, uint64_t i) { return std::make_pair(uint64_t{7}, i + 1); }, 0.85},
      {"two keys at random, ascending row ids",
       [](std::mt19937_64& r, uint64_t i) { return std::make_pair(r() % 2, i + 1); }, 0.85},
      {"random keys", [](std::mt19937_64& r, uint64_t i) { return std::make_pair(r(), i + 1); },
       0.65},
      {"one key, random row ids",
       [](std::mt19937_64& r, uint64_t) { return std::make_pair(uint64_t{7}, r()); }, 0.65},
  };
  for (const Case& c : cases) {
    MemPages mem;
    const HandleDb h = mem.Handle();
    std::mt19937_64 rng(5);
    uint32_t root = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const auto [v, id] = c.next(rng, i);
      root = *SBTInsert(root, Entry(Key(v), id), h);
    }
    SbtShape s;
    ASSERT_TRUE(CheckSbt(h, root, 16, &s)) << c.name;
    std::printf("  %-40s %zu entries, %zu leaves, mean leaf fill %.1f %%\n", c.name,
                s.entries.size(), s.leafSizes.size(), 100 * s.fill(16));
    EXPECT_GE(s.fill(16), c.atLeast) << c.name;
  }
}

// Damaged trees: errors or not-found, never a crash or a hang.
// A tree three levels deep whose middle lost every entry (deletes never
// merge, so its leaves stay, empty): walking back through the parents meets
// every leaf of the chain, last to first, crossing from one internal node to
// the one before, and a step back from inside the gap finds the run below it.
TEST(SecondaryTree, WalkingBackThroughTheParentsMeetsEveryLeafAndCrossesEmptyOnes) {
  MemPages mem;
  const HandleDb h = mem.Handle();
  constexpr size_t kWidth = 256;  // 61 entries a node
  constexpr uint16_t el = kWidth + 8;
  std::vector<uint64_t> ids(6000);
  for (uint64_t i = 0; i < ids.size(); ++i) ids[i] = i;
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(5));
  uint32_t root = 0;
  for (const uint64_t id : ids)
    root = testing::Valued(SBTInsert(root, Entry(WideKey(id / 3, kWidth), id), h));
  for (uint64_t id = 1500; id < 4500; ++id) {
    ASSERT_TRUE(SBTDeleteWithPKID(root, WideKey(id / 3, kWidth), id, h).ok()) << id;
  }
  const auto load = [&](uint32_t pid) { return sbtLoad(h, pid, el); };
  int height = 1;
  for (btNode n = *load(root); !n.isLeaf(); n = *load(n.pid(0))) {
    ++height;
  }
  ASSERT_GE(height, 3);

  std::vector<uint32_t> chain;
  for (uint32_t pid = btLeftmostLeaf(h, root, el)->pageID(); pid != 0;
       pid = load(pid)->nextPage()) {
    chain.push_back(pid);
  }
  btBackWalk walk;
  Result<btNode> last = walk.descend(load, *load(root), Bytes(kWidth, 0xFF), sbtCmp);
  ASSERT_TRUE(last.ok()) << last.error().message();
  std::vector<uint32_t> back{last->pageID()};
  for (;;) {
    Result<std::optional<btNode>> prev = walk.prev(load);
    ASSERT_TRUE(prev.ok()) << prev.error().message();
    if (!*prev) break;
    back.push_back((*prev)->pageID());
  }
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(chain, back);

  for (const bool before : {false, true}) {
    const std::optional<sbtRun> run =
        testing::Valued(SBTPrevRun(h, root, WideKey(1000, kWidth), before));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(WideKey(499, kWidth), run->key);
    EXPECT_EQ((std::vector<uint64_t>{1497, 1498, 1499}), run->ids);
  }
  EXPECT_FALSE(testing::Valued(SBTPrevRun(h, root, WideKey(0, kWidth), /*before=*/true)));
  const std::optional<sbtRun> top =
      testing::Valued(SBTPrevRun(h, root, Bytes(kWidth, 0xFF), false));
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(WideKey(1999, kWidth), top->key);
}

TEST(SecondaryTree, DamagedNodesGiveErrorsOrNotFound) {
  struct Case {
    const char* name;
    std::function<void(MemPages&, uint32_t root, uint32_t leftLeaf, uint32_t rightLeaf)> damage;
    bool insertFails;
  } cases[] = {
      {"UnreadableLeaf", [](MemPages& m, uint32_t, uint32_t l, uint32_t) { m.MakeUnreadable(l); },
       true},
      {"RootNamesItself",
       [](MemPages& m, uint32_t root, uint32_t, uint32_t) {
         StoreBE32(m.Page(root), 32 + 16 - 4, root);
         StoreBE32(m.Page(root), 32 + 32 - 4, root);
       },
       true},
      {"LeafChainLoops",
       [](MemPages& m, uint32_t, uint32_t l, uint32_t r) {
         StoreLE32(m.Page(r), hdr::kNextPage, l);
         StoreLE32(m.Page(l), hdr::kNextPage, r);
       },
       false},
      {"PrimaryNodeInPlace",
       [](MemPages& m, uint32_t, uint32_t l, uint32_t) { m.Page(l)[hdr::kIndexType] = 2; }, true},
      {"CountPastThePage",
       [](MemPages& m, uint32_t, uint32_t l, uint32_t) {
         StoreLE32(m.Page(l), hdr::kCount, 5000);
         StoreLE32(m.Page(l), hdr::kUseSize, 32 + 5000 * 16);
       },
       true},
      {"EntryLenZero",
       [](MemPages& m, uint32_t root, uint32_t, uint32_t) {
         StoreLE16(m.Page(root), hdr::kEntryLen, 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemPages mem;
    const HandleDb h = mem.Handle();
    uint32_t root = 0;
    for (uint64_t id = 1; id <= 1023; ++id) {
      root = *SBTInsert(root, Entry(Key(5), id), h);
    }
    const btNode r = *sbtLoad(h, root, 16);
    const uint32_t left = r.pid(0), right = r.pid(1);
    c.damage(mem, root, left, right);
    // Every operation returns; none reads or writes outside a page (asan).
    (void)SBTSearch(root, Key(5), h);
    (void)SBTSearch(root, Key(4), h);
    EXPECT_FALSE(SBTDeleteWithPKID(root, Key(5), 5000, h).ok());
    (void)SBTDeleteWithPKID(root, Key(5), 1, h);
    Result<uint32_t> ins = SBTInsert(root, Entry(Key(3), 9), h);
    if (c.insertFails) {
      EXPECT_FALSE(ins.ok());
    }
  }
}

TEST(SecondaryTree, AnUnreadableNodeOnTheWayDownLeavesTheTreeUnchanged) {
  MemPages mem;
  const HandleDb h = mem.Handle();
  uint32_t root = 0;
  for (uint64_t id = 1; id <= 1023; ++id) root = *SBTInsert(root, Entry(Key(id), id), h);
  const uint32_t leaf = sbtLoad(h, root, 16)->pid(1);
  mem.MakeUnreadable(leaf);
  const int saves = mem.saves();
  Result<uint32_t> r = SBTInsert(root, Entry(Key(2000), 1), h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("injected read failure", r.error().message()) << "the read's own error";
  EXPECT_EQ(saves, mem.saves());
  EXPECT_FALSE(SBTSearch(root, Key(2000), h).ok());
  EXPECT_EQ(1u, testing::OrNone(SBTSearch(root, Key(1), h))) << "the other leaf is still reached";
}

}  // namespace
}  // namespace harbor::core
