/*
 * Inserts keys into primary trees held in in-memory pages and checks the stored bytes, the splits
 * and the behaviour on failed reads. A leaf or internal node that overflows is halved, except that
 * a key past the end of the last leaf starts a new leaf. Since a split can move the root, the root
 * number returned by one insert has to be passed to the next. Counting page saves shows that
 * present keys and failed descents write nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "core/index/btree/tree_testing.h"
#include "core/index/primary/primary.h"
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

class PrimaryInsertTest : public ::testing::Test {
 protected:
  // Inserts key -> FixtureDP(key) and expects it to be new.
  void Insert(uint64_t key) {
    Result<BTreePKInsertResult> r = BTreePKInsert(root_, Key(key), FixtureDP(key), h_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_FALSE(r->present) << key;
    // A first insert or a root split yields a new root page; keeping the old number would leave
    // part of the tree out of reach.
    root_ = r->root;
  }
  btNode Node(uint32_t pid) {
    std::optional<btNode> n = testing::OrNone(btLoad(h_, pid));
    EXPECT_TRUE(n.has_value()) << "node " << pid;
    return n ? std::move(*n) : btNode(NewPageBuffer());
  }

  MemPages mem_;
  HandleDb h_ = mem_.Handle();
  uint32_t root_ = 0;
};

TEST_F(PrimaryInsertTest, FirstInsertMakesARootLeafWithOneEntry) {
  Result<BTreePKInsertResult> r = BTreePKInsert(0, Key(0x0102030405060708), 0xA0B0C0D0, h_);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(0u, r->root);
  EXPECT_FALSE(r->present);
  EXPECT_EQ(0u, r->dataPage);

  const Bytes& img = mem_.Page(r->root);
  const IndexHead head = IndexHead::Read(img);
  EXPECT_EQ(1, head.IsLeaf);
  EXPECT_EQ(1u, head.Count);
  // 32 header bytes plus one 12-byte entry: an 8-byte key and a 4-byte data page number, both
  // big-endian.
  EXPECT_EQ(44u, head.Hdr.UseSize);
  EXPECT_EQ(IndexTypePrimary, head.IndexType);
  const Bytes entry = {1, 2, 3, 4, 5, 6, 7, 8, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(entry, Bytes(img.begin() + 32, img.begin() + 44));
  EXPECT_EQ(0xA0B0C0D0u, testing::OrNone(BTreePKSearch(r->root, Key(0x0102030405060708), h_)));
}

TEST_F(PrimaryInsertTest, ShortKeysAreStoredZeroPaddedAndFoundTheSameWay) {
  Result<BTreePKInsertResult> r = BTreePKInsert(0, Bytes{0x12, 0x34}, 9, h_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(9u, testing::OrNone(BTreePKSearch(r->root, Bytes{0x12, 0x34}, h_)));
  // Padding goes on the right: {0x12, 0x34} and 0x1234000000000000 are one key, so inserting the
  // short form again finds it present.
  EXPECT_EQ(9u, testing::OrNone(BTreePKSearch(r->root, Key(0x1234000000000000), h_)));
  Result<BTreePKInsertResult> again = BTreePKInsert(r->root, Bytes{0x12, 0x34}, 10, h_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->present);
}

TEST_F(PrimaryInsertTest, PresentKeyReportsItsDataPageAndWritesNothing) {
  Insert(5);
  Insert(9);
  const int saves = mem_.saves();
  // The offered page 4242 must not replace the stored one; the caller learns the existing page
  // from the result.
  Result<BTreePKInsertResult> r = BTreePKInsert(root_, Key(5), 4242, h_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->present);
  EXPECT_EQ(FixtureDP(5), r->dataPage);
  EXPECT_EQ(root_, r->root);
  EXPECT_EQ(saves, mem_.saves());
  EXPECT_EQ(FixtureDP(5), testing::OrNone(BTreePKSearch(root_, Key(5), h_)));
}

TEST_F(PrimaryInsertTest, The1363rdKeySplitsARootLeaf681And682UnderANewRoot) {
  std::vector<uint64_t> keys(1363);
  std::iota(keys.begin(), keys.end(), 1);
  // The last key lands inside the full leaf, not past its end: the leaf is
  // halved.
  std::swap(keys[699], keys[1362]);
  // After the swap the final element is 700; leaving it out of the shuffle keeps it last, and the
  // fixed seed keeps the order repeatable.
  std::shuffle(keys.begin(), keys.end() - 1, std::mt19937(7));
  for (size_t i = 0; i < 1362; ++i) Insert(keys[i]);
  const uint32_t leafRoot = root_;
  ASSERT_TRUE(Node(root_).isLeaf());
  ASSERT_EQ(1362u, Node(root_).count());

  Insert(keys[1362]);
  ASSERT_NE(leafRoot, root_);
  const btNode root = Node(root_);
  ASSERT_FALSE(root.isLeaf());
  ASSERT_EQ(2u, root.count());
  EXPECT_EQ(1u, KeyValue(root.key(0)));
  EXPECT_EQ(leafRoot, root.pid(0));
  // The halves hold 1..681 and 682..1363, with 700 in the right one; the old leaf keeps its page
  // as the left child.
  EXPECT_EQ(682u, KeyValue(root.key(1)));

  TreeShape shape;
  ASSERT_TRUE(CheckPrimaryTree(h_, root_, &shape));
  EXPECT_EQ((std::vector<uint32_t>{681, 682}), shape.leafSizes);
  EXPECT_EQ(1363u, shape.entries.size());
}

TEST_F(PrimaryInsertTest, AscendingKeysFillEveryLeafChainedBothWays) {
  // A key past the end of the last leaf starts a new leaf of its own, so the
  // leaves behind it stay full.
  for (uint64_t k = 1; k <= 5000; ++k) Insert(k);
  TreeShape shape;
  ASSERT_TRUE(CheckPrimaryTree(h_, root_, &shape));
  ASSERT_EQ(4u, shape.leafSizes.size());
  for (size_t i = 0; i + 1 < shape.leafSizes.size(); ++i) EXPECT_EQ(1362u, shape.leafSizes[i]);
  // 5000 - 4086 = 914 keys are left for the fourth leaf.
  EXPECT_EQ(5000u - 3 * 1362, shape.leafSizes.back());
  for (uint64_t k = 1; k <= 5000; k += 97)
    EXPECT_EQ(FixtureDP(k), testing::OrNone(BTreePKSearch(root_, Key(k), h_)));
}

TEST_F(PrimaryInsertTest, InternalNodeSplits681And681WhenItTakesIts1362ndEntry) {
  // 1361 leaves under one root, the last one full: the next key at the end
  // splits that leaf and brings the root to 1362 entries.
  std::vector<uint32_t> sizes(1360, 1);
  sizes.push_back(1362);
  root_ = BuildTwoLevelTree(mem_, sizes);
  const uint32_t oldRoot = root_;
  // Read before the insert: entries 0..680 stay in the old root, so entry 681 becomes the first
  // key of the new node and also its key in the new root.
  const uint64_t promoted = KeyValue(Node(oldRoot).key(681));

  Insert(1000000);
  ASSERT_NE(oldRoot, root_);
  const btNode root = Node(root_);
  ASSERT_EQ(2u, root.count());
  EXPECT_EQ(oldRoot, root.pid(0));
  EXPECT_EQ(10u, KeyValue(root.key(0))) << "the left half's smallest key";
  EXPECT_EQ(promoted, KeyValue(root.key(1)));

  const btNode left = Node(root.pid(0)), right = Node(root.pid(1));
  EXPECT_EQ(681u, left.count());
  EXPECT_EQ(681u, right.count());
  EXPECT_EQ(promoted, KeyValue(right.key(0))) << "the promoted key stays in the new node";
  // Unlike leaves, the halves of a split internal node are not chained to each other.
  EXPECT_EQ(0u, right.prePage());
  EXPECT_EQ(0u, right.nextPage());

  TreeShape shape;
  ASSERT_TRUE(CheckPrimaryTree(h_, root_, &shape));
  EXPECT_EQ(3, shape.height);
  EXPECT_EQ(1362u, shape.leaves.size());
}

// A factor of 30 acts like 50, and 150 like 100. The capacity at 50 is 680, not half of 1362, so
// it cannot be had by scaling the entry count. The first key over capacity must split the leaf:
// with 680, the root is a leaf after key 680 and internal after key 681.
TEST_F(PrimaryInsertTest, FillFactorIsClampedBeforeALeafIsJudgedFull) {
  struct Case {
    int factor;
    uint32_t leafCapacity;
  } cases[] = {{30, 680}, {50, 680}, {150, 1362}, {100, 1362}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    testing::FillFactorScope scope(c.factor);
    MemPages mem;
    const HandleDb h = mem.Handle();
    uint32_t root = 0;
    for (uint64_t k = 1; k <= c.leafCapacity + 1; ++k) {
      Result<BTreePKInsertResult> r = BTreePKInsert(root, Key(k), 1, h);
      ASSERT_TRUE(r.ok());
      root = r->root;
      ASSERT_EQ(k <= c.leafCapacity, btLoad(h, root)->isLeaf()) << "after key " << k;
    }
  }
}

TEST_F(PrimaryInsertTest, KeyBelowEveryKeyRoutesToTheLeftmostLeafAndIsNotFound) {
  std::vector<uint32_t> leaves;
  root_ = BuildTwoLevelTree(mem_, {3, 3, 3}, &leaves, /*first=*/100);
  EXPECT_FALSE(testing::OrNone(BTreePKSearch(root_, Key(5), h_)).has_value());
  // Key 5 is below the smallest key, 100, yet the descent must still end at a leaf, so it takes
  // child 0 rather than failing.
  const std::optional<btNode> leaf = testing::OrNone(btFindLeaf(h_, root_, Key(5)));
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(leaves[0], leaf->pageID());
  EXPECT_EQ(FixtureDP(100), testing::OrNone(BTreePKSearch(root_, Key(100), h_)));
  EXPECT_FALSE(testing::OrNone(BTreePKSearch(0, Key(100), h_)).has_value()) << "empty tree";
}

