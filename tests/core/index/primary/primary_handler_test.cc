#include "core/index/primary/primary_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/index/btree/tree_testing.h"
#include "core/index/datapage/data_page.h"
#include "core/index/primary/primary.h"
#include "core/index/registry/index_handler.h"
#include "core/util/errors.h"
#include "support/mem_pages.h"
#include "support/result_testing.h"

namespace harbor::core {
namespace {

using testing::CheckPrimaryTree;
using testing::MemPages;
using testing::TreeShape;

// Row images of the fixtures: version byte 1, an 8-byte big-endian ID field,
// then `pad` filler bytes. The ID field sits at stored offset 9.
constexpr KeyField kIDField{9, 8};

Bytes Image(uint64_t id, size_t pad = 0) {
  Bytes img(1 + 8 + pad, 0xAB);
  img[0] = 1;
  StoreBE64(img, 1, id);
  return img;
}

Bytes Stored(uint64_t rowID, ByteView image) {
  Bytes s(8 + image.size());
  StoreBE64(s, 0, rowID);
  std::copy(image.begin(), image.end(), s.begin() + 8);
  return s;
}

class PrimaryHandlerTest : public ::testing::Test {
 protected:
  // Inserts the row whose id (and ID field) is `id`.
  void Insert(uint64_t id, size_t pad = 0) {
    const Bytes img = Image(id, pad);
    Result<uint32_t> r = handler_.Insert(h_, root_, {}, id, img, kIDField);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(root_, *r);
  }
  std::optional<Bytes> Find(uint64_t field) const {
    return testing::OrNone(handler_.Search(h_, root_, EncodeBE64(field), kIDField));
  }
  TreeShape Shape() {
    TreeShape shape;
    EXPECT_TRUE(CheckPrimaryTree(h_, root_, &shape));
    return shape;
  }

