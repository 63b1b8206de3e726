// What a row reads back, through the public interface on a simulated disk: a
// partial update (PatchRow) changes the fields it is given and keeps the
// others, with every index following it and a refusal changing nothing; a
// string comes back as it was given, without the zero bytes that pad it.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/db/database.h"
#include "core/db/db.h"
#include "core/util/errors.h"
#include "support/users_table.h"

namespace harbor::core {
namespace {

using testing::SimDisk;
using testing::User;

using Rows = testing::UserRows;
using testing::NameKey;
using testing::Text;

class RowValues : public testing::UsersTableTest {
 protected:
  void SetUp() override { Open(Indexes); }
  // A primary index and a unique secondary B-tree on Name; Age has no index.
  static void Indexes(harbor::Table& t) {
    ASSERT_TRUE(t.CreateIndex("pk_id", kIndexPrimary, {0}).ok());
    ASSERT_TRUE(t.CreateIndex("by_name", kIndexSecondary, {1}, {.unique = true}).ok());
  }
  void Insert(const Rows& rows) {
    for (const auto& [id, row] : rows) {
      auto got = table_->InsertRow(User(id, row.first, row.second));
      ASSERT_TRUE(got.ok()) << got.error().message();
    }
  }
  Rows ReadRows() { return testing::ScanUsers(*table_); }
  // The table holds exactly `want`; every name of `want` and of `names` is
  // found through by_name at the row of `want` holding it, or not at all;
  // the file is sound.
  void ExpectRows(const Rows& want, std::set<std::string> names = {}) {
    EXPECT_EQ(want, ReadRows());
    EXPECT_EQ(want.size(), table_->TotalRows());
    std::map<std::string, uint64_t> holder;
    for (const auto& [id, row] : want) {
      holder[row.first] = id;
      names.insert(row.first);
      auto byID = table_->SearchByIndex("pk_id", EncodeKey(id));
      ASSERT_TRUE(byID.ok()) << id << ": " << byID.error().message();
      EXPECT_EQ(row.first, Text((*byID)[1].value)) << id;
    }
    for (const std::string& name : names) {
      auto found = table_->SearchByIndex("by_name", NameKey(name));
      if (holder.count(name) == 0) {
        EXPECT_EQ(ErrorCode::kNotFound, found.error().code()) << name << " should be gone";
      } else {
        ASSERT_TRUE(found.ok()) << name << ": " << found.error().message();
        EXPECT_EQ(holder[name], std::get<uint64_t>((*found)[0].value)) << name;
      }
    }
    const IntegrityReport report = db_->CheckIntegrity();
    EXPECT_TRUE(report.ok()) << (report.problems.empty() ? "" : report.problems[0]);
  }
  // Pages changed and not committed, the page allocator's mark and the
  // disk's writes: a refused patch moves none of them.
  std::tuple<int64_t, uint32_t, uint64_t> Footprint() {
    DB& engine = EngineOf(*db_);
    return {engine.file().pool()->DirtyCount(), engine.header().NextFreePage, disk_->mutations()};
  }
};

const Rows kAdaBob = {{1, {"ada", 30}}, {2, {"bob", 40}}};

// Rows 1 "ada" 30 and 2 "bob" 40, committed, then one patch: on its own
// (then committed and read again after reopening), and inside a transaction
// that is rolled back, which must bring back the two rows as they were.
TEST_F(RowValues, PatchChangesTheGivenFieldsKeepsTheOthersAndEveryIndexFollows) {
  struct Case {
    const char* what;
    std::string index;
    ByteString key;
    std::vector<FieldValue> values;
    ErrorCode code;  // kOk: `want` holds after it; otherwise nothing changes
    Rows want;
  };
  const Case cases[] = {
      {"a field no index has",
       "pk_id",
       EncodeKey(1),
       {{"Age", int16_t{31}}},
       ErrorCode::kOk,
       {{1, {"ada", 31}}, {2, {"bob", 40}}}},
      {"the key of a secondary index, found through it",
       "by_name",
       NameKey("ada"),
       {{"Name", ToBytes("amy")}},
       ErrorCode::kOk,
       {{1, {"amy", 30}}, {2, {"bob", 40}}}},
      {"the primary key: the row moves",
       "pk_id",
       EncodeKey(1),
       {{"ID", uint64_t{5}}},
       ErrorCode::kOk,
       {{5, {"ada", 30}}, {2, {"bob", 40}}}},
      {"the primary key and a field, through a secondary index",
       "by_name",
       NameKey("bob"),
       {{"Age", int16_t{41}}, {"ID", uint64_t{7}}},
       ErrorCode::kOk,
       {{1, {"ada", 30}}, {7, {"bob", 41}}}},
      {"a primary key of 0 keeps the row's key",
       "pk_id",
       EncodeKey(2),
       {{"ID", uint64_t{0}}, {"Name", ToBytes("ben")}},
       ErrorCode::kOk,
       {{1, {"ada", 30}}, {2, {"ben", 40}}}},
      {"no values", "pk_id", EncodeKey(1), {}, ErrorCode::kOk, kAdaBob},
      {"moving onto another row's key",
       "pk_id",
       EncodeKey(1),
       {{"ID", uint64_t{2}}, {"Age", int16_t{1}}},
       ErrorCode::kKeyExists,
       kAdaBob},
      {"a name the unique index has for another row",
       "pk_id",
       EncodeKey(2),
       {{"Name", ToBytes("ada")}},
       ErrorCode::kKeyExists,
       kAdaBob},
      {"a field the table does not have",
       "pk_id",
       EncodeKey(1),
       {{"Age", int16_t{1}}, {"Height", int16_t{180}}},
       ErrorCode::kFieldNotFound,
       kAdaBob},
      {"a value of the wrong kind",
       "pk_id",
       EncodeKey(1),
       {{"Age", uint64_t{1}}},
       ErrorCode::kTypeMismatch,
       kAdaBob},
      {"a row that is not there",
       "pk_id",
       EncodeKey(3),
       {{"Age", int16_t{1}}},
       ErrorCode::kNotFound,
       kAdaBob},
      {"an index the table does not have",
       "by_age",
       EncodeKey(1),
       {{"Age", int16_t{1}}},
       ErrorCode::kIndexNotFound,
       kAdaBob},
  };
  const std::set<std::string> names = {"ada", "bob", "amy", "ben"};
  for (const Case& c : cases) {
    for (const bool rolledBack : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (rolledBack ? ", in a rolled-back transaction" : ""));
      disk_ = SimDisk::Create();
      Open(Indexes);
      Insert(kAdaBob);
      ASSERT_TRUE(db_->Commit().ok());
      std::unique_ptr<harbor::Transaction> txn;
      if (rolledBack) txn = db_->BeginTransaction().value();
      const auto before = Footprint();
      const Error err = table_->PatchRow(c.index, c.key, c.values);
      ASSERT_EQ(c.code, err.code()) << err.message();
      if (c.code != ErrorCode::kOk) {
        EXPECT_EQ(before, Footprint()) << "a refusal wrote something";
      }
      ExpectRows(c.want, names);
      if (rolledBack) {
        ASSERT_TRUE(txn->Rollback().ok());
        ExpectRows(kAdaBob, names);
      } else {
        ASSERT_TRUE(db_->Close().ok());
        Open(Indexes);
        ExpectRows(c.want, names);
      }
    }
  }
}

// UpdateRow keeps its rule beside PatchRow: what it is not given is zero.
TEST_F(RowValues, UpdateStillZeroesWhatItIsNotGivenWherePatchKeepsIt) {
  Insert(kAdaBob);
  ASSERT_TRUE(table_->UpdateRow("pk_id", EncodeKey(1), {{"Age", int16_t{31}}}).ok());
  ASSERT_TRUE(table_->PatchRow("pk_id", EncodeKey(2), {{"Age", int16_t{41}}}).ok());
  EXPECT_EQ((Rows{{1, {"", 31}}, {2, {"bob", 41}}}), ReadRows());
}

// A string field's value reads back as given, through a lookup by either
// index and through scans, while keys stay the stored, padded bytes.
TEST_F(RowValues, StringsReadBackAsGivenAndKeysAsStored) {
  const struct {
    const char* what;
    std::string given;
    std::string back;
  } cases[] = {
      {"short", "Ada", "Ada"},
      {"as wide as the field", std::string(32, 'x'), std::string(32, 'x')},
      {"empty", "", ""},
      {"a zero byte inside", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"ending in zero bytes: they are padding", std::string("ab\0\0", 4), "ab"},
  };
  uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    ASSERT_TRUE(table_->InsertRow(User(id, c.given, int16_t(id))).ok());
    const std::vector<std::pair<std::string, ByteString>> lookups = {{"pk_id", EncodeKey(id)},
                                                                     {"by_name", NameKey(c.given)}};
    for (const auto& [index, key] : lookups) {
      auto row = table_->SearchByIndex(index, key);
      ASSERT_TRUE(row.ok()) << index << ": " << row.error().message();
      EXPECT_EQ(c.back, Text((*row)[1].value)) << index;
    }
    std::optional<Row> scanned;
    const Error err =
        table_->Scan({.index = "by_name", .first = NameKey(c.given)}, [&](const Row& r) {
          scanned = r;
          return false;
        });
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(scanned.has_value());
    EXPECT_EQ(id, scanned->rowID);
    EXPECT_EQ(c.back, Text(scanned->fields[1].value));
    EXPECT_EQ(NameKey(c.given), scanned->key) << "a key is the stored bytes";
  }
  std::vector<std::string> byID;
  ASSERT_TRUE(table_
                  ->Scan({},
                         [&](const Row& r) {
                           byID.push_back(Text(r.fields[1].value));
                           return true;
                         })
                  .ok());
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.back);
  EXPECT_EQ(want, byID);
}

}  // namespace
}  // namespace harbor::core
