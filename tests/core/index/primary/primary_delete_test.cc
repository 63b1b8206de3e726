/*
 * Deletes single keys from primary trees held in in-memory pages and checks how the surrounding
 * pages react. Most cases build leaves of chosen sizes under one parent, delete a key, then reload
 * the pages to compare leaf sizes, parent entries, sibling links and freed pages. The sizes turn
 * on a full leaf holding 1362 entries. The root page number is expected to survive a delete, even
 * one that empties the tree.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/index/btree/tree_testing.h"
#include "core/index/primary/primary.h"
#include "core/util/errors.h"
#include "support/mem_pages.h"
#include "support/result_testing.h"

namespace harbor::core {
namespace {

using testing::BuildTwoLevelTree;
using testing::CheckPrimaryTree;
using testing::FixtureDP;
using testing::Key;
using testing::KeyValue;
using testing::MemPages;
using testing::TreeShape;

class PrimaryDeleteTest : public ::testing::Test {
 protected:
  // A failed load is reported with EXPECT because the ASSERT macros need a void function; the
  // caller then gets a node over a fresh buffer, so the empty optional is not dereferenced.
  btNode Node(uint32_t pid) {
    std::optional<btNode> n = testing::OrNone(btLoad(h_, pid));
    EXPECT_TRUE(n.has_value()) << "node " << pid;
    return n ? std::move(*n) : btNode(NewPageBuffer());
  }
  uint64_t KeyAt(uint32_t pid, uint32_t i) { return KeyValue(Node(pid).key(i)); }
  // Deletes a key that must be present and checks what the tree reports.
  void Delete(uint32_t root, uint64_t key) {
    Result<BTreePKDeleted> r = BTreePKDelete(root, Key(key), h_);
    ASSERT_TRUE(r.ok()) << key << ": " << r.error().message();
    EXPECT_EQ(root, r->root) << "the root never changes on delete";
    EXPECT_EQ(FixtureDP(key), r->dataPage);
  }

  MemPages mem_;
  HandleDb h_ = mem_.Handle();
};

TEST_F(PrimaryDeleteTest, DeletingTheOnlyKeyLeavesAnEmptyRootLeafThatRefills) {
  Result<BTreePKInsertResult> ins = BTreePKInsert(0, Key(5), FixtureDP(5), h_);
  ASSERT_TRUE(ins.ok());
  const uint32_t root = ins->root;
  Delete(root, 5);
  EXPECT_EQ(0u, Node(root).count());
  EXPECT_TRUE(Node(root).isLeaf());
  EXPECT_FALSE(testing::OrNone(BTreePKSearch(root, Key(5), h_)).has_value());
  EXPECT_EQ(ErrNotFound, BTreePKDelete(root, Key(5), h_).error());

  // The emptied leaf still serves as the root: inserting under the old number reuses that page
  // instead of starting a new tree.
  Result<BTreePKInsertResult> again = BTreePKInsert(root, Key(6), 66, h_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(root, again->root);
  EXPECT_EQ(66u, testing::OrNone(BTreePKSearch(root, Key(6), h_)));
}

TEST_F(PrimaryDeleteTest, AbsentKeyIsNotFoundAnUnreadableNodeItsErrorAndNothingIsWritten) {
  std::vector<uint32_t> leaves;
  const uint32_t root = BuildTwoLevelTree(mem_, {3, 3}, &leaves);
  // Counted after the fixture is built, so the comparison at the end covers just the three failing
  // deletes.
  const int saves = mem_.saves();
  Result<BTreePKDeleted> r = BTreePKDelete(root, Key(15), h_);
  EXPECT_EQ(ErrNotFound, r.error());
  EXPECT_EQ("key not found", r.error().message());
  EXPECT_EQ(ErrNotFound, BTreePKDelete(0, Key(10), h_).error());
  mem_.MakeUnreadable(leaves[1]);
  EXPECT_EQ("injected read failure", BTreePKDelete(root, Key(50), h_).error().message());
  EXPECT_EQ(saves, mem_.saves());
}

// A leaf that keeps entries after a delete merges with a neighbour under the
// same parent when both fit one page: the left neighbour first.
struct MergeCase {
  const char* name;
  std::vector<uint32_t> sizes;
  // Index of the leaf that loses its second entry; it needs at least two, so that one remains and
  // the leaf is not emptied.
  size_t fromLeaf;
  std::vector<uint32_t> after;
  int freedLeaf;  // the leaf merged away, or -1
  int unreadableLeaf = -1;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class PrimaryMergeTest : public PrimaryDeleteTest,
                         public ::testing::WithParamInterface<MergeCase> {};

TEST_P(PrimaryMergeTest, LeafMergesOnlyWhenBothFitOnePage) {
  const MergeCase& c = GetParam();
  std::vector<uint32_t> leaves;
  const uint32_t root = BuildTwoLevelTree(mem_, c.sizes, &leaves);
  const uint64_t victim = KeyAt(leaves[c.fromLeaf], 1);
  if (c.unreadableLeaf >= 0) mem_.MakeUnreadable(leaves[c.unreadableLeaf]);
  Delete(root, victim);
  // The shape check visits this leaf too, so it has to be readable again first.
  if (c.unreadableLeaf >= 0) mem_.MakeReadable(leaves[c.unreadableLeaf]);

  TreeShape shape;
  ASSERT_TRUE(CheckPrimaryTree(h_, root, &shape));
  EXPECT_EQ(c.after, shape.leafSizes);
  EXPECT_EQ(c.after.size(), Node(root).count()) << "the parent names each surviving leaf";
  const std::vector<uint32_t> freed =
      c.freedLeaf < 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{leaves[c.freedLeaf]};
  EXPECT_EQ(freed, mem_.freed()) << "a merged-away leaf goes back, and nothing else";
  EXPECT_FALSE(testing::OrNone(BTreePKSearch(root, Key(victim), h_)).has_value());
}

// Sums against the 1362 limit: 700 + 599 = 1299 fits, 1362 + 1 = 1363 does not. In the third case
// the left sum is 1363, so the right leaf's 1000 entries join the remaining one and the right page
// is freed. In the last case 1299 would fit, but the left leaf cannot be read: the delete must
// still succeed, without a merge.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrimaryMergeTest,
    ::testing::Values(MergeCase{"IntoTheLeftWhenBothFit", {700, 600, 1362}, 1, {1299, 1362}, 1},
                      MergeCase{"NotWhenTheyWouldOverfill", {1362, 2}, 1, {1362, 1}, -1},
                      MergeCase{
                          "TheRightWhenTheLeftIsTooFull", {1362, 2, 1000}, 1, {1362, 1001}, 2},
                      MergeCase{"NotWithAnUnreadableNeighbour", {700, 600}, 1, {700, 599}, -1, 0}),
    [](const ::testing::TestParamInfo<MergeCase>& i) { return std::string(i.param.name); });

// With 700 + 599 entries the middle leaf folds into the first, so the third leaf's back link must
// be rewritten although none of its entries change.
TEST_F(PrimaryDeleteTest, MergedLeafTakesOverTheNextLinkAndItsSuccessorPointsBack) {
  std::vector<uint32_t> leaves;
  const uint32_t root = BuildTwoLevelTree(mem_, {700, 600, 1362}, &leaves);
  Delete(root, KeyAt(leaves[1], 0));
  EXPECT_EQ(leaves[2], Node(leaves[0]).nextPage());
  EXPECT_EQ(leaves[0], Node(leaves[2]).prePage());
  const btNode parent = Node(root);
  ASSERT_EQ(2u, parent.count());
  EXPECT_EQ(leaves[0], parent.pid(0));
  EXPECT_EQ(leaves[2], parent.pid(1));
}

// A leaf emptied under a parent borrows one entry from a neighbour that can
// spare one, else merges with a neighbour.
struct RefillCase {
  const char* name;
  std::vector<uint32_t> sizes;
  size_t emptied;
  std::vector<uint32_t> after;
  // Which parent entry gets a new key and which leaf entry (before the delete)
  // that key is; -1 when the parent loses an entry instead.
  int rewrittenEntry;
  size_t keyLeaf;
  uint32_t keyIndex;
  int freedLeaf;  // the leaf merged away, or -1
};

void PrintTo(const RefillCase& c, std::ostream* os) { *os << c.name; }

class PrimaryRefillTest : public PrimaryDeleteTest,
                          public ::testing::WithParamInterface<RefillCase> {};

TEST_P(PrimaryRefillTest, EmptiedLeafBorrowsOrMerges) {
  const RefillCase& c = GetParam();
  std::vector<uint32_t> leaves;
  const uint32_t root = BuildTwoLevelTree(mem_, c.sizes, &leaves);
  // Read before the delete because borrowing shifts entries: position 1361 of the full left leaf
  // is gone afterwards, and position 1 of the right leaf becomes position 0.
  const uint64_t newKey = c.rewrittenEntry >= 0 ? KeyAt(leaves[c.keyLeaf], c.keyIndex) : 0;
  Delete(root, KeyAt(leaves[c.emptied], 0));

  TreeShape shape;
  ASSERT_TRUE(CheckPrimaryTree(h_, root, &shape));
  EXPECT_EQ(c.after, shape.leafSizes);
  const btNode parent = Node(root);
  if (c.rewrittenEntry >= 0) {
    ASSERT_EQ(c.sizes.size(), parent.count());
    EXPECT_EQ(newKey, KeyValue(parent.key(c.rewrittenEntry)));
  } else {
    EXPECT_EQ(c.sizes.size() - 1, parent.count());
  }
  const std::vector<uint32_t> freed =
      c.freedLeaf < 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{leaves[c.freedLeaf]};
  EXPECT_EQ(freed, mem_.freed());
}

// Lending takes a full leaf from 1362 to 1361, while a neighbour with one entry would itself end
// up empty, so the leaves merge instead. When the first leaf is emptied, it takes over the right
// neighbour's entry and the right page is freed, although the deleted key was in the first.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrimaryRefillTest,
    ::testing::Values(
        // The left neighbour's last key moves over and becomes the child's key.
        RefillCase{"BorrowsFromTheLeft", {1362, 1, 1362}, 1, {1361, 1, 1362}, 1, 0, 1361, -1},
        // In first position: the right neighbour's first key moves over and
        // the right neighbour's key becomes its new first key.
        RefillCase{"BorrowsFromTheRight", {1, 1362}, 0, {1, 1361}, 1, 1, 1, -1},
        RefillCase{"MergesIntoTheLeftWhenNeighboursCannotSpare", {1, 1, 1}, 1, {1, 1}, -1, 0, 0, 1},
        RefillCase{"FirstLeafAbsorbsTheRightWhenItCannotSpare", {1, 1}, 0, {1}, -1, 0, 0, 1}),
    [](const ::testing::TestParamInfo<RefillCase>& i) { return std::string(i.param.name); });

// With no neighbour under the parent there is nothing to borrow from or merge with, so the empty
// leaf stays in the tree and key 3 later lands in that same page.
TEST_F(PrimaryDeleteTest, OnlyChildLeafStaysEmptyAndRefills) {
  std::vector<uint32_t> leaves;
  const uint32_t root = BuildTwoLevelTree(mem_, {1}, &leaves);
  Delete(root, KeyAt(leaves[0], 0));
  ASSERT_TRUE(CheckPrimaryTree(h_, root));
  EXPECT_EQ(0u, Node(leaves[0]).count());
  ASSERT_TRUE(BTreePKInsert(root, Key(3), FixtureDP(3), h_).ok());
  EXPECT_EQ(1u, Node(leaves[0]).count());
}

}  // namespace
}  // namespace harbor::core
