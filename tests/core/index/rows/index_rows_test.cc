/*
 * Drives rows through a table's index layer over pages kept in memory, and checks what inserts,
 * lookups, updates and deletes leave behind and what they refuse. A test creates a table with
 * chosen index records, builds a row image and passes it with a row id to that layer, which keeps
 * the row in a primary index and lets secondary indexes lead to it. The page store counts reads
 * and saves and can make a page unreadable, so tests can pin down the cost of a call and the state
 * after a failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/index/btree/tree_testing.h"
#include "core/index/catalog/index_meta_page.h"
#include "core/index/datapage/data_page.h"
#include "core/index/primary/primary.h"
#include "core/table/table_page.h"
#include "core/util/errors.h"
#include "support/mem_pages.h"
#include "support/result_testing.h"

namespace harbor::core {
namespace {

using testing::CheckPrimaryTree;
using testing::MemPages;
using testing::TreeShape;

// An index kind code no build registers a handler for.
constexpr uint8_t kNoHandlerKind = 9;

// A field's position in this list is the number index definitions use: 0 is ID, 1 is Name, 2 is
// Age. An image is a version byte, then 8, 32 and 2 bytes, 43 in all.
const std::vector<FieldInfo> kUsers = {{4, "ID"}, {6, "Name"}, {2, "Age"}};
// Two 8-byte unsigned fields: ID and Ref.
const std::vector<FieldInfo> kLinked = {{4, "ID"}, {6, "Name"}, {4, "Ref"}};
// Rows of 8 + 1 + 8 + 256 bytes: 59 fit a data page.
const std::vector<FieldInfo> kWide = {{4, "ID"}, {9, "Blob"}};

// Big-endian, so that comparing keys byte by byte gives the order of the numbers.
Bytes Key64(uint64_t v) { return EncodeBE64(v); }

// Pads with zeros to the full width of a Name field. The copy is not bounded, so s must be at most
// 32 bytes long.
Bytes Name32(const std::string& s) {
  Bytes b(32, 0);
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}

// The form in which lookups hand a row back: its row id in 8 big-endian bytes, then the image
// unchanged. Comparing with it checks the id and the contents at once.
Bytes Stored(uint64_t rowID, ByteView image) {
  Bytes s(8 + image.size());
  StoreBE64(s, 0, rowID);
  std::copy(image.begin(), image.end(), s.begin() + 8);
  return s;
}

// Gives each test its own empty catalog. The static helpers below call the index layer directly,
// so a test picks the row id and the image bytes itself instead of having the table derive them.
class IndexRows : public ::testing::Test {
 protected:
  // Both calls get the same first page. A fatal failure here keeps the test body from running on a
  // half-made catalog.
  void SetUp() override {
    const uint32_t first = h_.NewPage();
    ASSERT_TRUE(catalog_.InitHeader(first).ok());
    ASSERT_TRUE(catalog_.Init(first).ok());
  }

  // The kind is a bare code so that one without a handler can be recorded too. The fields are
  // positions in the table's field list, and the order matters: the first one supplies the key.
  struct IndexDef {
    std::string name;
    uint8_t kind;
    std::vector<uint8_t> fields;
  };
  // Indexes are created in the order given, and inserts visit them in that order; the tests about
  // failing inserts depend on it. If the table cannot be created the failure is recorded and null
  // comes back, which callers do not check.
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

  // Fields may be left out of the values, as LinkedImage does with Name. A failure is recorded and
  // gives an empty image, so the test goes on but cannot pass.
  static Bytes Image(const Table* t, const std::vector<FieldValue>& values) {
    Result<Bytes> img = t->serializeRow(values);
    EXPECT_TRUE(img.ok()) << img.error().message();
    return img.ok() ? *img : Bytes{};
  }
  // Under a primary index on ID, the id given here must equal the row id passed to Insert, or the
  // row is refused.
  static Bytes UserImage(const Table* t, uint64_t id, const std::string& name = "",
                         int16_t age = 30) {
    return Image(t, {{"ID", id}, {"Name", ByteString(name.begin(), name.end())}, {"Age", age}});
  }
  static Bytes LinkedImage(const Table* t, uint64_t id, uint64_t ref) {
    return Image(t, {{"ID", id}, {"Ref", ref}});
  }
  // The blob repeats the low byte of the id, so neighbouring rows differ throughout and a mix-up
  // shows in the contents as well as in the ID.
  static Bytes WideImage(const Table* t, uint64_t id) {
    return Image(t, {{"ID", id}, {"Blob", ByteString(256, static_cast<uint8_t>(id))}});
  }

  static Error Insert(Table* t, uint64_t rowID, ByteView image) {
    return t->indexMeta->InsertRow(t->schema(), rowID, image);
  }
  // An error is recorded as a failure before it becomes nullopt. Without that, an expected miss
  // would also pass when the lookup could not read a page.
  static std::optional<Bytes> Find(Table* t, const std::string& index, ByteView key) {
    Result<std::optional<Bytes>> r = t->indexMeta->SearchByIndex(index, key, t->schema());
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::nullopt;
  }
  static Error Delete(Table* t, const std::string& index, ByteView key) {
    return t->indexMeta->DeleteByKey(index, key, t->schema());
  }
  // Dereferences without a check, so the index must exist. It is a reference, and one test writes
  // a new root through it.
  static IndexMeta& Meta(Table* t, const std::string& index) {
    return *t->indexMeta->findIndexMetaByName(index);
  }
  // Starts from the root recorded at the moment of the call, so loops can call it again after each
  // insert to see when a second page appears.
  std::vector<uint32_t> DataPages(Table* t, const std::string& index) {
    return testing::Valued(GetDataPageIDs(h_, Meta(t, index).EntryPage));
  }

  // The order of these three matters: members are initialised as declared, the handle is made from
  // mem_ and the catalog from the handle.
  MemPages mem_;
  HandleDb h_ = mem_.Handle();
  TablePage catalog_{h_};
};

// The two ways to a row, by index name and key and by bare row id, must give the same stored form.
// Id 4 was never inserted, so it is a plain miss.
TEST_F(IndexRows, SearchByTheRowNumberReturnsTheStoredRow) {
  Table* t = MakeTable("users", kUsers, {{"pk_id", IndexTypePrimary, {0}}});
  for (uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(Insert(t, id, UserImage(t, id, "u")).ok());
  EXPECT_EQ(Stored(2, UserImage(t, 2, "u")), Find(t, "pk_id", Key64(2)));
  EXPECT_EQ(Stored(3, UserImage(t, 3, "u")), testing::OrNone(t->indexMeta->ResolveByPK(3)));
  EXPECT_FALSE(Find(t, "pk_id", Key64(4)));
}

// Version 1 lays a row out as ID, Age, Name; version 2 as Name, ID, without Age. The version byte
// of the image picks the layout, not the schema's current version, which is 2.
TEST_F(IndexRows, KeyIsTheFirstListedFieldCutByTheImagesOwnVersion) {
  const std::vector<FieldInfo> fields = {{4, "ID"}, {2, "Age"}, {6, "Name"}};
  const std::vector<SchemaVersion> versions = {{1, {0, 1, 2}}, {2, {2, 0}}};
  const RowSchema schema{fields, 2, versions};
  IndexMetaPage catalog(h_);
  IndexMeta byID, byAge, none;
  byID.FieldCnt = 1;
  byAge.FieldCnt = 2;
  byAge.FieldIDs = {1, 0};

  // After the version byte, version 1 has ID at offset 1 and Age at 1 + 8 = 9. Version 2 starts
  // with the 32-byte Name, which puts ID at 33.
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
  // Cutting version 1 to 8 bytes leaves the version and 7 of the ID's 8 bytes, so no key comes
  // out. For byAge on version 2 the first field is absent, and the second one, ID, is not used in
  // its place though the image has it. The images are views, so v1, v2 and unknown must outlive
  // this table.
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

// A primary index wants the row id to equal its key field, here Ref, so the ids are 40 and 41
// while the ID fields hold 1 and 2.
TEST_F(IndexRows, IndexOverFieldsTwoAndZeroIsKeyedByFieldTwo) {
  Table* t = MakeTable("linked", kLinked, {{"ref_id", IndexTypePrimary, {2, 0}}});
  // Row ids are the Ref values; the IDs are something else.
  ASSERT_TRUE(Insert(t, 40, LinkedImage(t, 1, 40)).ok());
  ASSERT_TRUE(Insert(t, 41, LinkedImage(t, 2, 41)).ok());
  EXPECT_EQ(Stored(41, LinkedImage(t, 2, 41)), Find(t, "ref_id", Key64(41)));
  // 2 is the ID of row 41. Finding it would mean the key had come from field 0.
  EXPECT_FALSE(Find(t, "ref_id", Key64(2)));
  ASSERT_TRUE(Delete(t, "ref_id", Key64(41)).ok());
  EXPECT_FALSE(Find(t, "ref_id", Key64(41)));
  EXPECT_TRUE(Find(t, "ref_id", Key64(40)));
}

// Three ways to have no place for a row: an image whose layout is unknown, a table whose only
// index has no handler, and a table with no index.
TEST_F(IndexRows, ARowNoRowStoringIndexCanTakeIsRefusedBeforeAnythingIsWritten) {
  Table* plain = MakeTable("users", kUsers, {{"pk", IndexTypePrimary, {0}}});
  Table* noPrimary = MakeTable("loose", kUsers, {{"k9", kNoHandlerKind, {0}}});
  Table* bare = MakeTable("bare", kUsers, {});
  Bytes unknownVersion = UserImage(plain, 1);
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
    // Taken after the tables exist, since creating them writes pages too. An unchanged page
    // counter shows that nothing was allocated either.
    const int saves = mem_.saves();
    const uint32_t next = mem_.next_page();
    EXPECT_FALSE(c.table->indexMeta->canStoreRow(c.image, c.table->schema())) << c.what;
    EXPECT_EQ(ErrorCode::kNoRowStore, Insert(c.table, 1, c.image).code()) << c.what;
    EXPECT_EQ(saves, mem_.saves()) << c.what;
    EXPECT_EQ(next, mem_.next_page()) << c.what;
  }
  // The same table takes the image with its proper version byte, so the first refusal above came
  // from that byte alone.
  EXPECT_TRUE(plain->indexMeta->canStoreRow(UserImage(plain, 1), plain->schema()));
}

TEST_F(IndexRows, AnIndexWhoseFieldAShortImageMissesIsSkippedForThatRow) {
  Table* t = MakeTable("linked", kLinked,
                       {{"pk", IndexTypePrimary, {0}}, {"by_ref", IndexTypePrimary, {2}}});
  const Bytes image = LinkedImage(t, 1, 1);
  // 19 bytes: the version, the whole ID and 10 of Name's 32 bytes. Ref would start at 1 + 8 + 32 =
  // 41, far past the end, while the primary key is complete.
  const ByteView shortImage = ByteView(image).first(1 + 8 + 10);
  ASSERT_TRUE(Insert(t, 1, shortImage).ok());
  // An entry page of 0 means the index has no tree yet. The lookup below returns the row at its
  // short length, not padded.
  EXPECT_EQ(0u, Meta(t, "by_ref").EntryPage);
  EXPECT_EQ(Stored(1, shortImage), Find(t, "pk", Key64(1)));
}

// The primary index makes the row storable; the other is passed over. Deleting through it answers
// the same as deleting through a name that does not exist, and must not touch the row.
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

// Row 2 would suit both indexes, as its ID and Ref are both 2, so only the unreadable page can
// stop it.
TEST_F(IndexRows, InsertStopsAtTheFirstIndexThatFails) {
  Table* t = MakeTable("linked", kLinked,
                       {{"pk", IndexTypePrimary, {0}}, {"by_ref", IndexTypePrimary, {2}}});
  ASSERT_TRUE(Insert(t, 1, LinkedImage(t, 1, 1)).ok());
  const uint32_t root = Meta(t, "pk").EntryPage;
  mem_.MakeUnreadable(root);
  EXPECT_EQ("injected read failure", Insert(t, 2, LinkedImage(t, 2, 2)).message());
  // The page is made readable again before the checks, because Find records a failure on any read
  // error.
  mem_.MakeReadable(root);
  EXPECT_EQ(root, Meta(t, "pk").EntryPage);
  EXPECT_FALSE(Find(t, "pk", Key64(2)));
  EXPECT_FALSE(Find(t, "by_ref", Key64(2)));  // the later index was not called
  EXPECT_TRUE(Find(t, "by_ref", Key64(1)));
}

// A row that one index has and another lacks would be found or not depending
// on the index asked: when a later index cannot take the row, the earlier
// ones give it up again.
TEST_F(IndexRows, AnInsertALaterIndexRefusesIsTakenOutOfTheEarlierOnes) {
  // The index that fails comes last, so the row is already in pk and by_age when by_name refuses
  // it and there is something to take back.
  Table* t = MakeTable("users", kUsers,
                       {{"pk", IndexTypePrimary, {0}},
                        {"by_age", IndexTypeStr, {2}},
                        {"by_name", IndexTypeCompose, {1}}});
  ASSERT_TRUE(Insert(t, 1, UserImage(t, 1, "ada", 36)).ok());
  const uint32_t chain = Meta(t, "by_name").EntryPage;
  mem_.MakeUnreadable(chain);
  EXPECT_FALSE(Insert(t, 2, UserImage(t, 2, "bob", 41)).ok());
  mem_.MakeReadable(chain);
  EXPECT_FALSE(Find(t, "pk", Key64(2)));
  EXPECT_FALSE(Find(t, "by_age", Bytes{0, 41}));
  EXPECT_FALSE(Find(t, "by_name", Name32("bob")));
  EXPECT_EQ(Stored(1, UserImage(t, 1, "ada", 36)), Find(t, "by_age", Bytes{0, 36}));
  // Nothing of the refused row is left to get in the way of a retry.
  ASSERT_TRUE(Insert(t, 2, UserImage(t, 2, "bob", 41)).ok());
  // The repeated insert reaches the lookup by age, and the delete through by_age below takes the
  // by_name entry with it.
  EXPECT_EQ(Stored(2, UserImage(t, 2, "bob", 41)), Find(t, "by_age", Bytes{0, 41}));
  ASSERT_TRUE(Delete(t, "by_age", Bytes{0, 41}).ok());
  EXPECT_FALSE(Find(t, "by_name", Name32("bob")));
}

// A delete through a secondary index that the row store cannot carry out
// (its tree or the row's data page cannot be read) leaves the row and every
// index's entry for it: entries go only once the row is gone.
TEST_F(IndexRows, ADeleteTheRowStoreCannotDoLeavesEveryEntry) {
  Table* t = MakeTable("users", kUsers,
                       {{"pk", IndexTypePrimary, {0}},
                        {"by_age", IndexTypeStr, {2}},
                        {"by_name", IndexTypeCompose, {1}}});
  ASSERT_TRUE(Insert(t, 1, UserImage(t, 1, "ada", 36)).ok());
  ASSERT_TRUE(Insert(t, 2, UserImage(t, 2, "bob", 41)).ok());
  const Bytes bob = Stored(2, UserImage(t, 2, "bob", 41));
  // The two page numbers are worked out before the loop starts, while both pages can be read. With
  // two rows the primary tree is small, so its root is the first page a delete of the row needs
  // from it.
  for (const uint32_t page : {Meta(t, "pk").EntryPage, DataPages(t, "pk").front()}) {
    SCOPED_TRACE("page " + std::to_string(page) + " unreadable");
    mem_.MakeUnreadable(page);
    const Error err = Delete(t, "by_age", Bytes{0, 41});
    // Restored before anything is checked, since the three lookups need this page themselves.
    mem_.MakeReadable(page);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(bob, Find(t, "pk", Key64(2)));
    EXPECT_EQ(bob, Find(t, "by_age", Bytes{0, 41}));
    EXPECT_EQ(bob, Find(t, "by_name", Name32("bob")));
  }
  ASSERT_TRUE(Delete(t, "by_age", Bytes{0, 41}).ok());
  EXPECT_FALSE(Find(t, "by_name", Name32("bob")));
}

// A lookup through a secondary B-tree reads one path of that tree, one path of
// the primary tree and the row's data page; nothing else.
TEST_F(IndexRows, ASecondaryLookupIsOneDescentOfEachTreeAndNoScan) {
  Table* t =
      MakeTable("users", kUsers, {{"pk", IndexTypePrimary, {0}}, {"by_name", IndexTypeStr, {1}}});
  // Enough rows in shuffled order to split leaves of both trees; the fixed seed repeats the same
  // order from run to run.
  std::vector<uint64_t> ids(3000);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
  std::mt19937_64 rng(5);
  std::shuffle(ids.begin(), ids.end(), rng);
  for (uint64_t id : ids) {
    ASSERT_TRUE(Insert(t, id, UserImage(t, id, "n" + std::to_string(id))).ok());
  }
  // Counts the levels along the leftmost path, which is enough because the leaves of a tree lie at
  // one depth. The entry length must be that of the tree's kind: 32 key bytes plus an 8-byte row
  // id for by_name.
  const auto height = [&](uint32_t root, uint16_t el) {
    int levels = 1;
    for (std::optional<btNode> n = testing::OrNone(btLoad(h_, root, el)); n && !n->isLeaf();
         ++levels) {
      n = testing::OrNone(btLoad(h_, n->pid(0), el));
    }
    return levels;
  };
  const int secondary = height(Meta(t, "by_name").EntryPage, 32 + 8);
  const int primary = height(Meta(t, "pk").EntryPage, btPKEntryLen);
  // With a single leaf, reading one path and reading the whole tree would cost the same, and the
  // limits below would prove nothing.
  ASSERT_GE(secondary, 2);
  for (uint64_t id = 1; id <= 3000; id += 97) {
    const int reads = mem_.reads();
    EXPECT_EQ(Stored(id, UserImage(t, id, "n" + std::to_string(id))),
              Find(t, "by_name", Name32("n" + std::to_string(id))));
    EXPECT_LE(mem_.reads() - reads, secondary + primary + 1) << id;
    // Names with x match no row, so a miss has to end in the secondary tree: its limit leaves no
    // room for the primary tree or a data page.
    const int missReads = mem_.reads();
    EXPECT_FALSE(Find(t, "by_name", Name32("x" + std::to_string(id))));
    EXPECT_LE(mem_.reads() - missReads, secondary) << id;
  }
}

// The row id says 1 and the ID field says 1000. Accepting it would store a row that its own key
// does not lead to, so it is refused, naming the field, before any page is saved.
TEST_F(IndexRows, ARowIDThatIsNotTheRowsPrimaryKeyIsRefused) {
  Table* t = MakeTable("users", kUsers, {{"pk", IndexTypePrimary, {0}}});
  const int saves = mem_.saves();
  const Error err = Insert(t, 1, UserImage(t, 1000));
  EXPECT_EQ(ErrorCode::kInvalidArgument, err.code());
  EXPECT_NE(std::string::npos, err.message().find("ID")) << err.message();
  EXPECT_EQ(saves, mem_.saves());
  EXPECT_FALSE(Find(t, "pk", Key64(1000)));
}

// A file written before primary keys were row ids may hold a primary index
// over any field. Its rows cannot be found by key any more: every write, and
// every lookup through it, is refused naming the field, and nothing changes.
TEST_F(IndexRows, APrimaryIndexOverAFieldThatIsNotAU64RefusesWritesNamingTheField) {
  // The key has the width of the field it is for, so its length cannot be the reason for a
  // refusal.
  struct Case {
    const char* what;
    std::vector<FieldInfo> fields;
    std::vector<FieldValue> row;
    Bytes key;
    std::string field;
  };
  const Case cases[] = {
      {"a name",
       {{6, "Name"}, {4, "ID"}},
       {{"Name", ToBytes("Ada")}, {"ID", uint64_t{1}}},
       Name32("Ada"),
       "Name"},
      {"a 4-byte number", {{3, "N"}}, {{"N", int32_t{7}}}, Bytes{0, 0, 0, 7}, "N"},
      {"a 2-byte number", {{2, "Age"}, {4, "ID"}}, {{"Age", int16_t{9}}}, Bytes{0, 9}, "Age"},
  };
  // The cases share one catalog, so the number gives each table a name of its own.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table* t = MakeTable("t" + std::to_string(n++), c.fields, {{"pk", IndexTypePrimary, {0}}});
    const int saves = mem_.saves();
    const uint32_t next = mem_.next_page();
    const auto refused = [&](const Error& err) {
      EXPECT_EQ(ErrorCode::kInvalidArgument, err.code());
      EXPECT_NE(std::string::npos, err.message().find(c.field)) << err.message();
    };
    Result<uint64_t> inserted = t->InsertRow(c.row);
    refused(inserted.error());
    refused(t->UpdateRow("pk", c.key, c.row));
    refused(t->DeleteRow("pk", c.key));
    refused(t->SearchByIndex("pk", c.key).error());
    // Checked once after all four calls: none of them may save or allocate a page, and the refused
    // insert must not count as a row.
    EXPECT_EQ(saves, mem_.saves());
    EXPECT_EQ(next, mem_.next_page());
    EXPECT_EQ(0u, t->TotalRows());
  }
}

// Lookups, misses, updates, deletes and refused inserts by primary key each
// read one path down the tree and at most one data page, in whatever order
// the rows arrived.
TEST_F(IndexRows, EveryPrimaryKeyOperationIsOneDescentWhateverTheInsertOrder) {
  Table* t = MakeTable("users", kUsers, {{"pk", IndexTypePrimary, {0}}});
  std::vector<uint64_t> keys(3000);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = 2 * (i + 1);  // even keys; odd ones miss
  std::mt19937_64 rng(7);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (uint64_t k : keys) ASSERT_TRUE(Insert(t, k, UserImage(t, k, "u")).ok()) << k;
  TreeShape shape;
  ASSERT_TRUE(CheckPrimaryTree(h_, Meta(t, "pk").EntryPage, &shape));
  // Below two levels a descent could not be told from a scan. The limit is then one node for each
  // level plus one data page.
  ASSERT_GE(shape.height, 2);
  const int onePath = shape.height + 1;

  struct Op {
    const char* name;
    std::function<void(uint64_t k)> run;
  };
  // The order matters, as the operations share their keys: lookup expects the name u, which update
  // changes to v, the refused insert needs the rows still there, and delete takes them away last.
  const Op ops[] = {
      {"lookup",
       [&](uint64_t k) { EXPECT_EQ(Stored(k, UserImage(t, k, "u")), Find(t, "pk", Key64(k))); }},
      {"miss", [&](uint64_t k) { EXPECT_FALSE(Find(t, "pk", Key64(k + 1))); }},
      {"update",
       [&](uint64_t k) {
         EXPECT_TRUE(
             t->indexMeta->UpdateByKey("pk", Key64(k), UserImage(t, k, "v"), k, t->schema()).ok());
       }},
      {"refused insert",
       [&](uint64_t k) { EXPECT_EQ(ErrKeyExists, Insert(t, k, UserImage(t, k))); }},
      {"delete", [&](uint64_t k) { EXPECT_TRUE(Delete(t, "pk", Key64(k)).ok()); }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    // A few dozen deletes leave every data page with live rows, so no page
    // is retired along the way.
    for (size_t i = 0; i < 40; ++i) {
      // 39 * 73 = 2847 is below 3000, so the 40 positions are distinct and no key is deleted
      // twice.
      const uint64_t k = keys[i * 73 % keys.size()];
      const int reads = mem_.reads();
      op.run(k);
      EXPECT_LE(mem_.reads() - reads, onePath) << "key " << k;
    }
  }
}

// The rows inserted through the table leave ID out, so the table has to choose it and write it
// into the row.
TEST_F(IndexRows, AKeyOfZeroIsMovedPastALiveKey) {
  Table* t = MakeTable("users", kUsers, {{"pk", IndexTypePrimary, {0}}});
  const std::vector<FieldValue> noKey = {{"Name", ToBytes("n")}};
  EXPECT_EQ(1u, t->InsertRow(noKey).value());
  // Rows the table did not hand out itself (as a damaged count might leave
  // unaccounted): the next free id lies past them.
  ASSERT_TRUE(Insert(t, 2, UserImage(t, 2)).ok());
  ASSERT_TRUE(Insert(t, 3, UserImage(t, 3)).ok());
  // Ids 2 and 3 are live without the table having given them out, so the id after 1 is not free
  // and the insert must land on 4.
  Result<uint64_t> id = t->InsertRow(noKey);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(4u, *id);
  auto row = t->SearchByIndex("pk", Key64(4));
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(Value{uint64_t{4}}, (*row)[0].value);
}

TEST_F(IndexRows, ResolveByPKFollowsTheTreeWherePageRangesOverlap) {
  Table* t = MakeTable("users", kUsers, {{"pk", IndexTypePrimary, {0}}});
  // Page A holds ids 1 and 100, page B id 50: A's range covers 50 but it
  // does not hold it.
  DataPage a = DataPage::New(h_), b = DataPage::New(h_);
  // The overlap is laid out by hand: data pages first, then a tree whose entries name them.
  for (uint64_t id : {1, 100}) ASSERT_TRUE(a.AppendRow(Stored(id, UserImage(t, id))));
  ASSERT_TRUE(b.AppendRow(Stored(50, UserImage(t, 50))));
  ASSERT_TRUE(a.Save().ok());
  ASSERT_TRUE(b.Save().ok());
  uint32_t root = 0;
  // A root of 0 stands for an empty tree. Each insert returns the root to pass to the next one,
  // and ids 1 and 100 name the same page.
  for (auto [id, dp] :
       {std::pair<uint64_t, uint32_t>{1, a.PageID()}, {50, b.PageID()}, {100, a.PageID()}}) {
    Result<BTreePKInsertResult> ins = BTreePKInsert(root, Key64(id), dp, h_);
    ASSERT_TRUE(ins.ok());
    root = ins->root;
  }
  IndexMeta& pk = Meta(t, "pk");
  // The index still has no tree of its own; this puts the hand-built one in its record and saves
  // it.
  pk.EntryPage = root;
  ASSERT_TRUE(t->indexMeta->saveMeta(pk).ok());

  for (uint64_t id : {1, 50, 100}) {
    EXPECT_EQ(Stored(id, UserImage(t, id)), testing::OrNone(t->indexMeta->ResolveByPK(id))) << id;
  }
  // 51 also lies between the ids of page A but has no row.
  EXPECT_FALSE(testing::OrNone(t->indexMeta->ResolveByPK(51)));
}

// The key stays 1 throughout while the row id and the image vary, so each refusal has a single
// cause.
TEST_F(IndexRows, UpdateByKeyRewritesTheRowAndReportsWhatTheRowStoreRefused) {
  Table* t = MakeTable("users", kUsers, {{"pk", IndexTypePrimary, {0}}});
  ASSERT_TRUE(Insert(t, 1, UserImage(t, 1, "old")).ok());
  const auto update = [&](uint64_t rowID, ByteView image) {
    return t->indexMeta->UpdateByKey("pk", Key64(1), image, rowID, t->schema());
  };
  const Bytes renamed = UserImage(t, 1, "new", 31);
  ASSERT_TRUE(update(1, renamed).ok());
  EXPECT_EQ(Stored(1, renamed), Find(t, "pk", Key64(1)));

  // Key 1 is there but row id 2 is not: the key alone does not decide which row is rewritten.
  EXPECT_EQ(ErrNotFound, update(2, UserImage(t, 2)));
  Bytes longer = renamed;
  // One byte more than the stored image is already too much, and the row must stay as it was.
  longer.push_back(0);
  EXPECT_EQ(errRowTooLarge, update(1, longer));
  EXPECT_EQ(Stored(1, renamed), Find(t, "pk", Key64(1)));

  Table* loose = MakeTable("loose", kUsers, {{"k9", kNoHandlerKind, {0}}});
  EXPECT_EQ(ErrorCode::kNoRowStore,
            loose->indexMeta->UpdateByKey("k9", Key64(1), renamed, 1, loose->schema()).code());
}

// The result can lie above the largest live id, because it is read from the tree's entries and not
// from the rows.
TEST_F(IndexRows, MaxStoredRowIDIsTheLargestKeyTheTreeStillHolds) {
  Table* t = MakeTable("wide", kWide, {{"pk", IndexTypePrimary, {0}}});
  EXPECT_EQ(0u, testing::Valued(t->indexMeta->maxStoredRowID()));
  uint64_t id = 0;
  // 59 rows fill the first page, so the loop ends with id 60, the first row of the second page; 61
  // then joins it there.
  while (DataPages(t, "pk").size() < 2) {
    ++id;
    ASSERT_TRUE(Insert(t, id, WideImage(t, id)).ok());
  }
  ASSERT_TRUE(Insert(t, id + 1, WideImage(t, id + 1)).ok());
  EXPECT_EQ(id + 1, testing::Valued(t->indexMeta->maxStoredRowID()));
  // Deleting the last row leaves its entry while its page lives on.
  ASSERT_TRUE(Delete(t, "pk", Key64(id + 1)).ok());
  // Row 61 is gone but its entry still counts, as row 60 keeps the page in use. Deleting 60
  // empties the page, and the answer drops to 59.
  EXPECT_EQ(id + 1, testing::Valued(t->indexMeta->maxStoredRowID()));
  // Once that page is freed with its entries, the first page's rows are all
  // that is left.
  ASSERT_TRUE(Delete(t, "pk", Key64(id)).ok());
  EXPECT_EQ(id - 1, testing::Valued(t->indexMeta->maxStoredRowID()));
}

// A leftover entry in table a would lead to a page that now holds rows of table b with matching
// ids, and would return or delete another table's row.
TEST_F(IndexRows, DeletingUntilAPageIsFreedAndReusedByAnotherTableKeepsLookupsRight) {
  Table* a = MakeTable("a", kWide, {{"pk", IndexTypePrimary, {0}}});
  Table* b = MakeTable("b", kWide, {{"pk", IndexTypePrimary, {0}}});
  uint64_t last = 0;
  while (DataPages(a, "pk").size() < 2) {
    ++last;
    ASSERT_TRUE(Insert(a, last, WideImage(a, last)).ok());
  }
  const uint32_t firstPage = DataPages(a, "pk")[0];
  // With 59 rows to a page, last is 60 and sits alone on the second page, which keeps table a's
  // tree from emptying.
  const uint64_t onFirst = last - 1;  // ids 1..onFirst live on the first page

  for (uint64_t id = 1; id <= onFirst; ++id) ASSERT_TRUE(Delete(a, "pk", Key64(id)).ok()) << id;
  // Exactly one page is given back, once its last row goes. Table b must insert after this point
  // to be handed that number.
  ASSERT_EQ(std::vector<uint32_t>{firstPage}, mem_.freed());

  // Table b's first data page takes the freed number, with rows carrying the
  // same ids and ID values the deleted rows had.
  for (uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(Insert(b, id, WideImage(b, id)).ok());
  // Confirms the reuse the test is about; on another page the misses below would prove little.
  ASSERT_EQ(std::vector<uint32_t>{firstPage}, DataPages(b, "pk"));

  for (uint64_t id = 1; id <= onFirst; ++id) {
    EXPECT_FALSE(Find(a, "pk", Key64(id))) << id;
    EXPECT_FALSE(testing::OrNone(a->indexMeta->ResolveByPK(id))) << id;
    EXPECT_EQ(ErrNotFound, Delete(a, "pk", Key64(id))) << id;
  }
  EXPECT_EQ(Stored(last, WideImage(a, last)), Find(a, "pk", Key64(last)));
  // Read after table a's attempted deletes of the same ids, to show that none of them reached
  // these rows.
  for (uint64_t id = 1; id <= 3; ++id) {
    EXPECT_EQ(Stored(id, WideImage(b, id)), Find(b, "pk", Key64(id))) << id;
  }
}

}  // namespace
}  // namespace harbor::core
