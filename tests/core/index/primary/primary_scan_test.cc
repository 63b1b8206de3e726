/*
 * Exercises reads and small edits of the primary tree and its data pages over an in-memory page
 * store: listing data pages, offering a page for a new row, finding the largest key and repointing
 * an entry. The tests share a fixture whose tree root starts at 0, meaning no tree, and must be
 * replaced after each insert because an insert can return a different one. Some trees are grown by
 * inserts, others are laid out leaf by leaf, and the damage tests then write into page bytes or
 * leaf links directly.
 */
#include <gtest/gtest.h>

#include <functional>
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
using testing::FixtureDP;
using testing::Key;
using testing::MemPages;

// A stored row: row id, schema version byte, an 8-byte field, then padding.
Bytes StoredRow(uint64_t pk, uint64_t field, size_t padding = 4) {
  // The row id comes first because Store takes the first 8 bytes of the row as its tree key. With
  // the default padding a row is 8 + 1 + 8 + 4 = 21 bytes.
  Bytes row = Key(pk);
  row.push_back(1);
  const Bytes f = Key(field);
  row.insert(row.end(), f.begin(), f.end());
  row.insert(row.end(), padding, 0xEE);
  return row;
}

class PrimaryScanTest : public ::testing::Test {
 protected:
  // Stores a row the way the row layer does: on the data page FindLastLeafDP
  // offers, else on a new one, then names that page in the tree.
  uint32_t Store(const Bytes& row) {
    std::optional<DataPage> page;
    // The size asked for includes 4 bytes for the length that precedes each row in its slot, so a
    // 21-byte row asks for 25. Root 0 has no last leaf, so the first row goes straight to a new
    // page.
    if (root_ != 0) page = FindLastLeafDP(h_, root_, static_cast<uint32_t>(row.size() + 4), row);
    if (!page) page = DataPage::New(h_);
    EXPECT_TRUE(page->AppendRow(row));
    // The page is saved before the tree names it, so the new entry points at a page that already
    // holds the row.
    EXPECT_TRUE(page->Save().ok());
    Result<BTreePKInsertResult> r =
        BTreePKInsert(root_, ByteView(row).first(8), page->PageID(), h_);
    EXPECT_TRUE(r.ok());
    root_ = r->root;
    return page->PageID();
  }
  DataPage Load(uint32_t pid) {
    Result<DataPage> p = DataPage::Load(h_, pid);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
    // only in void functions.
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
  }

  // Must be declared before h_, whose initializer calls Handle() on it; members are initialized in
  // declaration order.
  MemPages mem_;
  HandleDb h_ = mem_.Handle();
  uint32_t root_ = 0;
};

TEST_F(PrimaryScanTest, GetDataPageIDsListsEachPageOnceInFirstMetOrder) {
  EXPECT_TRUE(testing::Valued(GetDataPageIDs(h_, 0)).empty());
  auto insert = [&](uint64_t key, uint32_t dp) {
    Result<BTreePKInsertResult> r = BTreePKInsert(root_, Key(key), dp, h_);
    // A failure here leaves only the lambda, so the test itself goes on with the old root.
    ASSERT_TRUE(r.ok());
    root_ = r->root;
  };
  // 3000 keys over three leaves and eight pages, 400 keys a page; then a key
  // at the far end naming the first page again and one in front naming a
  // page of its own.
  for (uint64_t k = 1; k <= 3000; ++k) insert(k, 500 + static_cast<uint32_t>((k - 1) / 400));
  // Page 500 already belongs to keys 1..400, so this entry must not list it a second time. Key 0
  // below is inserted last but sorts first, which puts 999 at the head: the order follows the
  // keys, not the inserts.
  insert(3001, 500);
  insert(0, 999);
  EXPECT_EQ((std::vector<uint32_t>{999, 500, 501, 502, 503, 504, 505, 506, 507}),
            testing::Valued(GetDataPageIDs(h_, root_)));
}

TEST_F(PrimaryScanTest, FindLastLeafDPOffersThePageExactlyWhenTheRowFits) {
  Store(StoredRow(1, 1, 100));
  const uint32_t second = Store(StoredRow(2, 2, 100));
  const uint32_t dataEnd = Load(second).DataEnd();
  // The page named by the leaf's last entry, whatever key routed there.
  const uint32_t room = kPageSize - dataEnd - 4;  // rowSize must stay below this
  // The page is offered while dataEnd + rowSize + 4 < kPageSize. With room - 1 the sum is
  // kPageSize - 1 and the row fits; with room it equals kPageSize and is refused, which pins the
  // strict comparison.
  std::optional<DataPage> hit = FindLastLeafDP(h_, root_, room - 1, Key(1));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(second, hit->PageID());
  EXPECT_FALSE(FindLastLeafDP(h_, root_, room, Key(1)).has_value());
  EXPECT_FALSE(FindLastLeafDP(h_, 0, 10, Key(1)).has_value());
}