  MemPages mem_;
  HandleDb h_ = mem_.Handle();
  PrimaryHandler handler_;
  uint32_t root_ = 0;
};

TEST_F(PrimaryHandlerTest, FirstInsertCreatesDataPageAndTreeAndReportsTheRoot) {
  Insert(1);
  ASSERT_NE(0u, root_);
  const TreeShape shape = Shape();
  ASSERT_EQ(1u, shape.entries.size());
  EXPECT_EQ(1u, shape.entries[0].first);
  Result<DataPage> page = DataPage::Load(h_, shape.entries[0].second);
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->IsDataPage());
  EXPECT_EQ(Stored(1, Image(1)), page->FindRowByPK(EncodeBE64(1)));
  EXPECT_EQ(Stored(1, Image(1)), Find(1));
}

TEST_F(PrimaryHandlerTest, RowsGoToTheLastLeafsPageUntilItHasNoRoomThenToANewPage) {
  // Stored rows of 1000 bytes: a page takes a row while dataEnd + 1000 + 8
  // stays below the page size, which holds for the first 16 rows.
  for (uint64_t id = 1; id <= 18; ++id) Insert(id, 983);
  const TreeShape shape = Shape();
  ASSERT_EQ(18u, shape.entries.size());
  const uint32_t first = shape.entries[0].second;
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(first, shape.entries[i].second) << "row " << i + 1;
  EXPECT_NE(first, shape.entries[16].second);
  EXPECT_EQ(shape.entries[16].second, shape.entries[17].second);
}

TEST_F(PrimaryHandlerTest, DeletingAnyButThePagesLastLiveRowOnlyMarksIt) {
  for (uint64_t id = 1; id <= 3; ++id) Insert(id);
  ASSERT_TRUE(handler_.DeleteByPK(h_, root_, 2).ok());
  EXPECT_FALSE(Find(2));
  EXPECT_TRUE(Find(1) && Find(3));
  EXPECT_TRUE(mem_.freed().empty());
  EXPECT_EQ(3u, Shape().entries.size());  // row 2's entry stays until its page goes
  EXPECT_EQ(ErrNotFound, handler_.DeleteByPK(h_, root_, 2));
}

// Two pages: ids 1..16 on the first, 17 and 18 on the second.
class PrimaryHandlerTwoPages : public PrimaryHandlerTest {
 protected:
  void SetUp() override {
    for (uint64_t id = 1; id <= 18; ++id) Insert(id, 983);
    const TreeShape shape = Shape();
    firstPage_ = shape.entries[0].second;
    secondPage_ = shape.entries[17].second;
  }
  uint32_t firstPage_ = 0;
  uint32_t secondPage_ = 0;
};

TEST_F(PrimaryHandlerTwoPages, LastLiveRowDeleteFreesThePageAndEveryEntryNamingIt) {
  for (uint64_t id = 1; id <= 15; ++id) ASSERT_TRUE(handler_.DeleteByPK(h_, root_, id).ok());
  EXPECT_TRUE(mem_.freed().empty());
  ASSERT_TRUE(handler_.DeleteByPK(h_, root_, 16).ok());
  EXPECT_EQ(std::vector<uint32_t>{firstPage_}, mem_.freed());
  const TreeShape shape = Shape();
  ASSERT_EQ(2u, shape.entries.size());
  for (const auto& [key, dp] : shape.entries) EXPECT_EQ(secondPage_, dp) << "key " << key;
}

TEST_F(PrimaryHandlerTwoPages, AFreedPageReusedForAnotherDataPageIsNeverReached) {
  for (uint64_t id = 1; id <= 16; ++id) ASSERT_TRUE(handler_.DeleteByPK(h_, root_, id).ok());
  // Another table's data page lands on the freed number, with a row whose id
  // and field the deleted rows had.
  DataPage foreign = DataPage::New(h_);
  ASSERT_EQ(firstPage_, foreign.PageID());
  ASSERT_TRUE(foreign.AppendRow(Stored(5, Image(5))));
  ASSERT_TRUE(foreign.Save().ok());
  const Bytes before = mem_.Page(firstPage_);

  for (uint64_t id = 1; id <= 16; ++id) {
    EXPECT_FALSE(Find(id)) << id;
    EXPECT_EQ(ErrNotFound, handler_.DeleteByPK(h_, root_, id)) << id;
    EXPECT_EQ(ErrNotFound, handler_.Update(h_, root_, {}, Image(id), id, kIDField)) << id;
  }
  EXPECT_TRUE(Find(17) && Find(18));
  EXPECT_EQ(before, mem_.Page(firstPage_));
}

TEST_F(PrimaryHandlerTwoPages, AKeyALiveRowHasIsRefusedWithNothingWritten) {
  const int saves = mem_.saves();
  const uint32_t next = mem_.next_page();
  uint32_t hint = secondPage_;
  for (uint64_t id : {1, 5, 16, 17, 18}) {
    const Bytes row = Stored(id, Image(id, 983));
    EXPECT_EQ(ErrKeyExists, handler_.insertPrebuilt(h_, root_, hint, EncodeBE64(id), row).error())
        << id;
  }
  EXPECT_EQ(saves, mem_.saves());
  EXPECT_EQ(next, mem_.next_page());
  EXPECT_EQ(18u, Shape().entries.size());
}

TEST_F(PrimaryHandlerTwoPages, ADeletedKeyIsFreeAgainAndItsEntryFollowsTheNewRow) {
  // Row 5's entry outlives its delete, naming the first page; the new row 5
  // goes to the last leaf's page (the second), and the entry is re-pointed.
  ASSERT_TRUE(handler_.DeleteByPK(h_, root_, 5).ok());
  EXPECT_FALSE(Find(5));
  Bytes again = Image(5, 983);
  again.back() = 0x55;
  ASSERT_TRUE(handler_.Insert(h_, root_, {}, 5, again, kIDField).ok());
  EXPECT_EQ(Stored(5, again), Find(5));
  EXPECT_EQ(secondPage_, testing::OrNone(BTreePKSearch(root_, EncodeBE64(5), h_)));
  EXPECT_EQ(18u, Shape().entries.size());

  // Emptying the first page frees it and drops the entries still naming it,
  // but not row 5's, which names the second page now.
  for (uint64_t id = 1; id <= 16; ++id) {
    if (id == 5) continue;
    ASSERT_TRUE(handler_.DeleteByPK(h_, root_, id).ok()) << id;
  }
  EXPECT_EQ(std::vector<uint32_t>{firstPage_}, mem_.freed());
  EXPECT_EQ(Stored(5, again), Find(5));
  EXPECT_EQ(3u, Shape().entries.size());
  ASSERT_TRUE(handler_.DeleteByPK(h_, root_, 5).ok());
  EXPECT_EQ(ErrNotFound, handler_.DeleteByPK(h_, root_, 5));
}

TEST_F(PrimaryHandlerTest, RowsArrivingInAnyOrderAreFoundUpdatedAndDeleted) {
  // Ids out of order share pages in arrival order; their pages' id ranges
  // overlap, and every row is still reached through its own entry.
  const uint64_t ids[] = {50, 3, 99, 1, 75, 20, 2, 60, 98, 4};
  for (uint64_t id : ids) Insert(id, 983);
  for (uint64_t id : ids) EXPECT_EQ(Stored(id, Image(id, 983)), Find(id)) << id;
  for (uint64_t miss : {0, 5, 51, 100}) EXPECT_FALSE(Find(miss)) << miss;
  Bytes changed = Image(98, 983);
  changed.back() = 0x11;
  ASSERT_TRUE(handler_.Update(h_, root_, {}, changed, 98, kIDField).ok());
  EXPECT_EQ(Stored(98, changed), Find(98));
  for (uint64_t id : {3, 60, 1}) ASSERT_TRUE(handler_.DeleteByPK(h_, root_, id).ok()) << id;
  for (uint64_t id : {50, 99, 75, 20, 2, 4}) EXPECT_TRUE(Find(id)) << id;
  for (uint64_t id : {3, 60, 1}) EXPECT_FALSE(Find(id)) << id;
}

TEST_F(PrimaryHandlerTest, RowsArrivingOutOfOrderFillEachPageBeforeTheNext) {
  // 1000-byte stored rows: 16 fit a page. Without the hint every row after
  // the first page filled up would start a page of its own, since the last
  // entry of its leaf names the full first page.
  const uint64_t ids[] = {40, 7,  33, 1,  29, 12, 48, 3,  21, 45, 16, 9,  37, 26, 5,  42,
                          18, 31, 2,  47, 11, 24, 39, 14, 35, 8,  44, 20, 27, 6,  50, 15};
  uint32_t hint = 0;
  for (uint64_t id : ids) {
    ASSERT_TRUE(handler_.insertRow(h_, root_, hint, id, Image(id, 983)).ok()) << id;
  }
  std::set<uint32_t> pages;
  for (const auto& [key, dp] : Shape().entries) pages.insert(dp);
  EXPECT_EQ(2u, pages.size());
  for (uint64_t id : ids) EXPECT_EQ(Stored(id, Image(id, 983)), Find(id)) << id;
}

TEST_F(PrimaryHandlerTwoPages, AHintNamingAPageThatIsNoLongerThisIndexsIsPassedOver) {
  // The second page fills up; the hint names the first page, whose rows go,
  // and which is freed; another table's data page takes its number, with
  // room to spare.
  for (uint64_t id = 19; id <= 32; ++id) Insert(id, 983);
  ASSERT_FALSE(FindLastLeafDP(h_, root_, 1000, EncodeBE64(1)).has_value());
  uint32_t hint = firstPage_;
  for (uint64_t id = 1; id <= 16; ++id) ASSERT_TRUE(handler_.DeleteByPK(h_, root_, id).ok());
  DataPage foreign = DataPage::New(h_);
  ASSERT_EQ(firstPage_, foreign.PageID());
  ASSERT_TRUE(foreign.AppendRow(Stored(17, Image(17))));
  ASSERT_TRUE(foreign.Save().ok());
  const Bytes before = mem_.Page(firstPage_);
  // Key 1's leaf ends with an entry naming the full second page.
  ASSERT_TRUE(handler_.insertRow(h_, root_, hint, 1, Image(1, 983)).ok());
  EXPECT_EQ(before, mem_.Page(firstPage_));
  EXPECT_NE(firstPage_, hint);
  EXPECT_NE(firstPage_, testing::OrNone(BTreePKSearch(root_, EncodeBE64(1), h_)));
  EXPECT_EQ(Stored(1, Image(1, 983)), Find(1));
}

TEST_F(PrimaryHandlerTest, AnInsertWhoseKeysPageCannotBeReadWritesNothing) {
  Insert(1);
  mem_.MakeUnreadable(Shape().entries[0].second);
  const int saves = mem_.saves();
  // Whether row 1 is live cannot be told: the insert is refused.
  EXPECT_EQ(ErrorCode::kIO, handler_.Insert(h_, root_, {}, 1, Image(1), kIDField).error().code());
  EXPECT_EQ(saves, mem_.saves());
}

TEST_F(PrimaryHandlerTest, UpdateOfTheSameLengthRewritesTheRowInPlace) {
  Insert(1, 4);
  Insert(2, 4);
  Bytes changed = Image(2, 4);
  changed.back() = 0x11;
  ASSERT_TRUE(handler_.Update(h_, root_, {}, changed, 2, kIDField).ok());
  EXPECT_EQ(Stored(2, changed), Find(2));
  Result<DataPage> page = DataPage::Load(h_, Shape().entries[0].second);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(2u, page->Count());  // no slot was added
}

TEST_F(PrimaryHandlerTest, UpdateReportsAMissingRowAndARowTooLongForItsSlot) {
  uint32_t empty = 0;
  EXPECT_EQ(ErrNotFound, handler_.Update(h_, empty, {}, Image(1), 1, kIDField));
  Insert(1);
  EXPECT_EQ(ErrNotFound, handler_.Update(h_, root_, {}, Image(9), 9, kIDField));
  EXPECT_EQ(errRowTooLarge, handler_.Update(h_, root_, {}, Image(1, 1), 1, kIDField));
  EXPECT_EQ(Stored(1, Image(1)), Find(1));
}

TEST_F(PrimaryHandlerTest, AKeyThatIsNotEightBytesFindsNothing) {
  Insert(1);
  const Bytes key = EncodeBE64(1);
  for (size_t len : {0, 4, 7, 9, 16}) {
    Bytes k(len, 0);
    std::copy_n(key.begin(), std::min<size_t>(len, 8), k.begin());
    EXPECT_FALSE(testing::OrNone(handler_.Search(h_, root_, k, kIDField))) << len;
    EXPECT_EQ(ErrNotFound, handler_.Delete(h_, root_, k, kIDField)) << len;
  }
  EXPECT_TRUE(Find(1));
}

TEST_F(PrimaryHandlerTest, ATreeEntryNamingAForeignPageNeverChangesIt) {
  // A damaged entry: key 1 names a page of another kind whose bytes happen to
  // read as a data page slot holding row 1.
  const uint32_t foreign = h_.NewPage();
  Bytes img = NewPageBuffer();
  const Bytes row = Stored(1, Image(1));
  const auto end = static_cast<uint32_t>(dphdr::kSlots + 4 + row.size());
  PageHdr{.Type = IndexMetaIndex, .PageID = foreign, .UseSize = end}.Write(img);
  StoreLE32(img, dphdr::kRowCount, 1);
  StoreLE32(img, dphdr::kSlots, static_cast<uint32_t>(row.size()));
  std::copy(row.begin(), row.end(), img.begin() + dphdr::kSlots + 4);
  ASSERT_TRUE(h_.SavePage(foreign, img).ok());
  Result<BTreePKInsertResult> ins = BTreePKInsert(0, EncodeBE64(1), foreign, h_);
  ASSERT_TRUE(ins.ok());
  root_ = ins->root;

  EXPECT_FALSE(Find(1));
  EXPECT_EQ(ErrNotFound, handler_.DeleteByPK(h_, root_, 1));
  EXPECT_EQ(ErrNotFound, handler_.Update(h_, root_, {}, Image(1), 1, kIDField));
  Insert(2);  // the foreign page is passed over for a new data page
  EXPECT_TRUE(Find(2));
  Insert(1);  // no live row 1: the entry is re-pointed to a data page
  EXPECT_EQ(Stored(1, Image(1)), Find(1));
  EXPECT_EQ(img, mem_.Page(foreign));
}

TEST_F(PrimaryHandlerTest, AnInsertTheTreeRefusesStoresNothing) {
  Insert(1);
  const uint32_t rootBefore = root_;
  mem_.MakeUnreadable(root_);
  const uint32_t next = mem_.next_page();
  const int saves = mem_.saves();
  Result<uint32_t> r = handler_.Insert(h_, root_, {}, 2, Image(2), kIDField);
  EXPECT_EQ("injected read failure", r.error().message());
  EXPECT_EQ(rootBefore, root_);
  EXPECT_EQ(next, mem_.next_page()) << "no page was taken";
  EXPECT_EQ(saves, mem_.saves());
}

TEST_F(PrimaryHandlerTest, ARowNoPageCanHoldIsRefusedBeforeAnyPageIsTaken) {
  const uint32_t next = mem_.next_page();
  Result<uint32_t> r =
      handler_.Insert(h_, root_, {}, 1, Bytes(DataPageMaxRowSize - 7, 1), kIDField);
  EXPECT_EQ(errRowTooLarge, r.error());
  EXPECT_EQ(0u, root_);
  EXPECT_EQ(next, mem_.next_page());
  // The largest row that fits is taken.
  Insert(1, DataPageMaxRowSize - 17);
  EXPECT_TRUE(Find(1));
}

TEST(IndexRegistry, PrimaryKindIsServedAndUnassignedCodesHaveNothing) {
  ASSERT_NE(nullptr, Compose().GetHandler(IndexTypePrimary));
  EXPECT_NE(nullptr, Compose().GetHandler(IndexTypePrimary)->asPrimary());
  for (uint8_t t : {0, 6, 9, 255}) {
    EXPECT_EQ(nullptr, Compose().GetHandler(t)) << int{t};
    EXPECT_EQ(nullptr, Compose().GetEntryHandler(t)) << int{t};
  }
}

TEST(IndexRegistry, ALaterRegistrationReplacesAnEarlierOneAndHandlersMayBeShared) {
  ComposeType registry;
  const auto first = std::make_shared<PrimaryHandler>();
  const auto second = std::make_shared<PrimaryHandler>();
  registry.RegisterHandler(3, first);
  registry.RegisterHandler(5, first);
  registry.RegisterHandler(3, second);
  EXPECT_EQ(second.get(), registry.GetHandler(3));
  EXPECT_EQ(first.get(), registry.GetHandler(5));
  EXPECT_EQ(nullptr, registry.GetHandler(4));
}

}  // namespace
}  // namespace harbor::core