TEST_F(PrimaryInsertTest, UnreadableNodeOnTheWayDownFailsTheInsertWithNothingWritten) {
  std::vector<uint32_t> leaves;
  root_ = BuildTwoLevelTree(mem_, {3, 3}, &leaves);
  // Key 1000 descends through the root to the last leaf, so the first pass fails at the leaf and
  // the second at the root. Each page is made readable again to test one failure at a time.
  for (uint32_t bad : {leaves[1], root_}) {
    mem_.MakeUnreadable(bad);
    const int saves = mem_.saves();
    Result<BTreePKInsertResult> r = BTreePKInsert(root_, Key(1000), 1, h_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ("injected read failure", r.error().message()) << "the read's own error";
    EXPECT_EQ(saves, mem_.saves());
    // A read failure must surface as an error, not as a missing key.
    EXPECT_FALSE(BTreePKSearch(root_, Key(1000), h_).ok());
    mem_.MakeReadable(bad);
  }
}

TEST_F(PrimaryInsertTest, SplitPromotesIntoTheParentReadOnTheWayDown) {
  std::vector<uint32_t> leaves;
  root_ = BuildTwoLevelTree(mem_, {5, 1362}, &leaves);
  // The parent becomes unreadable as soon as the split starts writing: the
  // promotion must not need to read it again.
  HandleDb h = h_;
  bool armed = true;
  // Saves are forwarded to the unchanged h_, and the first one makes the parent unreadable.
  // Writing the parent still works, which is how it gains its third entry. The lambda holds armed
  // by reference, so armed has to live as long as h is used.
  h.SavePage = [&](uint32_t p, ByteView b) {
    Error err = h_.SavePage(p, b);
    if (armed) mem_.MakeUnreadable(root_);
    armed = false;
    return err;
  };
  Result<BTreePKInsertResult> r = BTreePKInsert(root_, Key(1000000), 77, h);
  // The checks below load the root again, so reads must work first.
  mem_.MakeReadable(root_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(root_, r->root);

  const btNode root = Node(root_);
  ASSERT_EQ(3u, root.count());
  TreeShape shape;
  ASSERT_TRUE(CheckPrimaryTree(h_, root_, &shape));
  // The key is past the end of the last leaf: it starts a leaf of its own.
  EXPECT_EQ((std::vector<uint32_t>{5, 1362, 1}), shape.leafSizes);
  EXPECT_EQ(77u, testing::OrNone(BTreePKSearch(root_, Key(1000000), h_)));
}

}  // namespace
}  // namespace harbor::core
