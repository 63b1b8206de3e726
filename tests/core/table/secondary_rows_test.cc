// Rows through secondary B-tree, compose chain and time indexes, by the
// public interface on a simulated disk: every index of a table stays right
// under inserts, updates and deletes made through any of them, and after a
// reopen.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/db/database.h"
#include "core/index/secondary/btree_handler.h"
#include "core/util/errors.h"
#include "support/result_testing.h"
#include "support/users_table.h"

namespace harbor::core {
namespace {

using testing::SimDisk;
using testing::User;

Bytes AgeKey(int16_t age) {
  Bytes k(2);
  StoreBE16(k, 0, static_cast<uint16_t>(age));
  return k;
}

Bytes NameKey(const std::string& name) {
  Bytes k(32, 0);
  std::copy(name.begin(), name.end(), k.begin());
  return k;
}

class SecondaryRows : public testing::UsersTableTest {
 protected:
  void SetUp() override { Open(); }
  // `indexes` are made on a new table; by default a primary index, a
  // secondary B-tree on Age and a compose chain on Name.
  void Open(std::function<void(harbor::Table&)> indexes = ThreeIndexes) {
    UsersTableTest::Open(indexes);
  }
  static void ThreeIndexes(harbor::Table& t) {
    ASSERT_TRUE(t.CreateIndex("pk_id", kIndexPrimary, {0}).ok());
    ASSERT_TRUE(t.CreateIndex("by_age", kIndexSecondary, {2}).ok());
    ASSERT_TRUE(t.CreateIndex("by_name", kIndexCompose, {1}).ok());
  }
  void Insert(uint64_t id, const std::string& name, int16_t age) {
    auto got = table_->InsertRow(User(id, name, age));
    ASSERT_TRUE(got.ok()) << got.error().message();
  }
  // The ID of the row a lookup finds, or nullopt.
  std::optional<uint64_t> Find(const std::string& index, ByteView key) {
    auto row = table_->SearchByIndex(index, key);
    if (!row.ok()) {
      EXPECT_EQ(ErrNotFound, row.error()) << row.error().message();
      return std::nullopt;
    }
    return std::get<uint64_t>((*row)[0].value);
  }
  // The row `id` is found through every index by its values, or, when
  // `present` is false, through none of them.
  void ExpectRow(uint64_t id, const std::string& name, int16_t age, bool present) {
    SCOPED_TRACE("row " + std::to_string(id));
    EXPECT_EQ(present, Find("pk_id", EncodeKey(id)).has_value());
    if (present) {
      auto row = table_->SearchByIndex("pk_id", EncodeKey(id));
      ASSERT_TRUE(row.ok());
      EXPECT_EQ(age, std::get<int16_t>((*row)[2].value));
    }
    EXPECT_EQ(present ? std::optional<uint64_t>(id) : std::nullopt, Find("by_name", NameKey(name)));
  }
};

TEST_F(SecondaryRows, LookupsThroughEveryKindFindTheRowAlsoAfterReopening) {
  Insert(1, "ada", 36);
  Insert(2, "bob", 41);
  Insert(3, "cy", 36);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "open" : "reopened");
    EXPECT_EQ(2u, Find("by_age", AgeKey(41)));
    const std::optional<uint64_t> thirtySix = Find("by_age", AgeKey(36));
    EXPECT_TRUE(thirtySix == 1u || thirtySix == 3u);
    EXPECT_FALSE(Find("by_age", AgeKey(37)));
    for (uint64_t id = 1; id <= 3; ++id) {
      EXPECT_EQ(id, Find("by_name", NameKey(id == 1 ? "ada" : id == 2 ? "bob" : "cy")));
    }
    EXPECT_FALSE(Find("by_name", NameKey("dan")));
    ASSERT_TRUE(db_->Close().ok());
    Open();
  }
  // Keys of another width than the field are refused naming it.
  const auto bad = table_->SearchByIndex("by_age", EncodeKey(36));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(std::string::npos, bad.error().message().find("Age")) << bad.error().message();
}

