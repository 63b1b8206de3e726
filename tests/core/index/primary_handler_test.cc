#include "core/index/primary_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/index/btree/primary.h"
#include "core/index/btree/tree_testing.h"
#include "core/index/datapage/data_page.h"
#include "core/index/index_handler.h"
#include "core/util/errors.h"
#include "support/mem_pages.h"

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
  // Inserts row id `id` whose ID field holds `field` (the id itself by
  // default).
  void Insert(uint64_t id, std::optional<uint64_t> field = std::nullopt, size_t pad = 0) {
    const Bytes img = Image(field.value_or(id), pad);
    Result<uint32_t> r = handler_.Insert(h_, root_, {}, id, img, kIDField);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(root_, *r);
  }
  std::optional<Bytes> Find(uint64_t field) const {
    return handler_.Search(h_, root_, EncodeBE64(field), kIDField);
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
  for (uint64_t id = 1; id <= 18; ++id) Insert(id, std::nullopt, 983);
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
    for (uint64_t id = 1; id <= 18; ++id) Insert(id, std::nullopt, 983);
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

TEST_F(PrimaryHandlerTwoPages, DuplicateRowIDIsStoredWithoutEntryAndItsScannedDeleteFreesToo) {
  // Id 5 is in the tree already: the row goes to the last leaf's page (the
  // second) and the tree keeps naming the first page for 5.
  const Bytes dup = Stored(5, Image(5));
  Result<uint32_t> r = handler_.insertPrebuilt(h_, root_, EncodeBE64(5), dup);
  ASSERT_TRUE(r.ok());
  TreeShape shape = Shape();
  EXPECT_EQ(18u, shape.entries.size());
  Result<DataPage> second = DataPage::Load(h_, secondPage_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(3u, second->Count());

  for (uint64_t id = 1; id <= 16; ++id) ASSERT_TRUE(handler_.DeleteByPK(h_, root_, id).ok());
  // The copy on the second page is found only by the scan, which hands its
  // page back to be saved or freed like any other.
  ASSERT_TRUE(handler_.DeleteByPK(h_, root_, 5).ok());
  ASSERT_TRUE(handler_.DeleteByPK(h_, root_, 17).ok());
  EXPECT_EQ(std::vector<uint32_t>{firstPage_}, mem_.freed());
  ASSERT_TRUE(handler_.DeleteByPK(h_, root_, 18).ok());
  EXPECT_EQ((std::vector<uint32_t>{firstPage_, secondPage_}), mem_.freed());
  shape = Shape();
  EXPECT_TRUE(shape.entries.empty());
}

TEST_F(PrimaryHandlerTest, UpdateOfTheSameLengthRewritesTheRowInPlace) {
  Insert(1, std::nullopt, 4);
  Insert(2, std::nullopt, 4);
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

TEST_F(PrimaryHandlerTest, SearchAndDeleteActOnTheRowWhoseFieldEqualsTheKey) {
  // Row ids 1, 2, 3 hold the ID values 1000, 5, 42.
  Insert(1, 1000);
  Insert(2, 5);
  Insert(3, 42);
  EXPECT_EQ(Stored(2, Image(5)), Find(5));
  // Row 1 is what the tree finds for key 1, but its field holds 1000.
  EXPECT_FALSE(Find(1));
  EXPECT_EQ(ErrNotFound, handler_.Delete(h_, root_, EncodeBE64(3), kIDField));
  ASSERT_TRUE(handler_.Delete(h_, root_, EncodeBE64(42), kIDField).ok());
  EXPECT_FALSE(Find(42));
  EXPECT_EQ(Stored(1, Image(1000)), Find(1000));
  EXPECT_EQ(Stored(2, Image(5)), Find(5));
}

TEST_F(PrimaryHandlerTest, AKeyThatIsNotTheFieldsWidthFindsNothing) {
  Insert(1);
  const Bytes key = EncodeBE64(1);
  for (size_t len : {0, 4, 7, 9, 16}) {
    Bytes k(len, 0);
    std::copy_n(key.begin(), std::min<size_t>(len, 8), k.begin());
    EXPECT_FALSE(handler_.Search(h_, root_, k, kIDField)) << len;
    EXPECT_EQ(ErrNotFound, handler_.Delete(h_, root_, k, kIDField)) << len;
  }
  EXPECT_FALSE(handler_.Search(h_, root_, key, KeyField{9, 0}));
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
  EXPECT_EQ(img, mem_.Page(foreign));
  EXPECT_TRUE(Find(2));
}

TEST_F(PrimaryHandlerTest, AnInsertTheTreeRefusesStoresNothing) {
  Insert(1);
  const uint32_t rootBefore = root_;
  mem_.MakeUnreadable(root_);
  const uint32_t fresh = mem_.next_page();
  Result<uint32_t> r = handler_.Insert(h_, root_, {}, 2, Image(2), kIDField);
  EXPECT_EQ(errLoadFailed, r.error());
  EXPECT_EQ(rootBefore, root_);
  EXPECT_FALSE(mem_.Has(fresh));
  EXPECT_EQ(std::vector<uint32_t>{fresh}, mem_.freed());
}

TEST_F(PrimaryHandlerTest, ARowNoPageCanHoldIsRefusedBeforeAnyPageIsTaken) {
  const uint32_t next = mem_.next_page();
  Result<uint32_t> r =
      handler_.Insert(h_, root_, {}, 1, Bytes(DataPageMaxRowSize - 7, 1), kIDField);
  EXPECT_EQ(errRowTooLarge, r.error());
  EXPECT_EQ(0u, root_);
  EXPECT_EQ(next, mem_.next_page());
  // The largest row that fits is taken.
  Insert(1, std::nullopt, DataPageMaxRowSize - 17);
  EXPECT_TRUE(Find(1));
}

TEST(IndexRegistry, PrimaryKindIsServedAndUnassignedCodesHaveNothing) {
  EXPECT_NE(nullptr, dynamic_cast<const PrimaryHandler*>(Compose().GetHandler(IndexTypePrimary)));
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
