/*
 * Checks the byte layout, key order, routing and load-time validation of B-tree nodes on pages
 * held in memory. Nodes are built and edited as in-memory images, and the tests that load them
 * store them first with btSave. Damage is then applied directly to the stored bytes, so btLoad and
 * btViewLeaf meet a page that the node functions did not write.
 */
#include "core/index/btree/bt_node.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/index/btree/tree_testing.h"
#include "support/mem_pages.h"
#include "support/result_testing.h"

namespace harbor::core {
namespace {

using testing::Key;
using testing::KeyValue;
using testing::MakeLeaf;
using testing::MemPages;

TEST(BTreeNode, FreshNodeHasTheIndexHeaderAndNothingElse) {
  MemPages mem;
  const HandleDb h = mem.Handle();
  const btNode leaf = btNew(h, /*isLeaf=*/true, btPKEntryLen);
  // Allocated after the leaf, so it gets page 3 where the leaf got page 2; swapping the two calls
  // would break the PageID checks.
  const btNode inner = btNew(h, /*isLeaf=*/false, 16, IndexTypeBTree);
  ASSERT_EQ(kPageSize, leaf.image().size());

  const IndexHead l = IndexHead::Read(leaf.image());
  EXPECT_EQ(IndexDataIndex, l.Hdr.Type);
  EXPECT_EQ(2u, l.Hdr.PageID);
  EXPECT_EQ(0u, l.Hdr.PrePage);
  EXPECT_EQ(0u, l.Hdr.NextPage);
  // UseSize includes the 32-byte header, so an empty node starts at 32 and not at 0.
  EXPECT_EQ(32u, l.Hdr.UseSize);
  EXPECT_EQ(IndexTypePrimary, l.IndexType);
  EXPECT_EQ(12, l.EntryLen);
  EXPECT_EQ(0u, l.Count);
  EXPECT_EQ(1, l.IsLeaf);
  EXPECT_EQ(Bytes(kPageSize - 32, 0), Bytes(leaf.image().begin() + 32, leaf.image().end()));

  const IndexHead i = IndexHead::Read(inner.image());
  EXPECT_EQ(3u, i.Hdr.PageID);
  EXPECT_EQ(IndexTypeBTree, i.IndexType);
  EXPECT_EQ(16, i.EntryLen);
  EXPECT_EQ(0, i.IsLeaf);
  EXPECT_EQ(2, leaf.image()[4]) << "PageID is little-endian";
}

TEST(BTreeNode, KeysCompareUnsignedBytewiseAndAPrefixSortsFirst) {
  struct Case {
    Bytes a, b;
    // Key() encodes big-endian, so bytewise order equals unsigned numeric order:
    // 0x8000000000000000 sorts after 1, which a signed comparison would reverse.
    int want;
  } cases[] = {
      {{1, 2}, {1, 2}, 0},     {{1, 2}, {1, 3}, -1}, {{0x80}, {0x7F}, 1},  // unsigned
      {{1, 2}, {1, 2, 0}, -1}, {{}, {}, 0},          {Key(1), Key(0x8000000000000000ull), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, btCmp(c.a, c.b));
    EXPECT_EQ(-c.want, btCmp(c.b, c.a));
  }
}

TEST(BTreeNode, InsertAndRemoveKeepEntriesInPlaceAndUseSizeInStep) {
  MemPages mem;
  const HandleDb h = mem.Handle();
  btNode n = MakeLeaf(h, {10, 30});
  // An entry is an 8-byte big-endian key followed by a 4-byte big-endian page number, 12 bytes in
  // all; here key 20 names page 7.
  Bytes e = Key(20);
  e.resize(12);
  StoreBE32(e, 8, 7);
  ASSERT_TRUE(btInsEntry(n, e, 1));
  EXPECT_EQ(3u, n.count());
  EXPECT_EQ(32u + 36, n.useSize());
  EXPECT_EQ(20u, KeyValue(n.key(1)));
  EXPECT_EQ(7u, n.pid(1));
  EXPECT_EQ(30u, KeyValue(n.key(2)));
  EXPECT_FALSE(btInsEntry(n, e, 5)) << "position past the end";

  btRmEntry(n, 0);
  EXPECT_EQ(2u, n.count());
  EXPECT_EQ(32u + 24, n.useSize());
  EXPECT_EQ(20u, KeyValue(n.key(0)));
  // Removing at a position past the end changes nothing and reports nothing, whereas btInsEntry
  // returns false for one.
  btRmEntry(n, 9);
  EXPECT_EQ(2u, n.count());
}

TEST(BTreeNode, AFullNodeRefusesAnotherEntry) {
  MemPages mem;
  const HandleDb h = mem.Handle();
  std::vector<uint64_t> keys;
  // A 16384-byte page less its 32-byte header holds 1362 entries of 12 bytes, for a UseSize of 32
  // + 1362 * 12 = 16376. The 8 bytes left over are too few for another entry.
  for (uint64_t k = 1; k <= 1362; ++k) keys.push_back(k);
  btNode n = MakeLeaf(h, keys);
  EXPECT_EQ(16376u, n.useSize());
  const Bytes before(n.image().begin(), n.image().end());
  EXPECT_FALSE(btInsEntry(n, Key(5000), 1362));
  EXPECT_EQ(before, Bytes(n.image().begin(), n.image().end()));
}

TEST(BTreeNode, RoutingTakesTheLastKeyNotAboveTheSearchKey) {
  MemPages mem;
  const HandleDb h = mem.Handle();
  const btNode n = MakeLeaf(h, {10, 20, 30});
  struct Case {
    uint64_t key;
    uint32_t childIdx, leafPos;
    // childIdx is the last key not above the search key, held at 0 when all are above; leafPos is
    // the first key not below it. For 15 that gives child 0 (key 10) but leaf position 1 (key 20),
    // and for 99 the leaf position is 3, the entry count.
    bool found;
  } cases[] = {{5, 0, 0, false}, {10, 0, 0, true}, {15, 0, 1, false},
               {20, 1, 1, true}, {30, 2, 2, true}, {99, 2, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.childIdx, btChildIdx(n, Key(c.key)));
    // Keys are 10, 20 and 30, so index 1 stands for key 20, for which MakeLeaf recorded page
    // FixtureDP(20) = 100020.
    EXPECT_EQ(testing::FixtureDP(10 * (c.childIdx + 1)), btRoute(n, Key(c.key)));
    EXPECT_EQ(c.leafPos, btLeafPos(n, Key(c.key)));
    EXPECT_EQ(c.found, btLeafFind(n, Key(c.key)).has_value());
  }
  EXPECT_FALSE(btLeafFind(n, Bytes{0, 0, 0, 0, 0, 0, 0}).has_value())
      << "a key of another length is never equal";
  const btNode empty = btNew(h, false, btPKEntryLen);
  // With no entry to follow, routing yields 0, a page number that btLoad refuses.
  EXPECT_EQ(0u, btRoute(empty, Key(1)));
}

TEST(BTreeNode, FillFactorIsClampedBeforeTheThresholdIsUsed) {
  struct Case {
    int factor;
    // The factor is held between 50 and 100 and taken as a percentage of the 16384-byte page: 30
    // counts as 50 and gives 8192, 150 counts as 100 and gives 16384.
    uint32_t threshold;
  } cases[] = {{30, 8192}, {50, 8192}, {150, 16384}, {100, 16384}};
  for (const Case& c : cases) {
    testing::FillFactorScope scope(c.factor);
    EXPECT_EQ(c.threshold, btSplitThreshold()) << "fill factor " << c.factor;
  }
}

// A stored node that does not have the shape this tree writes reads as
// unreadable, so no caller walks entries that are not there.
TEST(BTreeNode, LoadAndTheInPlaceDescentRefuseNodesWithImpossibleHeaders) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"CountOfAMillion", [](Bytes& p) { StoreLE32(p, hdr::kCount, 1000000); }},
      {"CountPastThePageWithMatchingUseSize",
       [](Bytes& p) {
         // UseSize agrees with the count here, so comparing the two finds nothing; 32 + 1363 * 12
         // = 16388 is 4 bytes past the page, and only a bound on the page size catches it.
         StoreLE32(p, hdr::kCount, 1363);
         StoreLE32(p, hdr::kUseSize, 32 + 1363 * 12);
       }},
      {"UseSizeDisagreesWithCount", [](Bytes& p) { StoreLE32(p, hdr::kUseSize, 20000); }},
      {"EntryLenNot12", [](Bytes& p) { StoreLE16(p, hdr::kEntryLen, 16); }},
      {"EntryLenZero", [](Bytes& p) { StoreLE16(p, hdr::kEntryLen, 0); }},
      {"NotAnIndexPage", [](Bytes& p) { p[hdr::kType] = DataIndex; }},
      {"AnotherPagesNumber", [](Bytes& p) { StoreLE32(p, hdr::kPageID, 77); }},
      {"IsLeafNeitherZeroNorOne", [](Bytes& p) { p[hdr::kIsLeaf] = 2; }},
      {"FullInternalNode",
       [](Bytes& p) {
         // Count and UseSize agree and fit the page, so the refusal rests on the node being
         // internal: such a node may not be this full.
         p[hdr::kIsLeaf] = 0;
         StoreLE32(p, hdr::kCount, 1362);
         StoreLE32(p, hdr::kUseSize, 32 + 1362 * 12);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh pages for each case keep one kind of damage from hiding another.
    MemPages mem;
    const HandleDb h = mem.Handle();
    btNode n = MakeLeaf(h, {1, 2, 3});
    ASSERT_TRUE(btSave(h, n).ok());
    ASSERT_TRUE(testing::OrNone(btLoad(h, n.pageID())).has_value());
    int leaves = 0;
    const auto descend = [&] {
      return btViewLeaf(h, n.pageID(), Key(2), [&](const btNode& leaf) {
        ++leaves;
        EXPECT_EQ(3u, leaf.count());
      });
    };
    // The undamaged node must load and be visited once first, which ties the later failures to the
    // damage and leaves the counter at 1.
    ASSERT_EQ(n.pageID(), descend().value());
    c.damage(mem.Page(n.pageID()));
    const std::string named = "page " + std::to_string(n.pageID()) + ": ";
    const Result<btNode> loaded = btLoad(h, n.pageID());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(ErrorCode::kCorrupt, loaded.error().code());
    // rfind with start 0 can match only at the beginning, so this requires the message to start
    // with the page's name.
    EXPECT_EQ(0u, loaded.error().message().rfind(named, 0)) << loaded.error().message();
    const Result<uint32_t> viewed = descend();
    ASSERT_FALSE(viewed.ok());
    EXPECT_EQ(loaded.error().message(), viewed.error().message()) << "both read it alike";
    EXPECT_EQ(1, leaves);  // the damaged node is never handed out
  }
}

TEST(BTreeNode, LoadOfPageZeroOrAnUnreadablePageIsAnError) {
  MemPages mem;
  const HandleDb h = mem.Handle();
  btNode n = MakeLeaf(h, {1});
  ASSERT_TRUE(btSave(h, n).ok());
  EXPECT_EQ(ErrorCode::kCorrupt, btLoad(h, 0).error().code());
  EXPECT_FALSE(btLoad(h, 999).ok());
  mem.MakeUnreadable(n.pageID());
  const Result<btNode> unread = btLoad(h, n.pageID());
  ASSERT_FALSE(unread.ok());
  EXPECT_NE(ErrorCode::kCorrupt, unread.error().code()) << "the read's own error, as is";
  // Passing 0 waives only the entry length check; a failed read is still an error.
  EXPECT_FALSE(btLoad(h, n.pageID(), 0).ok());
  mem.MakeReadable(n.pageID());
  EXPECT_TRUE(testing::OrNone(btLoad(h, n.pageID(), 0)).has_value())
      << "entry length 0 accepts any length";
}

}  // namespace
}  // namespace harbor::core