TEST_F(SecondaryRows, UpdatesThroughAnyIndexKeepEveryIndexRight) {
  Insert(1, "ada", 36);
  Insert(2, "bob", 36);
  // Through the primary: name and age change.
  ASSERT_TRUE(table_->UpdateRow("pk_id", EncodeKey(1), User(1, "ann", 50)).ok());
  EXPECT_FALSE(Find("by_name", NameKey("ada")));
  EXPECT_EQ(1u, Find("by_age", AgeKey(50)));
  EXPECT_EQ(2u, Find("by_age", AgeKey(36))) << "only row 2 is 36 now";
  ExpectRow(1, "ann", 50, true);
  // Through the compose chain, and through the secondary tree.
  ASSERT_TRUE(table_->UpdateRow("by_name", NameKey("bob"), User(0, "bea", 20)).ok());
  ASSERT_TRUE(table_->UpdateRow("by_age", AgeKey(50), User(0, "ann", 51)).ok());
  ExpectRow(2, "bea", 20, true);
  ExpectRow(1, "ann", 51, true);
  EXPECT_FALSE(Find("by_age", AgeKey(36)));
  EXPECT_FALSE(Find("by_age", AgeKey(50)));
  EXPECT_FALSE(Find("by_name", NameKey("bob")));
  // A new key moves the row: every secondary entry names the new row id.
  ASSERT_TRUE(table_->UpdateRow("pk_id", EncodeKey(1), User(100, "ann", 51)).ok());
  EXPECT_EQ(100u, Find("by_age", AgeKey(51)));
  EXPECT_EQ(100u, Find("by_name", NameKey("ann")));
  ASSERT_TRUE(table_->DeleteRow("by_name", NameKey("ann")).ok());
  ExpectRow(100, "ann", 51, false);
  EXPECT_FALSE(Find("by_age", AgeKey(51)));
  EXPECT_EQ(1u, table_->TotalRows());
}

