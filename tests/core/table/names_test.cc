// Table, field and index names and row layouts as CreateTable and
// CreateIndex check them through the public interface: what is refused, with
// which code and message, and that a refusal changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/db/integrity_testing.h"
#include "core/index/datapage/data_page.h"
#include "support/users_table.h"

namespace harbor::core {
namespace {

using testing::kUsers;
using testing::User;

// Every table, field and index as Tables() lists them, in one string.
std::string Describe(harbor::DB& db) {
  auto tables = db.Tables();
  if (!tables.ok()) return "error: " + tables.error().message();
  std::string out;
  for (const TableDescription& t : *tables) {
    out += t.name + "(";
    for (const FieldInfo& f : t.fields)
      out += std::to_string(f.FieldType) + ":" + f.FieldName + ",";
    out += ")[";
    for (const IndexDescription& i : t.indexes) {
      out += i.name + ":" + std::to_string(i.kind) + (i.unique ? "u" : "") + ",";
    }
    out += "]" + std::to_string(t.rows) + ";";
  }
  return out;
}

// `n` fields of `type`, named f0, f1, ...
std::vector<FieldInfo> Fields(size_t n, uint8_t type) {
  std::vector<FieldInfo> out;
  for (size_t i = 0; i < n; ++i) out.push_back({type, "f" + std::to_string(i)});
  return out;
}

// An 8-byte key ID and then fields whose slots add up to `bytes` in all, the
// key's 8 included: a row image of 1 + `bytes`.
std::vector<FieldInfo> FieldsOfRowBytes(uint32_t bytes) {
  std::vector<FieldInfo> out = {{FieldType_8byte, "ID"}};
  uint32_t rest = bytes - 8;
  while (rest >= 256) {
    out.push_back({FieldType_256byte, "s" + std::to_string(out.size())});
    rest -= 256;
  }
  // The rest in binary: 128 down to 1 byte.
  const struct {
    uint32_t size;
    uint8_t type;
  } pieces[] = {{128, FieldType_128byte}, {64, FieldType_64byte}, {32, FieldType_32byte},
                {16, FieldType_16byte},   {8, FieldType_8byte},   {4, FieldType_4byte},
                {2, FieldType_2byte},     {1, FieldType_1byte}};
  for (const auto& p : pieces) {
    if (rest >= p.size) {
      out.push_back({p.type, "p" + std::to_string(p.size)});
      rest -= p.size;
    }
  }
  return out;
}

class Names : public testing::UsersTableTest {};

TEST_F(Names, RefusalsSayWhatWasWrongAndChangeNothing) {
  ASSERT_TRUE(table_->InsertRow(User(1, "a", 1)).ok());
  ASSERT_TRUE(db_->Commit().ok());
  const std::string users = "table \"Users\"";
  // 254 fields of 256 bytes: far more than a data page holds in one row.
  const std::string rowLimit = std::to_string(DataPageMaxRowSize);
  struct Case {
    const char* what;
    std::function<Error()> run;
    ErrorCode code;
    std::vector<std::string> said;  // substrings of the message
  } cases[] = {
      {"table: 25-byte name",
       [&] { return db_->CreateTable(std::string(25, 't'), kUsers).error(); },
       ErrorCode::kTableNameTooLong,
       {"表名过长"}},
      {"table: empty name",
       [&] { return db_->CreateTable("", kUsers).error(); },
       ErrorCode::kInvalidArgument,
       {"table", "empty"}},
      {"table: zero byte",
       [&] { return db_->CreateTable(std::string("ab\0", 3), kUsers).error(); },
       ErrorCode::kInvalidArgument,
       {"table", "\"ab\"", "zero byte"}},
      {"table: zero byte inside",
       [&] { return db_->CreateTable(std::string("Users\0x", 7), kUsers).error(); },
       ErrorCode::kInvalidArgument,
       {"\"Users\"", "zero byte at byte 5"}},
      {"table: live name",
       [&] { return db_->CreateTable("Users", kUsers).error(); },
       ErrorCode::kTableExists,
       {"表已存在"}},
      {"fields: none",
       [&] { return db_->CreateTable("T", {}).error(); },
       ErrorCode::kInvalidFieldCount,
       {"字段数量非法"}},
      {"fields: 255",
       [&] { return db_->CreateTable("T", Fields(255, FieldType_1byte)).error(); },
       ErrorCode::kInvalidFieldCount,
       {"字段数量非法"}},
      {"field: empty name",
       [&] {
         return db_->CreateTable("T", {{FieldType_8byte, "ID"}, {FieldType_1byte, ""}}).error();
       },
       ErrorCode::kInvalidArgument,
       {"field 1", "table \"T\"", "empty"}},
      {"field: zero byte",
       [&] {
         return db_->CreateTable("T", {{FieldType_8byte, std::string("I\0D", 3)}}).error();
       },
       ErrorCode::kInvalidArgument,
       {"field 0", "table \"T\"", "zero byte"}},
      {"field: 256-byte name",
       [&] {
         return db_->CreateTable("T", {{FieldType_1byte, std::string(256, 'f')}}).error();
       },
       ErrorCode::kFieldNameTooLong,
       {}},
      {"field: two of one name",
       [&] {
         return db_
             ->CreateTable(
                 "T", {{FieldType_8byte, "ID"}, {FieldType_2byte, "Age"}, {FieldType_4byte, "Age"}})
             .error();
       },
       ErrorCode::kInvalidArgument,
       {"table \"T\"", "fields 1 and 2", "\"Age\""}},
      {"row: 254 fields of 256 bytes",
       [&] { return db_->CreateTable("Wide", Fields(254, FieldType_256byte)).error(); },
       ErrorCode::kRowTooLarge,
       {"table \"Wide\"", std::to_string(8 + 1 + 254 * 256), rowLimit}},
      {"row: one byte over",
       [&] { return db_->CreateTable("Wide", FieldsOfRowBytes(DataPageMaxRowSize - 8)).error(); },
       ErrorCode::kRowTooLarge,
       {"table \"Wide\"", rowLimit}},
      {"index: 25-byte name",
       [&] { return table_->CreateIndex(std::string(25, 'i'), kIndexSecondary, {2}); },
       ErrorCode::kInvalidArgument,
       {users, "25 bytes", "24"}},
      {"index: empty name",
       [&] { return table_->CreateIndex("", kIndexSecondary, {2}); },
       ErrorCode::kInvalidArgument,
       {users, "empty"}},
      {"index: zero byte",
       [&] { return table_->CreateIndex(std::string("pk_id\0", 6), kIndexSecondary, {2}); },
       ErrorCode::kInvalidArgument,
       {users, "\"pk_id\"", "zero byte"}},
      {"index: live name",
       [&] { return table_->CreateIndex("pk_id", kIndexSecondary, {2}); },
       ErrorCode::kIndexExists,
       {"索引已存在"}},
  };
  const std::string before = Describe(*db_);
  const uint64_t mutations = disk_->mutations();
  const int64_t dirty = EngineOf(*db_).file().pool()->DirtyCount();
  const uint32_t tableCount = EngineOf(*db_).header().TableCount;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Error err = c.run();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(c.code, err.code()) << err.message();
    for (const std::string& s : c.said) {
      EXPECT_NE(std::string::npos, err.message().find(s)) << s << " not in: " << err.message();
    }
    EXPECT_EQ(before, Describe(*db_));
    EXPECT_EQ(mutations, disk_->mutations());
    EXPECT_EQ(dirty, EngineOf(*db_).file().pool()->DirtyCount());
    EXPECT_EQ(tableCount, EngineOf(*db_).header().TableCount);
  }
  EXPECT_EQ(nullptr, db_->FindTable("ab"));
  EXPECT_TRUE(db_->CheckIntegrity().ok()) << db_->CheckIntegrity().ToString();
  ASSERT_TRUE(db_->Close().ok());
  Open();
  EXPECT_EQ(before, Describe(*db_));
  EXPECT_TRUE(db_->CheckIntegrity().ok()) << db_->CheckIntegrity().ToString();
}

// The limits themselves are accepted, and a row of the widest layout is
// stored and read back: the size check refuses no layout that works.
TEST_F(Names, NamesAndRowsAtTheirLimitsAreAccepted) {
  const std::vector<FieldInfo> widest = FieldsOfRowBytes(DataPageMaxRowSize - 9);
  auto wide = db_->CreateTable(std::string(24, 'w'), widest);
  ASSERT_TRUE(wide.ok()) << wide.error().message();
  ASSERT_TRUE((*wide)->CreateIndex(std::string(24, 'k'), kIndexPrimary, {0}).ok());
  ASSERT_TRUE((*wide)->InsertRow({{"ID", uint64_t{7}}}).ok());
  auto many = db_->CreateTable("many", Fields(254, FieldType_1byte));
  ASSERT_TRUE(many.ok()) << many.error().message();
  ASSERT_TRUE(db_->CreateTable("long", {{FieldType_1byte, std::string(255, 'f')}}).ok());
  ASSERT_TRUE(db_->Close().ok());
  Open();
  harbor::Table* again = db_->FindTable(std::string(24, 'w'));
  ASSERT_NE(nullptr, again);
  auto row = again->SearchByIndex(std::string(24, 'k'), EncodeKey(7));
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(widest.size(), row->size());
  EXPECT_EQ(Value(uint64_t{7}), row->front().value);
  EXPECT_TRUE(db_->CheckIntegrity().ok()) << db_->CheckIntegrity().ToString();
}

// A file written before names were checked may hold two tables, two fields
// of a table or two indexes of a table under one name. It opens, passes the
// check, and lookups by name find the first.
TEST_F(Names, AFileHoldingNamesNowRefusedStillOpensAndPassesTheCheck) {
  ASSERT_TRUE(table_->CreateIndex("by_a", kIndexSecondary, {2}).ok());
  ASSERT_TRUE(table_->CreateIndex("by_b", kIndexSecondary, {1}).ok());
  ASSERT_TRUE(table_->InsertRow(User(1, "one", 11)).ok());
  auto other = db_->CreateTable("Usert", {{FieldType_8byte, "ID"}, {FieldType_2byte, "IE"}});
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->CreateIndex("pk", kIndexPrimary, {0}).ok());
  ASSERT_TRUE((*other)->InsertRow({{"ID", uint64_t{2}}, {"IE", int16_t{5}}}).ok());
  const uint32_t tablePage = EngineOf(*db_).header().TablePage;
  const uint32_t indexPage = EngineOf(*db_).FindTable("Users")->info.FirstIndexID;
  ASSERT_TRUE(db_->Close().ok());
  db_.reset();

