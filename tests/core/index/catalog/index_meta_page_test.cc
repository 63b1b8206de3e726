/*
 * Checks how the catalog keeps 60-byte index records in a chain of pages, and what it leaves
 * untouched when it refuses a call. The fixture prepares one empty page, the tests change it
 * through catalog_, and a second catalog object is then loaded from the same in-memory pages,
 * which tells what was stored from what was only held in memory. Refusals are judged by comparing
 * save counts, the next free page number and page bytes from before and after the call. A derived
 * fixture adds a second page by hand, and its test damages the pages case by case.
 */
#include "core/index/catalog/index_meta_page.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/util/errors.h"
#include "support/mem_pages.h"

namespace harbor::core {
namespace {

using testing::MemPages;

const std::string kName30 = "abcdefghijklmnopqrstuvwxyz0123";  // 30 bytes
// Fills the 24-byte name field of a record exactly, with no room for a closing zero byte, so it is
// the longest name the catalog takes.
const std::string kName24 = kName30.substr(0, 24);

class IndexCatalog : public ::testing::Test {
 protected:
  // InitNew works on a page that exists already, so the page is taken first. Its number is kept
  // because Reloaded has to start from it.
  void SetUp() override {
    first_ = pages_.Handle().NewPage();
    ASSERT_TRUE(catalog_.InitNew(first_).ok());
  }

  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. After a failure
  // the test goes on with a blank IndexMeta.
  IndexMeta Create(const std::string& name, uint8_t type, std::vector<uint8_t> fields = {0}) {
    Result<IndexMeta> m = catalog_.CreateIndex(name, type, fields);
    EXPECT_TRUE(m.ok()) << name << ": " << m.error().message();
    return m.ok() ? *m : IndexMeta{};
  }

  // A second catalog object loaded from the same pages, as after reopening.
  IndexMetaPage Reloaded(Error* status = nullptr) {
    IndexMetaPage again(pages_.Handle());
    // A failed Init can still leave the records read before the damage in metas, so the error is
    // handed out beside the object and does not replace it.
    Error err = again.Init(first_);
    if (status != nullptr) *status = err;
    return again;
  }

  static std::vector<std::string> Names(const IndexMetaPage& c) {
    std::vector<std::string> out;
    for (const IndexMeta& m : c.metas()) out.emplace_back(m.Name());
    return out;
  }