// A delete through any index removes the row from every index, each by the
// exact (key, row id) entry: the rows sharing its key keep theirs.
TEST_F(SecondaryRows, ADeleteThroughAnyIndexRemovesTheRowEverywhere) {
  struct Case {
    const char* index;
    Bytes key;
  } cases[] = {{"pk_id", EncodeKey(2)}, {"by_name", NameKey("u2")}, {"by_age", AgeKey(7)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    disk_ = SimDisk::Create();
    Open();
    // Only row 2 is 7 years old; rows 1 and 3 share age 5 with it in turn.
    Insert(1, "u1", 5);
    Insert(2, "u2", 7);
    Insert(3, "u3", 5);
    ASSERT_TRUE(table_->DeleteRow(c.index, c.key).ok());
    EXPECT_EQ(2u, table_->TotalRows());
    ExpectRow(2, "u2", 7, false);
    EXPECT_FALSE(Find("by_age", AgeKey(7)));
    ExpectRow(1, "u1", 5, true);
    ExpectRow(3, "u3", 5, true);
    EXPECT_EQ(ErrNotFound, table_->DeleteRow(c.index, c.key));
  }
  // Rows sharing a key go one per delete, each from every index.
  ASSERT_TRUE(table_->DeleteRow("by_age", AgeKey(5)).ok());
  const std::optional<uint64_t> left = Find("by_age", AgeKey(5));
  ASSERT_TRUE(left == 1u || left == 3u);
  ExpectRow(*left == 1 ? 3 : 1, *left == 1 ? "u3" : "u1", 5, false);
  ASSERT_TRUE(table_->DeleteRow("by_age", AgeKey(5)).ok());
  EXPECT_EQ(0u, table_->TotalRows());
  EXPECT_EQ(ErrNotFound, table_->DeleteRow("by_age", AgeKey(5)));
}

// An entry whose row is no longer live (left by a file this build did not
// write) is removed by a delete through it, which deletes nothing else.
TEST_F(SecondaryRows, AStaleSecondaryEntryIsRemovedByADeleteThatFindsNothing) {
  Insert(1, "ada", 36);
  Table& t = *EngineOf(*db_).FindTable("Users");
  IndexMeta& byAge = *t.indexMeta->findIndexMetaByName("by_age");
  uint32_t root = byAge.EntryPage;
  ASSERT_TRUE(BTreeHandler().Insert(t.handle, root, AgeKey(40), 999, {}, KeyField{8 + 41, 2}).ok());
  byAge.EntryPage = root;
  ASSERT_TRUE(t.indexMeta->saveMeta(byAge).ok());

  EXPECT_FALSE(Find("by_age", AgeKey(40)));
  EXPECT_EQ(ErrNotFound, table_->DeleteRow("by_age", AgeKey(40)));
  EXPECT_EQ(1u, table_->TotalRows());
  EXPECT_FALSE(testing::OrNone(
      BTreeHandler().Search(t.handle, byAge.EntryPage, AgeKey(40), KeyField{8 + 41, 2})))
      << "the stale entry is gone";
  ExpectRow(1, "ada", 36, true);
}

// A secondary index created before the table's row store belongs to no
// primary: its hits resolve through the table's row-storing index.
TEST_F(SecondaryRows, AnIndexCreatedBeforeTheRowStoreResolvesThroughIt) {
  disk_ = SimDisk::Create();
  Open([](harbor::Table& t) {
    ASSERT_TRUE(t.CreateIndex("by_age", kIndexSecondary, {2}).ok());
    ASSERT_TRUE(t.CreateIndex("by_name", kIndexCompose, {1}).ok());
    ASSERT_TRUE(t.CreateIndex("pk_id", kIndexPrimary, {0}).ok());
  });
  Insert(1, "ada", 36);
  Insert(2, "bob", 41);
  EXPECT_EQ(2u, Find("by_age", AgeKey(41)));
  ASSERT_TRUE(table_->DeleteRow("by_age", AgeKey(41)).ok());
  ExpectRow(2, "bob", 41, false);
  ExpectRow(1, "ada", 36, true);
}

TEST_F(SecondaryRows, AnIndexCreatedOnATableWithRowsFindsEveryRow) {
  disk_ = SimDisk::Create();
  Open([](harbor::Table& t) { ASSERT_TRUE(t.CreateIndex("pk_id", kIndexPrimary, {0}).ok()); });
  // Enough rows for several data pages, ids in no order, one deleted.
  for (uint64_t i = 0; i < 600; ++i)
    Insert(1 + (i * 7919) % 1000, "n" + std::to_string(i), int16_t(i % 50));
  ASSERT_TRUE(table_->DeleteRow("pk_id", EncodeKey(1)).ok());
  ASSERT_TRUE(table_->CreateIndex("by_age", kIndexSecondary, {2}).ok());
  ASSERT_TRUE(table_->CreateIndex("by_name", kIndexCompose, {1}).ok());
  for (uint64_t i = 1; i < 600; ++i) {
    ASSERT_EQ(1 + (i * 7919) % 1000, Find("by_name", NameKey("n" + std::to_string(i)))) << i;
  }
  EXPECT_FALSE(Find("by_name", NameKey("n0"))) << "the deleted row has no entry";
  for (int16_t age = 0; age < 50; ++age) EXPECT_TRUE(Find("by_age", AgeKey(age))) << age;
  // And they follow later changes.
  ASSERT_TRUE(table_->DeleteRow("by_name", NameKey("n5")).ok());
  EXPECT_FALSE(Find("pk_id", EncodeKey(1 + (5 * 7919) % 1000)));
}

const std::vector<FieldInfo> kEvents = {
    {FieldType_8byte, "At"}, {FieldType_4byte, "Kind"}, {FieldType_16byte, "Note"}};

std::vector<FieldValue> Event(uint64_t at, int32_t kind, const std::string& note) {
  return {{"At", at}, {"Kind", kind}, {"Note", ToBytes(note)}};
}

Bytes KindKey(int32_t kind) {
  Bytes k(4);
  StoreBE32(k, 0, static_cast<uint32_t>(kind));
  return k;
}

// A table whose rows live in a time index, with a compose chain and a
// secondary tree beside it.
TEST_F(SecondaryRows, ATimeIndexedTableKeepsItsSecondaryIndexesRight) {
  auto made = db_->CreateTable("Events", kEvents);
  ASSERT_TRUE(made.ok());
  harbor::Table* ev = *made;
  ASSERT_TRUE(ev->CreateIndex("by_at", kIndexTime, {0}).ok());
  ASSERT_TRUE(ev->CreateIndex("by_kind", kIndexCompose, {1}).ok());
  ASSERT_TRUE(ev->CreateIndex("by_note", kIndexSecondary, {2}).ok());
  const auto at = [&](const std::string& index, ByteView key) -> std::optional<uint64_t> {
    auto row = ev->SearchByIndex(index, key);
    if (!row.ok()) return std::nullopt;
    return std::get<uint64_t>((*row)[0].value);
  };
  for (uint64_t t = 1; t <= 40; ++t) {
    ASSERT_TRUE(ev->InsertRow(Event(1000 + t, int32_t(t), "n" + std::to_string(t))).ok());
  }
  // The first row, in the data page the first insert started, resolves by
  // its row id like every other.
  EXPECT_EQ(1001u, at("by_kind", KindKey(1)));
  Bytes note(16, 0);
  note[0] = 'n', note[1] = '4', note[2] = '0';
  EXPECT_EQ(1040u, at("by_note", note));
  EXPECT_EQ(1020u, at("by_at", EncodeKey(1020)));

  // An update through the compose chain changes the time and the kind.
  ASSERT_TRUE(ev->UpdateRow("by_kind", KindKey(5), Event(5555, 500, "n5")).ok());
  EXPECT_EQ(5555u, at("by_at", EncodeKey(5555)));
  EXPECT_FALSE(at("by_at", EncodeKey(1005)));
  EXPECT_EQ(5555u, at("by_kind", KindKey(500)));
  EXPECT_FALSE(at("by_kind", KindKey(5)));

  // Deletes through the time index and through the chain.
  ASSERT_TRUE(ev->DeleteRow("by_at", EncodeKey(1007)).ok());
  EXPECT_FALSE(at("by_kind", KindKey(7)));
  ASSERT_TRUE(ev->DeleteRow("by_kind", KindKey(500)).ok());
  EXPECT_FALSE(at("by_at", EncodeKey(5555)));
  EXPECT_EQ(38u, ev->TotalRows());

  ASSERT_TRUE(db_->Close().ok());
  Open();
  ev = db_->FindTable("Events");
  ASSERT_NE(nullptr, ev);
  EXPECT_EQ(1030u, at("by_kind", KindKey(30)));
  EXPECT_EQ(1030u, at("by_at", EncodeKey(1030)));
  EXPECT_EQ(38u, ev->TotalRows());
}

TEST_F(SecondaryRows, ATimeIndexOnAFieldNarrowerThanEightBytesIsRefused) {
  auto made = db_->CreateTable("Events", kEvents);
  ASSERT_TRUE(made.ok());
  const Error narrow = (*made)->CreateIndex("by_kind", kIndexTime, {1});
  EXPECT_EQ(ErrorCode::kInvalidArgument, narrow.code());
  EXPECT_NE(std::string::npos, narrow.message().find("Kind")) << narrow.message();
  EXPECT_TRUE((*made)->CreateIndex("by_note", kIndexTime, {2}).ok()) << "16 bytes will do";
}

}  // namespace
}  // namespace harbor::core