  // Renamed in place, as an older version could have written them: the
  // second table "Users", its field IE "ID", and index by_b "by_a".
  Bytes file = disk_->Contents();
  const auto rename = [&](uint32_t page, const std::string& from, const std::string& to) {
    MutableByteView p = testing::PageOf(file, page);
    const auto at = std::search(p.begin(), p.end(), from.begin(), from.end());
    ASSERT_NE(p.end(), at) << from;
    std::copy(to.begin(), to.end(), at);
  };
  rename(tablePage, "Usert", "Users");
  rename(tablePage, std::string("\x02IE", 3), std::string("\x02ID", 3));
  rename(indexPage, "by_b", "by_a");
  testing::RestampPages(file);
  disk_->SetContents(file);

  OpenDb();
  EXPECT_EQ("Users(4:ID,6:Name,2:Age,)[pk_id:2,by_a:3,by_a:3,]1;Users(4:ID,2:ID,)[pk:2,]1;",
            Describe(*db_));
  const IntegrityReport report = db_->CheckIntegrity();
  EXPECT_TRUE(report.ok()) << report.ToString();
  EXPECT_EQ(2u, report.tables);
  harbor::Table* users = db_->FindTable("Users");
  ASSERT_NE(nullptr, users);
  auto row = users->SearchByIndex("by_a", ByteString{0, 11});
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(Value(uint64_t{1}), (*row)[0].value);
  // New names are checked against them as against any other.
  EXPECT_EQ(ErrorCode::kTableExists, db_->CreateTable("Users", kUsers).error().code());
  EXPECT_EQ(ErrorCode::kIndexExists, users->CreateIndex("by_a", kIndexSecondary, {2}).code());
}

}  // namespace
}  // namespace harbor::core