  MemPages pages_;
  // Has to stay below pages_: members are initialised in the order of declaration, and this one
  // takes its handle from pages_.
  IndexMetaPage catalog_{pages_.Handle()};
  uint32_t first_ = 0;
};

TEST_F(IndexCatalog, RecordIsSixtyLittleEndianBytesAppendedAtUseSize) {
  Create("pk_id", IndexTypePrimary, {3, 1});
  const Bytes& page = pages_.Page(first_);
  EXPECT_EQ(IndexMetaIndex, page[0]);
  // UseSize counts the page header too: 20 + 60 = 80. It is therefore also the offset at which the
  // next record goes.
  EXPECT_EQ(80u, LoadLE32(page, hdr::kUseSize));
  // The name takes bytes 0 to 23, padded with zeros, then come the type at 24, the field count at
  // 25 and the field numbers from 26 on. Comparing all 60 bytes also catches stray values in the
  // unused rest.
  Bytes want(60, 0);
  std::copy_n("pk_id", 5, want.begin());
  want[24] = IndexTypePrimary;
  want[25] = 2;
  want[26] = 3;
  want[27] = 1;
  EXPECT_EQ(want, Bytes(page.begin() + 20, page.begin() + 80));

  IndexMetaPage again = Reloaded();
  ASSERT_EQ(1u, again.metas().size());
  const IndexMeta& m = again.metas()[0];
  EXPECT_EQ("pk_id", m.Name());
  EXPECT_EQ(0u, m.EntryPage);  // no index page until the first row
  EXPECT_EQ((std::vector<uint8_t>{3, 1}),
            std::vector<uint8_t>(m.Fields().begin(), m.Fields().end()));
  // Neither the page number nor the offset is among the 60 bytes compared above; the load fills
  // them in from where it found the record.
  EXPECT_EQ(first_, m.metaPageID);
  EXPECT_EQ(20u, m.metaOffset);
}

TEST_F(IndexCatalog, FieldCountMustBeOneToSixteen) {
  // The record has one byte for the count, where 256 would turn into 0 and 257 into 1, which looks
  // valid. The check has to see the full size before it is narrowed.
  struct Case {
    size_t count;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {16, true}, {17, false}, {256, false}, {257, false}};
  for (const Case& c : cases) {
    const int saves = pages_.saves();
    Result<IndexMeta> m =
        catalog_.CreateIndex("i" + std::to_string(c.count), IndexTypeBTree, Bytes(c.count, 0));
    EXPECT_EQ(c.ok, m.ok()) << c.count << " fields";
    if (!c.ok) {
      EXPECT_EQ(ErrIndexFieldCount, m.error());
      EXPECT_EQ("索引字段数量必须在 1-16 之间", m.error().message());
      EXPECT_EQ(saves, pages_.saves());
    }
  }
}

// The name alone decides: the second call asks for another type and another field and is still
// refused.
TEST_F(IndexCatalog, LiveNameIsTakenOnce) {
  Create("by_name", IndexTypeBTree);
  const int saves = pages_.saves();
  Result<IndexMeta> again = catalog_.CreateIndex("by_name", IndexTypePrimary, Bytes{1});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(ErrIndexExists, again.error());
  EXPECT_EQ("索引已存在", again.error().message());
  EXPECT_EQ(saves, pages_.saves());
}

// A name the record cannot give back as it was given is refused, never cut:
// a cut name would take another name's place.
TEST_F(IndexCatalog, NamesARecordCannotHoldAreRefusedAndWriteNothing) {
  const int saves = pages_.saves();
  // In turn 30 bytes, one byte too many, no bytes, and a zero byte inside. As zeros pad short
  // names, a reader stopping at the first zero would give back "a" for the last one.
  for (const std::string& name : {kName30, kName24 + "y", std::string(), std::string("a\0b", 3)}) {
    Result<IndexMeta> m = catalog_.CreateIndex(name, IndexTypeBTree, Bytes{0});
    ASSERT_FALSE(m.ok()) << name;
    EXPECT_EQ(ErrorCode::kInvalidArgument, m.error().code()) << m.error().message();
  }
  EXPECT_EQ(saves, pages_.saves());
  EXPECT_TRUE(catalog_.metas().empty());
  // Either long name, if cut, would have been stored as exactly these 24 bytes, so this create
  // also shows that the name is still free.
  Create(kName24, IndexTypePrimary);
  EXPECT_EQ(kName24, catalog_.metas()[0].Name());
}

// Records as a version that cut long names wrote them: two indexes whose
// stored names coincide. They load, and each is rewritten in its own slot.
TEST_F(IndexCatalog, SaveMetaRewritesItsOwnRecordWhenStoredNamesCoincide) {
  Bytes& page = pages_.Page(first_);
  // Written by hand, since CreateIndex refuses a name that is already there. Each pass puts a
  // record at UseSize and moves UseSize on by 60: the first lies at 20, the second at 80, and
  // UseSize ends at 140.
  for (const uint8_t type : {IndexTypePrimary, IndexTypeBTree}) {
    IndexMeta m;
    std::copy(kName24.begin(), kName24.end(), m.IndexName.begin());
    m.IndexType = type;
    m.FieldCnt = 1;
    const uint32_t at = PageHdr::Read(page).UseSize;
    m.Encode(MutableByteView(page).subspan(at, IndexMeta::kSize));
    StoreLE32(page, hdr::kUseSize, at + IndexMeta::kSize);
  }
  Error status;
  IndexMetaPage loaded = Reloaded(&status);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(2u, loaded.metas().size());
  // A save that searched by name would send both writes to the record at 20, and the one at 80
  // would still read EntryPage 0 instead of 77. Only the position kept in each meta tells the two
  // apart.
  loaded.metas()[1].EntryPage = 77;
  ASSERT_TRUE(loaded.saveMeta(loaded.metas()[1]).ok());
  loaded.metas()[0].EntryPage = 55;
  ASSERT_TRUE(loaded.saveMeta(loaded.metas()[0]).ok());

  IndexMetaPage again = Reloaded();
  ASSERT_EQ(2u, again.metas().size());
  EXPECT_EQ(IndexTypePrimary, again.metas()[0].IndexType);
  EXPECT_EQ(55u, again.metas()[0].EntryPage);
  EXPECT_EQ(IndexTypeBTree, again.metas()[1].IndexType);
  EXPECT_EQ(77u, again.metas()[1].EntryPage);
}

TEST_F(IndexCatalog, SaveMetaOfAnUnreadablePageWritesNothing) {
  IndexMeta m = Create("pk", IndexTypePrimary);
  m.EntryPage = 9;
  pages_.MakeUnreadable(first_);
  const int saves = pages_.saves();
  EXPECT_FALSE(catalog_.saveMeta(m).ok());
  EXPECT_EQ(saves, pages_.saves());
  IndexMeta nowhere = m;
  // Page number 0 stands for no page, so a record without a position must be refused and not
  // written to some other place.
  nowhere.metaPageID = 0;
  EXPECT_FALSE(catalog_.saveMeta(nowhere).ok());
}

// A page has room for 272 records: 20 + 272 * 60 = 16340 of its 16384 bytes, and the 44 left over
// are too few for another.
TEST_F(IndexCatalog, The273rdIndexStartsASecondPageAndAllReloadInOrder) {
  std::vector<std::string> want;
  for (int i = 0; i < 273; ++i) {
    want.push_back("idx" + std::to_string(i));
    Create(want.back(), IndexTypeBTree);
  }
  const Bytes& firstPage = pages_.Page(first_);
  EXPECT_EQ(20u + 272 * 60, LoadLE32(firstPage, hdr::kUseSize));
  const uint32_t second = LoadLE32(firstPage, hdr::kNextPage);
  ASSERT_NE(0u, second);
  EXPECT_EQ(second, catalog_.lastPageID());
  EXPECT_EQ(80u, LoadLE32(pages_.Page(second), hdr::kUseSize));
  EXPECT_EQ(second, catalog_.metas().back().metaPageID);

  Error status;
  IndexMetaPage again = Reloaded(&status);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(want, Names(again));
  EXPECT_EQ(second, again.lastPageID());
}

TEST_F(IndexCatalog, TableWithoutCatalogPageGetsOneOnItsFirstIndex) {
  IndexMetaPage empty(pages_.Handle());
  // Init with 0 succeeds and leaves the catalog without a page. The first CreateIndex then takes
  // one and reports it through firstPageID, the number a later Init needs to find the records.
  ASSERT_TRUE(empty.Init(0).ok());
  // Read before the call, as it is the number that the next page taken will get.
  const uint32_t expected = pages_.next_page();
  Result<IndexMeta> m = empty.CreateIndex("pk", IndexTypePrimary, Bytes{0});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(expected, empty.firstPageID());
  EXPECT_EQ(expected, m->metaPageID);
  IndexMetaPage again(pages_.Handle());
  ASSERT_TRUE(again.Init(expected).ok());
  EXPECT_EQ(std::vector<std::string>{"pk"}, Names(again));
}

TEST_F(IndexCatalog, UnreadableLastPageRefusesTheIndexAndWritesNothing) {
  Create("pk", IndexTypePrimary);
  // A copy, since a reference would follow any change to the page and compare equal to itself.
  const Bytes before = pages_.Page(first_);
  const int saves = pages_.saves();
  const uint32_t next = pages_.next_page();
  pages_.MakeUnreadable(first_);

  Result<IndexMeta> m = catalog_.CreateIndex("sec", IndexTypeBTree, Bytes{1});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(ErrorCode::kIO, m.error().code());
  EXPECT_EQ(saves, pages_.saves());
  // The last page has to be read before a new page is taken or metas grows; otherwise a refused
  // create would leave a page outside the chain or an index that exists only in memory.
  EXPECT_EQ(next, pages_.next_page());
  EXPECT_EQ(before, pages_.Page(first_));
  EXPECT_EQ(1u, catalog_.metas().size());
}

TEST_F(IndexCatalog, SecondaryBelongsToTheNearestEarlierPrimaryOrTimeIndex) {
  Create("S1", IndexTypeCompose);
  Create("P", IndexTypePrimary);
  Create("S2", IndexTypeBTree);
  Create("T", IndexTypeTime);
  Create("S3", IndexTypeCompose);
  // Order of creation decides. S1 has no primary or time index before it, S2 gets P, and S3 gets T
  // because T is nearer than P. P and T themselves and an unknown name give nullptr.
  struct Case {
    const char* secondary;
    const char* primary;  // nullptr: none
  } cases[] = {{"S1", nullptr}, {"S2", "P"},    {"S3", "T"},
               {"P", nullptr},  {"T", nullptr}, {"missing", nullptr}};
  for (const Case& c : cases) {
    IndexMeta* p = catalog_.getPrimaryFor(c.secondary);
    if (c.primary == nullptr) {
      EXPECT_EQ(nullptr, p) << c.secondary;
    } else {
      ASSERT_NE(nullptr, p) << c.secondary;
      EXPECT_EQ(c.primary, p->Name()) << c.secondary;
    }
  }
  // The record returned is the catalog's own: a new entry page shows in metas.
  catalog_.getPrimaryFor("S2")->EntryPage = 42;
  EXPECT_EQ(42u, catalog_.findIndexMetaByName("P")->EntryPage);
}

TEST_F(IndexCatalog, IndexCreatedAfterTheLinkWasBuiltFindsItsPrimary) {
  Create("P", IndexTypePrimary);
  Create("S1", IndexTypeBTree);
  // This lookup makes the catalog work out its links while S2 does not exist yet. Without it the
  // test would not reach the case of links that have to be brought up to date.
  ASSERT_NE(nullptr, catalog_.getPrimaryFor("S1"));
  Create("S2", IndexTypeBTree);
  IndexMeta* p = catalog_.getPrimaryFor("S2");
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("P", p->Name());
}

// A catalog of two pages: "a" and "b" on the first, "c" on the second.
class DamagedIndexCatalog : public IndexCatalog {
 protected:
  void SetUp() override {
    IndexCatalog::SetUp();
    Create("a", IndexTypePrimary);
    Create("b", IndexTypeBTree);
    // Linked by hand because two records are far too few to fill the first page. catalog_ is not
    // told of this page, so the test reads through Reloaded.
    second_ = pages_.Handle().NewPage();
    Bytes& first = pages_.Page(first_);
    StoreLE32(first, hdr::kNextPage, second_);
    Bytes& second = pages_.Page(second_);
    PageHdr{.Type = IndexMetaIndex, .PageID = second_, .UseSize = 80}.Write(second);
    IndexMeta c;
    c.IndexName[0] = 'c';
    c.IndexType = IndexTypeBTree;
    c.FieldCnt = 1;
    c.Encode(MutableByteView(second).subspan(20, 60));
  }
  uint32_t second_ = 0;
};

TEST_F(DamagedIndexCatalog, LoadStopsAtTheDamageAndRefusesNewIndexes) {
  struct Case {
    const char* what;
    std::function<void(Bytes& first, Bytes& second)> damage;
    // Names the load still has to give. UseSize 150 leaves 130 bytes after the header, two records
    // and 10 bytes over, so "a" and "b" load but the chain is not followed to "c". Offset 80 + 25
    // is the field count of "b", which leaves only "a".
    std::vector<std::string> loaded;
  } cases[] = {
      {"UseSize past the page",
       [](Bytes& p, Bytes&) { StoreLE32(p, hdr::kUseSize, 0x7FFFFFFF); },
       {"a", "b"}},
      {"UseSize off a record boundary",
       [](Bytes& p, Bytes&) { StoreLE32(p, hdr::kUseSize, 150); },
       {"a", "b"}},
      {"UseSize below the header", [](Bytes& p, Bytes&) { StoreLE32(p, hdr::kUseSize, 4); }, {}},
      {"field count 17", [](Bytes& p, Bytes&) { p[80 + 25] = 17; }, {"a"}},
      {"field count 0", [](Bytes& p, Bytes&) { p[20 + 25] = 0; }, {}},
      {"page of another kind", [](Bytes&, Bytes& q) { q[0] = DataIndex; }, {"a", "b"}},
      {"chain loops",
       [this](Bytes&, Bytes& q) { StoreLE32(q, hdr::kNextPage, first_); },
       {"a", "b", "c"}},
  };
  Error status;
  // Shows that the healthy chain loads whole, so that names missing below are due to the damage.
  ASSERT_EQ((std::vector<std::string>{"a", "b", "c"}), Names(Reloaded(&status)));
  ASSERT_TRUE(status.ok()) << status.message();

  const Bytes first = pages_.Page(first_);
  const Bytes second = pages_.Page(second_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both pages are put back first, or the damage of earlier cases would add up.
    pages_.Page(first_) = first;
    pages_.Page(second_) = second;
    c.damage(pages_.Page(first_), pages_.Page(second_));
    IndexMetaPage loaded = Reloaded(&status);
    EXPECT_EQ(c.loaded, Names(loaded));
    EXPECT_EQ(ErrorCode::kCorrupt, status.code()) << status.message();

    // Copied after the damage, because the refused create must leave even the damaged bytes as
    // they are.
    const Bytes firstBefore = pages_.Page(first_);
    const Bytes secondBefore = pages_.Page(second_);
    const uint32_t next = pages_.next_page();
    // An append relies on UseSize and on the end of the chain, and neither is known after a failed
    // load, so the object has to go on refusing.
    Result<IndexMeta> m = loaded.CreateIndex("new", IndexTypeBTree, Bytes{0});
    EXPECT_EQ(ErrorCode::kCorrupt, m.error().code());
    EXPECT_EQ(firstBefore, pages_.Page(first_));
    EXPECT_EQ(secondBefore, pages_.Page(second_));
    EXPECT_EQ(next, pages_.next_page());
  }
}

}  // namespace
}  // namespace harbor::core
