#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/index/btree/primary.h"
#include "core/index/btree/tree_testing.h"
#include "core/util/errors.h"
#include "support/mem_pages.h"

namespace harbor::core {
namespace {

using testing::BuildTwoLevelTree;
using testing::FixtureDP;
using testing::Key;
using testing::MemPages;

// A stored row: row id, schema version byte, an 8-byte field, then padding.
Bytes StoredRow(uint64_t pk, uint64_t field, size_t padding = 4) {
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
    if (root_ != 0) page = FindLastLeafDP(h_, root_, static_cast<uint32_t>(row.size() + 4), row);
    if (!page) page = DataPage::New(h_);
    EXPECT_TRUE(page->AppendRow(row));
    EXPECT_TRUE(page->Save().ok());
    Result<BTreePKInsertResult> r =
        BTreePKInsert(root_, ByteView(row).first(8), page->PageID(), h_);
    EXPECT_TRUE(r.ok());
    root_ = r->root;
    return page->PageID();
  }
  DataPage Load(uint32_t pid) {
    Result<DataPage> p = DataPage::Load(h_, pid);
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
  }

  MemPages mem_;
  HandleDb h_ = mem_.Handle();
  uint32_t root_ = 0;
};

TEST_F(PrimaryScanTest, GetDataPageIDsListsEachPageOnceInFirstMetOrder) {
  EXPECT_TRUE(GetDataPageIDs(h_, 0).empty());
  auto insert = [&](uint64_t key, uint32_t dp) {
    Result<BTreePKInsertResult> r = BTreePKInsert(root_, Key(key), dp, h_);
    ASSERT_TRUE(r.ok());
    root_ = r->root;
  };
  // 3000 keys over three leaves and eight pages, 400 keys a page; then a key
  // at the far end naming the first page again and one in front naming a
  // page of its own.
  for (uint64_t k = 1; k <= 3000; ++k) insert(k, 500 + static_cast<uint32_t>((k - 1) / 400));
  insert(3001, 500);
  insert(0, 999);
  EXPECT_EQ((std::vector<uint32_t>{999, 500, 501, 502, 503, 504, 505, 506, 507}),
            GetDataPageIDs(h_, root_));
}

TEST_F(PrimaryScanTest, FindLastLeafDPOffersThePageExactlyWhenTheRowFits) {
  Store(StoredRow(1, 1, 100));
  const uint32_t second = Store(StoredRow(2, 2, 100));
  const uint32_t dataEnd = Load(second).DataEnd();
  // The page named by the leaf's last entry, whatever key routed there.
  const uint32_t room = kPageSize - dataEnd - 4;  // rowSize must stay below this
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
    Result<BTreePKInsertResult> r = BTreePKInsert(0, Key(1), 0, h_);
    ASSERT_TRUE(r.ok());
    std::optional<btNode> leaf = btLoad(h_, r->root);
    leaf->setPID(0, c.target(r->root));
    ASSERT_TRUE(btSave(h_, *leaf).ok());
    EXPECT_EQ(c.found, FindLastLeafDP(h_, r->root, 10, Key(1)).has_value());
  }
}

TEST_F(PrimaryScanTest, ScanDeleteOfThePagesLastLiveRowLeavesSavingAndFreeingToTheCaller) {
  const uint32_t page = Store(StoredRow(1, 100));
  ASSERT_EQ(page, Store(StoredRow(2, 200)));
  DataPage earlier = Load(page);
  ASSERT_TRUE(earlier.DeleteByPK(Key(1)));
  ASSERT_TRUE(earlier.Save().ok());
  const int saves = mem_.saves();

  Result<ScanHit> hit = ScanAndDeleteByPK(root_, h_, Key(2));
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(2u, hit->rowID);
  EXPECT_EQ(page, hit->page.PageID());
  EXPECT_TRUE(hit->page.AllDeleted());
  // The caller removes every entry naming the page before freeing it.
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), hit->page.SlotRowIDs());

  // Nothing was written: no half-deleted row, no tree entry removed.
  EXPECT_EQ(saves, mem_.saves());
  EXPECT_TRUE(Load(page).FindRowByPK(Key(2)).has_value());
  EXPECT_EQ(page, BTreePKSearch(root_, Key(1), h_));
  EXPECT_EQ(page, BTreePKSearch(root_, Key(2), h_));
}

TEST_F(PrimaryScanTest, ScanDeleteMarksInMemoryUntilTheCallerSaves) {
  Store(StoredRow(3, 30));
  const uint32_t page = Store(StoredRow(4, 40));
  Store(StoredRow(5, 50));
  Result<ScanHit> hit = ScanAndDeleteByPK(root_, h_, Key(4));
  ASSERT_TRUE(hit.ok());
  EXPECT_FALSE(hit->page.AllDeleted());
  EXPECT_TRUE(Load(page).FindRowByPK(Key(4)).has_value());
  ASSERT_TRUE(hit->page.Save().ok());
  EXPECT_FALSE(Load(page).FindRowByPK(Key(4)).has_value());
  EXPECT_TRUE(Load(page).FindRowByPK(Key(5)).has_value());
}

