// Row operations of a table through the public interface, on a simulated
// disk: ids, the row counter, partial updates, refusals.
#include <gtest/gtest.h>

#include "core/db/database.h"
#include "core/util/errors.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using testing::SimDisk;
using testing::SimOptions;

const std::vector<FieldInfo> kUsers = {
    {FieldType_8byte, "ID"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}};

std::vector<FieldValue> User(uint64_t id, const std::string& name, int16_t age) {
  return {{"ID", id}, {"Name", ToBytes(name)}, {"Age", age}};
}

class TableRows : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() {
    table_ = nullptr;
    db_.reset();
    auto db = OpenDatabase("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    table_ = db_->FindTable("Users");
    if (table_ == nullptr) {
      auto t = db_->CreateTable("Users", kUsers);
      ASSERT_TRUE(t.ok());
      table_ = *t;
      ASSERT_TRUE(table_->CreateIndex("pk_id", kIndexPrimary, {0}).ok());
    }
  }
  uint64_t Insert(uint64_t id) {
    auto got = table_->InsertRow(User(id, "User_" + std::to_string(id), int16_t(id + 20)));
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : 0;
  }
  Table& Engine() { return *EngineOf(*db_).FindTable("Users"); }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  std::unique_ptr<harbor::DB> db_;
  harbor::Table* table_ = nullptr;
};

TEST_F(TableRows, InsertsNumberRowsAndTheCounterReachesTheCatalogPage) {
  for (uint64_t id = 1; id <= 10; ++id) EXPECT_EQ(id, Insert(id));
  EXPECT_EQ(10u, table_->TotalRows());
  ASSERT_TRUE(table_->DeleteRow("pk_id", EncodeKey(7)).ok());
  ASSERT_TRUE(table_->DeleteRow("pk_id", EncodeKey(9)).ok());
  EXPECT_EQ(8u, table_->TotalRows());
  Bytes page = NewPageBuffer();
  Table& t = Engine();
  ASSERT_TRUE(t.handle.ReadPage(t.tablePageID, page).ok());
  EXPECT_EQ(8u, LoadLE64(page, t.tableStartOffset + 32));
  Open();
  EXPECT_EQ(8u, table_->TotalRows());
}

TEST_F(TableRows, RowIDsAreNeverReusedWhileTheirRowsExist) {
  for (uint64_t id = 1; id <= 3; ++id) Insert(id);
  ASSERT_TRUE(table_->DeleteRow("pk_id", EncodeKey(1)).ok());
  // The counter is 2 now; id 3 still belongs to a row.
  EXPECT_EQ(4u, Insert(100));
  ASSERT_TRUE(db_->Close().ok());
  Open();
  ASSERT_TRUE(table_->DeleteRow("pk_id", EncodeKey(2)).ok());
  EXPECT_EQ(5u, Insert(101)) << "after reopening, the ids stored in the data pages count";
  for (uint64_t id : {3, 100, 101}) {
    auto row = table_->SearchByIndex("pk_id", EncodeKey(id));
    ASSERT_TRUE(row.ok()) << id;
    EXPECT_EQ(id, std::get<uint64_t>((*row)[0].value));
  }
  EXPECT_EQ(3u, table_->TotalRows());
}

TEST_F(TableRows, UpdateStoresExactlyTheGivenValues) {
  Insert(3);
  ASSERT_TRUE(table_->UpdateRow("pk_id", EncodeKey(3), {{"ID", uint64_t{3}}}).ok());
  auto row = table_->SearchByIndex("pk_id", EncodeKey(3));
  ASSERT_TRUE(row.ok());
  ASSERT_EQ(3u, row->size());
  EXPECT_EQ(ByteString(32, 0), std::get<ByteString>((*row)[1].value));
  EXPECT_EQ(0, std::get<int16_t>((*row)[2].value));
  EXPECT_EQ(1u, table_->TotalRows());
}

TEST_F(TableRows, MissingRowsAndIndexesAreReportedAndChangeNothing) {
  Insert(1);
  const uint64_t mutations = disk_->mutations();
  EXPECT_EQ(ErrFieldNotFound, table_->SearchByIndex("pk_id", EncodeKey(2)).error());
  EXPECT_EQ("字段未找到", table_->SearchByIndex("pk_id", EncodeKey(2)).error().message());
  EXPECT_EQ(ErrFieldNotFound, table_->UpdateRow("pk_id", EncodeKey(2), User(2, "x", 1)));
  EXPECT_EQ(ErrFieldNotFound, table_->SearchByIndex("no_such_index", EncodeKey(1)).error());
  const Error del = table_->DeleteRow("no_such_index", EncodeKey(1));
  EXPECT_EQ(ErrNotFound, del);
  EXPECT_EQ("key not found", del.message());
  EXPECT_EQ(ErrNotFound, table_->DeleteRow("pk_id", EncodeKey(2)));
  EXPECT_EQ(1u, table_->TotalRows());
  EXPECT_EQ(mutations, disk_->mutations());
}

TEST_F(TableRows, RowsNoIndexCanStoreAreRefused) {
  auto bare = db_->CreateTable("Bare", kUsers);
  ASSERT_TRUE(bare.ok());
  auto refused = (*bare)->InsertRow(User(1, "a", 1));
  EXPECT_EQ(ErrorCode::kNoRowStore, refused.error().code());
  EXPECT_EQ(0u, (*bare)->TotalRows());

  struct Case {
    const char* what;
    uint8_t kind;
    std::vector<uint8_t> fields;
    ErrorCode want;
  } cases[] = {{"key field past the fields", kIndexPrimary, {3}, ErrorCode::kInvalidArgument},
               {"kind without handler", 9, {0}, ErrorCode::kUnknownIndexType},
               {"no fields", kIndexPrimary, {}, ErrorCode::kIndexFieldCount}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, (*bare)->CreateIndex("idx", c.kind, c.fields).code()) << c.what;
  }
  EXPECT_TRUE((*bare)->CreateIndex("idx", kIndexPrimary, {0}).ok()) << "the name is still free";
}

TEST_F(TableRows, RowsLargerThanADataPageAreRefusedWhole) {
  std::vector<FieldInfo> wide;
  std::vector<FieldValue> values;
  for (int i = 0; i < 70; ++i) {
    wide.push_back({FieldType_256byte, "f" + std::to_string(i)});
    values.push_back({"f" + std::to_string(i), ByteString(256, 'w')});
  }
  auto t = db_->CreateTable("Wide", wide);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
  ASSERT_TRUE(db_->Commit().ok());
  const int64_t dirty = EngineOf(*db_).file().pool()->DirtyCount();
  EXPECT_EQ(ErrorCode::kRowTooLarge, (*t)->InsertRow(values).error().code());
  EXPECT_EQ(0u, (*t)->TotalRows());
  EXPECT_EQ(dirty, EngineOf(*db_).file().pool()->DirtyCount()) << "nothing was written";

  // An update to such a row is refused the same way, before any lookup.
  EXPECT_EQ(ErrorCode::kRowTooLarge, (*t)->UpdateRow("pk", ByteString(256, 'w'), values).code());
}

TEST_F(TableRows, TheRowCounterNeverGoesBelowZero) {
  Insert(1);
  Engine().info.TotalRows = 0;  // a counter that lags its rows, as a damaged record might
  ASSERT_TRUE(table_->DeleteRow("pk_id", EncodeKey(1)).ok());
  EXPECT_EQ(0u, table_->TotalRows());
}

}  // namespace
}  // namespace harbor::core
