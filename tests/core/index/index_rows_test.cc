/*
 * Tests how the indexes of a table store, find, change and delete rows through the table's index
 * catalog, on in-memory pages. A row image, serialized or shaped by hand, is inserted with a row
 * id the test picks; an index cuts its key from the image, keeps its tree root in EntryPage, and
 * hands back the row id followed by the image. Some tests go below that level: they make pages
 * unreadable, build a tree by hand, or fill and free data pages to see that later lookups keep up.
 * A table and its index records must exist before rows go in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/index/btree/primary.h"
#include "core/index/datapage/data_page.h"
#include "core/index/index_meta_page.h"
#include "core/table/table_page.h"
#include "core/util/errors.h"
#include "support/mem_pages.h"

namespace harbor::core {
namespace {

using testing::MemPages;

// An index kind code no build registers a handler for.
constexpr uint8_t kNoHandlerKind = 9;

// Index definitions name fields by position: 0 is ID, 1 is Name, 2 is Age. In an image they take
// 8, 32 and 2 bytes after the version byte.
const std::vector<FieldInfo> kUsers = {{4, "ID"}, {6, "Name"}, {2, "Age"}};
// Rows of 8 + 1 + 8 + 256 bytes: 59 fit a data page.
const std::vector<FieldInfo> kWide = {{4, "ID"}, {9, "Blob"}};

Bytes Key64(uint64_t v) { return EncodeBE64(v); }

// Pads to the 32 bytes a Name takes in an image, since a lookup key has to equal the whole field.
// The text must not be longer than 32 bytes, as the copy does not check.
Bytes Name32(const std::string& s) {
  Bytes b(32, 0);
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}

// The form in which lookups return a row: its 8-byte big-endian row id, then the image. Comparing
// with it checks the row id as well as the contents.
Bytes Stored(uint64_t rowID, ByteView image) {
  Bytes s(8 + image.size());
  StoreBE64(s, 0, rowID);
  std::copy(image.begin(), image.end(), s.begin() + 8);
  return s;
}

class IndexRows : public ::testing::Test {
 protected:
  // The header is set up on a newly allocated page before Init runs on that same page. A failed
  // ASSERT in SetUp also keeps the test body from running.
  void SetUp() override {
    const uint32_t first = h_.NewPage();
    ASSERT_TRUE(catalog_.InitHeader(first).ok());
    ASSERT_TRUE(catalog_.Init(first).ok());
  }

  struct IndexDef {
    std::string name;
    uint8_t kind;
    std::vector<uint8_t> fields;
  };
  Table* MakeTable(const std::string& name, const std::vector<FieldInfo>& fields,
                   const std::vector<IndexDef>& indexes) {
    Result<Table*> t = catalog_.Create(name, fields);
    EXPECT_TRUE(t.ok()) << t.error().message();
    if (!t.ok()) return nullptr;
    // Straight into the catalog: a file may hold records of kinds this
    // build has no handler for, which the table would refuse to create.
    for (const IndexDef& d : indexes) {
      EXPECT_TRUE((*t)->indexMeta->CreateIndex(d.name, d.kind, d.fields).ok()) << d.name;
    }
    return *t;
  }

  static Bytes Image(const Table* t, const std::vector<FieldValue>& values) {
    Result<Bytes> img = t->serializeRow(values);
    EXPECT_TRUE(img.ok()) << img.error().message();
    return img.ok() ? *img : Bytes{};
  }
  static Bytes UserImage(const Table* t, uint64_t id, const std::string& name = "",
                         int16_t age = 30) {
    return Image(t, {{"ID", id}, {"Name", ByteString(name.begin(), name.end())}, {"Age", age}});
  }
  static Bytes WideImage(const Table* t, uint64_t id) {
    return Image(t, {{"ID", id}, {"Blob", ByteString(256, static_cast<uint8_t>(id))}});
  }

  // Goes straight to the index catalog, so the test sets the row id itself and can make it differ
  // from the ID value inside the image.
  static Error Insert(Table* t, uint64_t rowID, ByteView image) {
    return t->indexMeta->InsertRow(t->schema(), rowID, image);
  }
  static std::optional<Bytes> Find(Table* t, const std::string& index, ByteView key) {
    return t->indexMeta->SearchByIndex(index, key, t->schema());
  }
  static Error Delete(Table* t, const std::string& index, ByteView key) {
    return t->indexMeta->DeleteByKey(index, key, t->schema());
  }
  static IndexMeta& Meta(Table* t, const std::string& index) {
    return *t->indexMeta->findIndexMetaByName(index);
  }
  std::vector<uint32_t> DataPages(Table* t, const std::string& index) {
    return GetDataPageIDs(h_, Meta(t, index).EntryPage);
  }

  MemPages mem_;
  HandleDb h_ = mem_.Handle();
  TablePage catalog_{h_};
};

TEST_F(IndexRows, SearchByTheRowNumberReturnsTheStoredRow) {
  Table* t = MakeTable("users", kUsers, {{"pk_id", IndexTypePrimary, {0}}});
  for (uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(Insert(t, id, UserImage(t, id, "u")).ok());
  EXPECT_EQ(Stored(2, UserImage(t, 2, "u")), Find(t, "pk_id", Key64(2)));
  EXPECT_EQ(Stored(3, UserImage(t, 3, "u")), t->indexMeta->ResolveByPK(3));
  EXPECT_FALSE(Find(t, "pk_id", Key64(4)));
}

TEST_F(IndexRows, KeyIsTheFirstListedFieldCutByTheImagesOwnVersion) {
  const std::vector<FieldInfo> fields = {{4, "ID"}, {2, "Age"}, {6, "Name"}};
  const std::vector<SchemaVersion> versions = {{1, {0, 1, 2}}, {2, {2, 0}}};
  const RowSchema schema{fields, 2, versions};
  IndexMetaPage catalog(h_);
  IndexMeta byID, byAge, none;
  byID.FieldCnt = 1;
  byAge.FieldCnt = 2;
  byAge.FieldIDs = {1, 0};

  // Version 1 puts ID at byte 1, Age at 9 and Name at 11. Version 2 has Name first and no Age, so
  // ID moves to 1 + 32 = 33.
  Bytes v1(1 + 8 + 2 + 32, 0), v2(1 + 32 + 8, 0);
  v1[0] = 1;
  StoreBE64(v1, 1, 77);
  StoreBE16(v1, 9, 31);
  v2[0] = 2;
  StoreBE64(v2, 33, 88);
  Bytes unknown = v1;
  unknown[0] = 3;

  struct Case {
    const char* what;
    ByteView image;
    const IndexMeta& meta;
    std::optional<Bytes> key;
  };
  const Case cases[] = {
      {"version 1", v1, byID, Key64(77)},
      {"version 2 puts the field after Name", v2, byID, Key64(88)},
      {"only the first of two fields counts", v1, byAge, Bytes{0, 31}},
      {"field not in the version", v2, byAge, std::nullopt},
      {"unknown version", unknown, byID, std::nullopt},
      {"image ends inside the field", ByteView(v1).first(8), byID, std::nullopt},
      {"empty image", ByteView(), byID, std::nullopt},
      {"index without fields", v1, none, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.key, catalog.extractIndexKey(c.image, c.meta, schema)) << c.what;
}

// Only Age, the first listed field, forms the key, in two big-endian bytes. Searching with the ID
// of row 2 as eight bytes therefore finds nothing although that row exists.
TEST_F(IndexRows, IndexOverFieldsTwoAndZeroFindsRowsByFieldTwo) {
  Table* t = MakeTable("users", kUsers, {{"age_id", IndexTypePrimary, {2, 0}}});
  ASSERT_TRUE(Insert(t, 1, UserImage(t, 1, "a", 40)).ok());
  ASSERT_TRUE(Insert(t, 2, UserImage(t, 2, "b", 41)).ok());
  const Bytes age41 = {0, 41};
  EXPECT_EQ(Stored(2, UserImage(t, 2, "b", 41)), Find(t, "age_id", age41));
  EXPECT_FALSE(Find(t, "age_id", Key64(2)));
  ASSERT_TRUE(Delete(t, "age_id", age41).ok());
  EXPECT_FALSE(Find(t, "age_id", age41));
  EXPECT_TRUE(Find(t, "age_id", Bytes{0, 40}));
}

TEST_F(IndexRows, ARowNoRowStoringIndexCanTakeIsRefusedBeforeAnythingIsWritten) {
  Table* plain = MakeTable("users", kUsers, {{"pk", IndexTypePrimary, {0}}});
  Table* noPrimary = MakeTable("loose", kUsers, {{"k9", kNoHandlerKind, {0}}});
  Table* bare = MakeTable("bare", kUsers, {});
  Bytes unknownVersion = UserImage(plain, 1);
  // With a version the schema does not list, no field can be located, so even an index with a
  // working handler gets no key.
  unknownVersion[0] = 42;
  struct Case {
    const char* what;
    Table* table;
    Bytes image;
  };
  const Case cases[] = {
      {"unknown schema version", plain, unknownVersion},
      {"only an index of a kind without handler", noPrimary, UserImage(noPrimary, 1)},
      {"no index at all", bare, UserImage(bare, 1)},
  };
  for (const Case& c : cases) {
    // Both counters are read before the calls: an unchanged save count shows that nothing was
    // written, an unchanged next page that none was allocated and left behind.
    const int saves = mem_.saves();
    const uint32_t next = mem_.next_page();
    EXPECT_FALSE(c.table->indexMeta->canStoreRow(c.image, c.table->schema())) << c.what;
    EXPECT_EQ(ErrorCode::kNoRowStore, Insert(c.table, 1, c.image).code()) << c.what;
    EXPECT_EQ(saves, mem_.saves()) << c.what;
    EXPECT_EQ(next, mem_.next_page()) << c.what;
  }
  EXPECT_TRUE(plain->indexMeta->canStoreRow(UserImage(plain, 1), plain->schema()));
}

TEST_F(IndexRows, AnIndexWhoseFieldAShortImageMissesIsSkippedForThatRow) {
  Table* t = MakeTable("users", kUsers,
                       {{"pk", IndexTypePrimary, {0}}, {"by_age", IndexTypePrimary, {2}}});
  const Bytes image = UserImage(t, 1, "short");
  // These 19 bytes end inside Name, and Age would start at 1 + 8 + 32 = 41. The pk index can still
  // cut its key and stores the row, while by_age keeps EntryPage 0, meaning it has no tree yet.
  const ByteView shortImage = ByteView(image).first(1 + 8 + 10);
  ASSERT_TRUE(Insert(t, 1, shortImage).ok());
  EXPECT_EQ(0u, Meta(t, "by_age").EntryPage);
  EXPECT_EQ(Stored(1, shortImage), Find(t, "pk", Key64(1)));
}

TEST_F(IndexRows, AnIndexOfAKindWithoutHandlerIsSkippedAndFindsNothing) {
  Table* t =
      MakeTable("users", kUsers, {{"pk", IndexTypePrimary, {0}}, {"k9", kNoHandlerKind, {0}}});
  ASSERT_TRUE(Insert(t, 1, UserImage(t, 1)).ok());
  EXPECT_EQ(0u, Meta(t, "k9").EntryPage);
  EXPECT_FALSE(Find(t, "k9", Key64(1)));
  EXPECT_EQ(ErrNotFound, Delete(t, "k9", Key64(1)));
  EXPECT_EQ(ErrNotFound, Delete(t, "no such index", Key64(1)));
  EXPECT_TRUE(Find(t, "pk", Key64(1)));
}

TEST_F(IndexRows, InsertStopsAtTheFirstIndexThatFails) {
  Table* t = MakeTable("users", kUsers,
                       {{"pk", IndexTypePrimary, {0}}, {"pk_age", IndexTypePrimary, {2}}});
  ASSERT_TRUE(Insert(t, 1, UserImage(t, 1)).ok());
  const uint32_t root = Meta(t, "pk").EntryPage;
  // Inserts go through the indexes in the order they were created. With the root of pk unreadable,
  // row 2 fails there, so pk_age, whose own pages are readable, must not gain the key 77.
  mem_.MakeUnreadable(root);
  EXPECT_EQ(errLoadFailed, Insert(t, 2, UserImage(t, 2, "", 77)));
  mem_.MakeReadable(root);
  EXPECT_EQ(root, Meta(t, "pk").EntryPage);
  EXPECT_FALSE(Find(t, "pk", Key64(2)));
  EXPECT_FALSE(Find(t, "pk_age", Bytes{0, 77}));  // the later index was not called
  EXPECT_TRUE(Find(t, "pk_age", Bytes{0, 30}));
}

TEST_F(IndexRows, RowsWhoseIDValuesAreNotTheirRowIDs) {
  Table* t = MakeTable("users", kUsers, {{"pk", IndexTypePrimary, {0}}});
  // Row 1 has ID 1000, row 2 has 5 and row 3 has 42, so a lookup that mistook row ids for field
  // values would wrongly find keys 1 to 3.
  const uint64_t ids[] = {1000, 5, 42};
  for (uint64_t r = 1; r <= 3; ++r) ASSERT_TRUE(Insert(t, r, UserImage(t, ids[r - 1])).ok());
  const auto present = [&](uint64_t r) {
    return Find(t, "pk", Key64(ids[r - 1])) == Stored(r, UserImage(t, ids[r - 1]));
  };
  for (uint64_t r = 1; r <= 3; ++r) EXPECT_TRUE(present(r)) << "row " << r;
  // Row ids and the spaces between ID values: no row has these IDs.
  for (uint64_t absent : {1, 2, 3, 6, 43}) {
    EXPECT_FALSE(Find(t, "pk", Key64(absent))) << absent;
    EXPECT_EQ(ErrNotFound, Delete(t, "pk", Key64(absent))) << absent;
  }
  for (uint64_t r = 1; r <= 3; ++r) EXPECT_TRUE(present(r)) << "row " << r;

  for (uint64_t gone = 1; gone <= 3; ++gone) {
    ASSERT_TRUE(Delete(t, "pk", Key64(ids[gone - 1])).ok()) << "row " << gone;
    for (uint64_t r = 1; r <= 3; ++r) {
      EXPECT_EQ(r > gone, present(r)) << "row " << r << " after deleting row " << gone;
    }
  }
}

TEST_F(IndexRows, NamesSharingTheirFirstEightBytesAreTwoKeys) {
  const std::vector<FieldInfo> fields = {{6, "Name"}, {2, "Age"}};
  Table* t = MakeTable("people", fields, {{"by_name", IndexTypePrimary, {0}}});
  // Both start with "Christop", so an index that kept only eight bytes of the key would confuse
  // the two rows or delete the wrong one.
  const std::string alpha = "Christopher Alpha", beta = "Christopher Beta";
  const auto image = [&](const std::string& n) {
    return Image(t, {{"Name", ByteString(n.begin(), n.end())}, {"Age", int16_t{9}}});
  };
  ASSERT_TRUE(Insert(t, 1, image(alpha)).ok());
  ASSERT_TRUE(Insert(t, 2, image(beta)).ok());
  EXPECT_EQ(Stored(1, image(alpha)), Find(t, "by_name", Name32(alpha)));
  EXPECT_EQ(Stored(2, image(beta)), Find(t, "by_name", Name32(beta)));
  EXPECT_FALSE(Find(t, "by_name", Bytes(alpha.begin(), alpha.begin() + 8)));

  ASSERT_TRUE(Delete(t, "by_name", Name32(beta)).ok());
  EXPECT_FALSE(Find(t, "by_name", Name32(beta)));
  EXPECT_EQ(Stored(1, image(alpha)), Find(t, "by_name", Name32(alpha)));
}

TEST_F(IndexRows, OneColumnTableOfFourByteValues) {
  const std::vector<FieldInfo> fields = {{3, "N"}};
  Table* t = MakeTable("numbers", fields, {{"pk", IndexTypePrimary, {0}}});
  const auto key = [](int32_t n) {
    Bytes k(4);
    StoreBE32(k, 0, static_cast<uint32_t>(n));
    return k;
  };
  const auto image = [&](int32_t n) { return Image(t, {{"N", n}}); };
  ASSERT_TRUE(Insert(t, 1, image(7)).ok());
  // The value 1 belongs to row 2 but is also the row id of the other row, so mixing up the two
  // returns the wrong image. The same number as an eight-byte key must miss, because this index's
  // keys are four bytes wide.
  ASSERT_TRUE(Insert(t, 2, image(1)).ok());
  EXPECT_EQ(Stored(2, image(1)), Find(t, "pk", key(1)));
  EXPECT_FALSE(Find(t, "pk", Key64(1)));
  ASSERT_TRUE(Delete(t, "pk", key(7)).ok());
  EXPECT_FALSE(Find(t, "pk", key(7)));
  EXPECT_EQ(Stored(2, image(1)), Find(t, "pk", key(1)));
}

// Inserts until the tree names a second data page. The row that opened it must then resolve,
// although the list cached one lookup earlier did not have that page.
TEST_F(IndexRows, ResolveByPKSeesADataPageAddedByAnInsert) {
  Table* t = MakeTable("wide", kWide, {{"pk", IndexTypePrimary, {0}}});
  uint64_t id = 0;
  while (DataPages(t, "pk").size() < 2) {
    // Each lookup caches the page list as it stands before the next insert.
    if (id > 0) {
      ASSERT_TRUE(t->indexMeta->ResolveByPK(id)) << id;
    }
    ++id;
    ASSERT_TRUE(Insert(t, id, WideImage(t, id)).ok());
  }
  EXPECT_EQ(Stored(id, WideImage(t, id)), t->indexMeta->ResolveByPK(id));
}

TEST_F(IndexRows, ResolveByPKLooksBeyondTheBisectionsCandidatePage) {
  Table* t = MakeTable("users", kUsers, {{"pk", IndexTypePrimary, {0}}});
  // Page A holds ids 1 and 100, page B id 50: A's range covers 50 but it
  // does not hold it.
  DataPage a = DataPage::New(h_), b = DataPage::New(h_);
  for (uint64_t id : {1, 100}) ASSERT_TRUE(a.AppendRow(Stored(id, UserImage(t, id))));
  ASSERT_TRUE(b.AppendRow(Stored(50, UserImage(t, 50))));
  ASSERT_TRUE(a.Save().ok());
  ASSERT_TRUE(b.Save().ok());
  uint32_t root = 0;
  // The tree maps each key to the page holding its row. Root 0 starts a new tree, and since an
  // insert can move the root, each call gets the one the previous call returned.
  for (auto [id, dp] :
       {std::pair<uint64_t, uint32_t>{1, a.PageID()}, {50, b.PageID()}, {100, a.PageID()}}) {
    Result<BTreePKInsertResult> ins = BTreePKInsert(root, Key64(id), dp, h_);
    ASSERT_TRUE(ins.ok());
    root = ins->root;
  }
  IndexMeta& pk = Meta(t, "pk");
  // The hand-built tree counts for nothing until the index record points at its root.
  pk.EntryPage = root;
  ASSERT_TRUE(t->indexMeta->saveMeta(pk).ok());

  for (uint64_t id : {1, 50, 100}) {
    EXPECT_EQ(Stored(id, UserImage(t, id)), t->indexMeta->ResolveByPK(id)) << id;
  }
  // 51 lies within page A's range too, so the wider search has to end in a miss, not in a nearby
  // row.
  EXPECT_FALSE(t->indexMeta->ResolveByPK(51));
}

TEST_F(IndexRows, UpdateByKeyRewritesTheRowAndReportsWhatTheRowStoreRefused) {
  Table* t = MakeTable("users", kUsers, {{"pk", IndexTypePrimary, {0}}});
  ASSERT_TRUE(Insert(t, 1, UserImage(t, 1, "old")).ok());
  const auto update = [&](uint64_t rowID, ByteView image) {
    return t->indexMeta->UpdateByKey("pk", Key64(1), image, rowID, t->schema());
  };
  const Bytes renamed = UserImage(t, 1, "new", 31);
  ASSERT_TRUE(update(1, renamed).ok());
  EXPECT_EQ(Stored(1, renamed), Find(t, "pk", Key64(1)));

  // Key 1 exists, but no row 2 was stored: the row id has to be right as well as the key.
  EXPECT_EQ(ErrNotFound, update(2, UserImage(t, 2)));
  Bytes longer = renamed;
  longer.push_back(0);
  EXPECT_EQ(errRowTooLarge, update(1, longer));
  EXPECT_EQ(Stored(1, renamed), Find(t, "pk", Key64(1)));

  Table* loose = MakeTable("loose", kUsers, {{"k9", kNoHandlerKind, {0}}});
  EXPECT_EQ(ErrorCode::kNoRowStore,
            loose->indexMeta->UpdateByKey("k9", Key64(1), renamed, 1, loose->schema()).code());
}

TEST_F(IndexRows, MaxStoredRowIDFollowsTheDataPagesTheIndexStillNames) {
  Table* t = MakeTable("wide", kWide, {{"pk", IndexTypePrimary, {0}}});
  EXPECT_EQ(0u, t->indexMeta->maxStoredRowID());
  uint64_t id = 0;
  while (DataPages(t, "pk").size() < 2) {
    ++id;
    ASSERT_TRUE(Insert(t, id, WideImage(t, id)).ok());
  }
  // With 59 rows to a page, id is 60 here and sits alone on the second page; this adds row 61
  // beside it. Deleting 61 leaves its id readable in the slot, so the maximum stays 61. Deleting
  // 60 as well leaves no live row there, the page is freed, and the maximum falls to 59.
  ASSERT_TRUE(Insert(t, id + 1, WideImage(t, id + 1)).ok());
  EXPECT_EQ(id + 1, t->indexMeta->maxStoredRowID());
  // Deleting the last row leaves its id recorded on its page.
  ASSERT_TRUE(Delete(t, "pk", Key64(id + 1)).ok());
  EXPECT_EQ(id + 1, t->indexMeta->maxStoredRowID());
  // Once that page is freed, the first page's rows are all that is left.
  ASSERT_TRUE(Delete(t, "pk", Key64(id)).ok());
  EXPECT_EQ(id - 1, t->indexMeta->maxStoredRowID());
}

TEST_F(IndexRows, DeletingUntilAPageIsFreedAndReusedByAnotherTableKeepsLookupsRight) {
  Table* a = MakeTable("a", kWide, {{"pk", IndexTypePrimary, {0}}});
  Table* b = MakeTable("b", kWide, {{"pk", IndexTypePrimary, {0}}});
  uint64_t last = 0;
  while (DataPages(a, "pk").size() < 2) {
    ++last;
    ASSERT_TRUE(Insert(a, last, WideImage(a, last)).ok());
  }
  const uint32_t firstPage = DataPages(a, "pk")[0];
  const uint64_t onFirst = last - 1;  // ids 1..onFirst live on the first page

  for (uint64_t id = 1; id <= onFirst; ++id) ASSERT_TRUE(Delete(a, "pk", Key64(id)).ok()) << id;
  ASSERT_EQ(std::vector<uint32_t>{firstPage}, mem_.freed());

  // Table b's first data page takes the freed number, with rows carrying the
  // same ids and ID values the deleted rows had.
  for (uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(Insert(b, id, WideImage(b, id)).ok());
  ASSERT_EQ(std::vector<uint32_t>{firstPage}, DataPages(b, "pk"));

  // The freed page now holds live rows 1 to 3 of table b. A page list that table a kept from
  // before the free would lead there and return b's rows as its own, or delete them.
  for (uint64_t id = 1; id <= onFirst; ++id) {
    EXPECT_FALSE(Find(a, "pk", Key64(id))) << id;
    EXPECT_FALSE(a->indexMeta->ResolveByPK(id)) << id;
    EXPECT_EQ(ErrNotFound, Delete(a, "pk", Key64(id))) << id;
  }
  EXPECT_EQ(Stored(last, WideImage(a, last)), Find(a, "pk", Key64(last)));
  for (uint64_t id = 1; id <= 3; ++id) {
    EXPECT_EQ(Stored(id, WideImage(b, id)), Find(b, "pk", Key64(id))) << id;
  }
}

}  // namespace
}  // namespace harbor::core