TEST_F(PrimaryScanTest, FindLastLeafDPOffersOnlyADataPage) {
  DataPage real = DataPage::New(h_);
  ASSERT_TRUE(real.Save().ok());
  DataPage other = DataPage::New(h_);
  ASSERT_TRUE(other.Save().ok());
  // The copied image still carries the number of the page it came from, so it disagrees with the
  // number it is stored under.
  mem_.Page(other.PageID()) = mem_.Page(real.PageID());  // a data page under another number
  const uint32_t freed = h_.NewPage();
  StoreBE32(mem_.Page(freed), 0, 0);  // a free page: no type code
  const uint32_t unreadable = h_.NewPage();
  mem_.Page(unreadable);
  mem_.MakeUnreadable(unreadable);

  struct Case {
    const char* name;
    std::function<uint32_t(uint32_t leaf)> target;
    bool found;
  } cases[] = {
      {"ADataPage", [&](uint32_t) { return real.PageID(); }, true},
      {"ATreeNode", [](uint32_t leaf) { return leaf; }, false},
      {"AnotherPagesImage", [&](uint32_t) { return other.PageID(); }, false},
      {"AFreePage", [&](uint32_t) { return freed; }, false},
      {"AnUnreadablePage", [&](uint32_t) { return unreadable; }, false},
      {"APageNeverWritten", [](uint32_t) { return 4000u; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a new one-key tree, so its root is also its only leaf. The data page 0 is a
    // placeholder that setPID overwrites below; the leaf's own number is passed to target so that
    // one case can make the entry name a tree node.
    Result<BTreePKInsertResult> r = BTreePKInsert(0, Key(1), 0, h_);
    ASSERT_TRUE(r.ok());
    std::optional<btNode> leaf = testing::OrNone(btLoad(h_, r->root));
    leaf->setPID(0, c.target(r->root));
    ASSERT_TRUE(btSave(h_, *leaf).ok());
    EXPECT_EQ(c.found, FindLastLeafDP(h_, r->root, 10, Key(1)).has_value());
  }
}

TEST_F(PrimaryScanTest, MaxKeyIsTheRightmostKeyEvenBehindAnEmptiedLeaf) {
  EXPECT_EQ(std::nullopt, testing::OrNone(BTreePKMaxKey(0, h_)));
  std::vector<uint32_t> leaves;
  // Keys 10, 20 | 40, 50, 60 | (emptied): the largest lies one leaf back.
  root_ = BuildTwoLevelTree(mem_, {2, 3, 0}, &leaves);
  // The rightmost leaf holds no key, so the answer has to come from the leaf before it, 40, 50,
  // 60.
  EXPECT_EQ(60u, testing::OrNone(BTreePKMaxKey(root_, h_)));
  MemPages single;
  const HandleDb h = single.Handle();
  uint32_t root = 0;
  for (uint64_t k : {uint64_t{7}, uint64_t{3}, uint64_t{0xFFFFFFFFFFFFFFF0ull}, uint64_t{5}}) {
    Result<BTreePKInsertResult> r = BTreePKInsert(root, Key(k), 1, h);
    ASSERT_TRUE(r.ok());
    root = r->root;
  }
  // This key has its top bit set: compared as signed it would be -16 and lose to 7. It was also
  // inserted third of four, so the result cannot come from insertion order.
  EXPECT_EQ(0xFFFFFFFFFFFFFFF0ull, testing::OrNone(BTreePKMaxKey(root, h)));
}

TEST_F(PrimaryScanTest, RepointChangesOnlyThatEntrysDataPage) {
  std::vector<uint32_t> leaves;
  root_ = BuildTwoLevelTree(mem_, {2, 3}, &leaves);
  // A copy of the first leaf, which holds 10 and 20. Key 50 lives in the second leaf, so
  // repointing it must leave these bytes identical.
  const Bytes before = mem_.Page(leaves[0]);
  ASSERT_TRUE(BTreePKRepoint(root_, Key(50), 777, h_).ok());
  EXPECT_EQ(777u, testing::OrNone(BTreePKSearch(root_, Key(50), h_)));
  for (uint64_t k : {10, 20, 40, 60})
    EXPECT_EQ(FixtureDP(k), testing::OrNone(BTreePKSearch(root_, Key(k), h_)));
  EXPECT_EQ(before, mem_.Page(leaves[0]));
  // Counted after the successful repoint, so the final check covers just the two failing calls:
  // neither a key in the gap between 20 and 40 nor an empty tree may cause a write.
  const int saves = mem_.saves();
  EXPECT_EQ(ErrNotFound, BTreePKRepoint(root_, Key(30), 777, h_));
  EXPECT_EQ(ErrNotFound, BTreePKRepoint(0, Key(30), 777, h_));
  EXPECT_EQ(saves, mem_.saves());
}

TEST_F(PrimaryScanTest, LeafChainThatLoopsEndsEveryWalkWithAnError) {
  std::vector<uint32_t> leaves;
  root_ = BuildTwoLevelTree(mem_, {2, 2, 2}, &leaves);
  // The first loop runs leaf 0, 1, 2, 0; the second pass overwrites the same link, giving 0, 1, 2,
  // 2. A walk that only watched for its starting leaf would catch the first and circle forever in
  // the second.
  for (uint32_t back : {leaves[0], leaves[2]}) {  // back to the start, and onto itself
    std::optional<btNode> last = testing::OrNone(btLoad(h_, leaves[2]));
    last->setNextPage(back);
    ASSERT_TRUE(btSave(h_, *last).ok());
    const Result<std::vector<uint32_t>> pages = GetDataPageIDs(h_, root_);
    ASSERT_FALSE(pages.ok());
    EXPECT_EQ(ErrorCode::kCorrupt, pages.error().code());
    EXPECT_NE(std::string::npos, pages.error().message().find("comes back"))
        << pages.error().message();
  }
}

// Every entry point meets the same damaged root and answers with an error
// naming it, never not-found; under the asan preset this also shows nothing
// reads past a page.
TEST_F(PrimaryScanTest, DamagedNodesGiveErrorsNamingThem) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"CountOfAMillion", [](Bytes& p) { StoreLE32(p, hdr::kCount, 1000000); }},
      {"EntryLen16", [](Bytes& p) { StoreLE16(p, hdr::kEntryLen, 16); }},
      {"InternalNodeNamingItself",
       [](Bytes& p) {
         // Turned into an internal node, the page needs a child number: the first entry starts at
         // offset 32 with an 8-byte key, so that number sits at 40. It is stored big-endian while
         // the header's page ID is little-endian, hence the conversion. A descent that trusted it
         // would load this same page again and again.
         p[hdr::kIsLeaf] = 0;
         StoreBE32(p, 32 + 8, LoadLE32(p, hdr::kPageID));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemPages mem;
    const HandleDb h = mem.Handle();
    Result<BTreePKInsertResult> r = BTreePKInsert(0, Key(1), 7, h);
    ASSERT_TRUE(r.ok());
    const uint32_t root = r->root;
    // Writes to the stored bytes directly, going around btSave, so the next load meets the damage.
    c.damage(mem.Page(root));

    const std::string page = "page " + std::to_string(root);
    const auto damage = [&](const Error& err, const char* op) {
      EXPECT_EQ(ErrorCode::kCorrupt, err.code()) << op << ": " << err.message();
      EXPECT_NE(std::string::npos, err.message().find(page)) << op << ": " << err.message();
    };
    damage(BTreePKSearch(root, Key(1), h).error(), "search");
    damage(BTreePKInsert(root, Key(2), 7, h).error(), "insert");
    damage(BTreePKDelete(root, Key(1), h).error(), "delete");
    damage(GetDataPageIDs(h, root).error(), "data pages");
    damage(BTreePKMaxKey(root, h).error(), "largest key");
    damage(BTreePKRepoint(root, Key(1), 8, h), "repoint");
    // This call returns an optional and has no way to report an error, so damage shows up as no
    // page offered.
    EXPECT_FALSE(FindLastLeafDP(h, root, 10, Key(1)).has_value()) << "a new row gets a new page";
  }
}

TEST_F(PrimaryScanTest, DataPageWithUseSizePastThePageIsFull) {
  const uint32_t page = Store(StoredRow(1, 100));
  // The used size lies beyond the end of the page. Subtracting it from the page size in unsigned
  // arithmetic would wrap to a huge room, and even a 10-byte row would then seem to fit.
  StoreLE32(mem_.Page(page), hdr::kUseSize, 20000);
  EXPECT_FALSE(FindLastLeafDP(h_, root_, 10, Key(1)).has_value());
}

}  // namespace
}  // namespace harbor::core