TEST_F(PrimaryScanTest, ScanDeleteMatchesTheIndexedFieldElseTheRowID) {
  Store(StoredRow(1, 100));
  Store(StoredRow(2, 200));
  Store(StoredRow(3, 300));
  // The field of row 2 holds 200; the row id given does not matter then.
  Result<ScanHit> byField = ScanAndDelete(root_, h_, Key(200), 9, 8, Key(77));
  ASSERT_TRUE(byField.ok());
  EXPECT_EQ(2u, byField->rowID);
  // No field holds 12345: the row id 3 decides.
  Result<ScanHit> byPK = ScanAndDelete(root_, h_, Key(12345), 9, 8, Key(3));
  ASSERT_TRUE(byPK.ok());
  EXPECT_EQ(3u, byPK->rowID);
  // A key narrower than the field is no match for it.
  EXPECT_EQ(ErrNotFound, ScanAndDelete(root_, h_, Bytes{0, 0, 1}, 9, 8, Key(77)).error());
  EXPECT_EQ(ErrNotFound, ScanAndDelete(0, h_, Key(200), 9, 8, Key(2)).error());
  EXPECT_EQ(ErrNotFound, ScanAndDeleteByPK(root_, h_, Key(9)).error());
}

TEST_F(PrimaryScanTest, ScanUpdateRewritesInPlaceButNeverLonger) {
  Store(StoredRow(1, 100));
  const uint32_t page = Store(StoredRow(2, 200));
  ASSERT_TRUE(ScanAndUpdate(root_, h_, Key(2), StoredRow(2, 222)).ok());
  EXPECT_EQ(StoredRow(2, 222), Load(page).FindRowByPK(Key(2)));

  const int saves = mem_.saves();
  EXPECT_EQ(ErrNotFound, ScanAndUpdate(root_, h_, Key(2), StoredRow(2, 999, 5)));
  EXPECT_EQ(ErrNotFound, ScanAndUpdate(root_, h_, Key(8), StoredRow(8, 1)));
  EXPECT_EQ(ErrNotFound, ScanAndUpdate(0, h_, Key(2), StoredRow(2, 1)));
  EXPECT_EQ(saves, mem_.saves());
  EXPECT_EQ(StoredRow(2, 222), Load(page).FindRowByPK(Key(2)));
}

TEST_F(PrimaryScanTest, LeafChainThatLoopsEndsEveryWalk) {
  std::vector<uint32_t> leaves;
  root_ = BuildTwoLevelTree(mem_, {2, 2, 2}, &leaves);
  for (uint32_t back : {leaves[0], leaves[2]}) {  // back to the start, and onto itself
    std::optional<btNode> last = btLoad(h_, leaves[2]);
    last->setNextPage(back);
    ASSERT_TRUE(btSave(h_, *last).ok());
    EXPECT_EQ(6u, GetDataPageIDs(h_, root_).size());
    EXPECT_EQ(ErrNotFound, ScanAndDeleteByPK(root_, h_, Key(1)).error());
    EXPECT_EQ(ErrNotFound, ScanAndUpdate(root_, h_, Key(1), StoredRow(1, 1)));
  }
}

// Every entry point meets the same damaged root and answers with an error or
// not-found; under the asan preset this also shows nothing reads past a page.
TEST_F(PrimaryScanTest, DamagedNodesGiveErrorsOrNotFound) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"CountOfAMillion", [](Bytes& p) { StoreLE32(p, hdr::kCount, 1000000); }},
      {"EntryLen16", [](Bytes& p) { StoreLE16(p, hdr::kEntryLen, 16); }},
      {"InternalNodeNamingItself",
       [](Bytes& p) {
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
    c.damage(mem.Page(root));

    EXPECT_FALSE(BTreePKSearch(root, Key(1), h).has_value());
    EXPECT_EQ(errLoadFailed, BTreePKInsert(root, Key(2), 7, h).error());
    EXPECT_EQ(ErrNotFound, BTreePKDelete(root, Key(1), h).error());
    EXPECT_FALSE(FindLastLeafDP(h, root, 10, Key(1)).has_value());
    EXPECT_TRUE(GetDataPageIDs(h, root).empty());
    EXPECT_EQ(ErrNotFound, ScanAndDeleteByPK(root, h, Key(1)).error());
    EXPECT_EQ(ErrNotFound, ScanAndDelete(root, h, Key(1), 9, 8, Key(1)).error());
    EXPECT_EQ(ErrNotFound, ScanAndUpdate(root, h, Key(1), StoredRow(1, 1)));
  }
}

TEST_F(PrimaryScanTest, DataPageWithUseSizePastThePageIsFullButStillScanned) {
  const uint32_t page = Store(StoredRow(1, 100));
  StoreLE32(mem_.Page(page), hdr::kUseSize, 20000);
  EXPECT_FALSE(FindLastLeafDP(h_, root_, 10, Key(1)).has_value());
  Result<ScanHit> hit = ScanAndDeleteByPK(root_, h_, Key(1));
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(1u, hit->rowID);
}

}  // namespace
}  // namespace harbor::core
