// Reading rows back through the public interface: scans in key order, their
// ranges and seeks, what they see when rows change under them, the list of
// tables, and the lifetime of an iterator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/db/database.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using testing::SimDisk;
using testing::SimOptions;

const std::vector<FieldInfo> kUsers = {
    {FieldType_8byte, "ID"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}};

std::string NameOf(const Row& row) {
  const auto& b = std::get<ByteString>(row.fields.at(1).value);
  return std::string(b.begin(), std::find(b.begin(), b.end(), 0));
}

uint64_t Seed() {
  const char* env = std::getenv("HARBOR_SEED");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : 14;
}

class ScanTest : public ::testing::Test {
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
  void Insert(uint64_t id, const std::string& name) {
    auto r = table_->InsertRow({{"ID", id}, {"Name", ToBytes(name)}, {"Age", int16_t(id % 90)}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    model_[id] = name;
  }
  void Delete(uint64_t id) {
    ASSERT_TRUE(table_->DeleteRow("pk_id", EncodeKey(id)).ok()) << id;
    model_.erase(id);
  }
  // (id, name) of every row the scan returns.
  std::vector<std::pair<uint64_t, std::string>> ScanAll(const ScanOptions& o = {}) {
    std::vector<std::pair<uint64_t, std::string>> got;
    const Error err = table_->Scan(o, [&](const Row& row) {
      EXPECT_EQ(EncodeKey(row.rowID), row.key);
      EXPECT_EQ(row.rowID, std::get<uint64_t>(row.fields.at(0).value));
      got.emplace_back(row.rowID, NameOf(row));
      return true;
    });
    EXPECT_TRUE(err.ok()) << err.message();
    return got;
  }
  std::vector<std::pair<uint64_t, std::string>> Model(uint64_t first = 0,
                                                      uint64_t last = UINT64_MAX) {
    std::vector<std::pair<uint64_t, std::string>> rows;
    for (const auto& [id, name] : model_) {
      if (id >= first && id <= last) rows.emplace_back(id, name);
    }
    return rows;
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  std::unique_ptr<harbor::DB> db_;
  harbor::Table* table_ = nullptr;
  std::map<uint64_t, std::string> model_;
};

TEST_F(ScanTest, RowsComeBackInKeyOrderAfterAReopenWithRangesSeeksAndEarlyStops) {
  const uint64_t seed = Seed();
  SCOPED_TRACE("HARBOR_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> ids(3000);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = 3 * (i + 1);
  std::shuffle(ids.begin(), ids.end(), rng);
  for (uint64_t id : ids) Insert(id, "user" + std::to_string(id));
  for (size_t i = 0; i < ids.size(); i += 4) Delete(ids[i]);
  ASSERT_TRUE(db_->Close().ok());
  Open();

  EXPECT_EQ(Model(), ScanAll());
  EXPECT_EQ(Model(100, 2000), ScanAll({.first = EncodeKey(100), .last = EncodeKey(2000)}));
  EXPECT_EQ(Model(0, 300), ScanAll({.last = EncodeKey(300)}));
  EXPECT_EQ(Model(8000), ScanAll({.first = EncodeKey(8000)}));
  EXPECT_TRUE(ScanAll({.first = EncodeKey(9), .last = EncodeKey(8)}).empty());

  // A visitor that stops early.
  int visited = 0;
  ASSERT_TRUE(table_->Scan({}, [&](const Row&) { return ++visited < 5; }).ok());
  EXPECT_EQ(5, visited);

  // An iterator: seek forwards, then back.
  auto it = table_->Scan();
  ASSERT_TRUE(it.ok()) << it.error().message();
  const auto firstFrom = [&](uint64_t key) { return model_.lower_bound(key)->first; };
  ASSERT_TRUE((*it)->Seek(EncodeKey(4000)).ok());
  EXPECT_EQ(firstFrom(4000), (*it)->Next().value()->rowID);
  ASSERT_TRUE((*it)->Seek(EncodeKey(1)).ok());
  EXPECT_EQ(model_.begin()->first, (*it)->Next().value()->rowID);
  ASSERT_TRUE((*it)->Seek(EncodeKey(UINT64_MAX)).ok());
  EXPECT_FALSE((*it)->Next().value().has_value());
}

// Rows changed from inside a scan's visitor, around the scan's position.
TEST_F(ScanTest, ChangesMadeDuringAScanAreSeenAsTheyStandWhenReached) {
  for (uint64_t id = 10; id <= 100; id += 10) Insert(id, "old" + std::to_string(id));
  std::vector<std::pair<uint64_t, std::string>> got;
  const Error err = table_->Scan({}, [&](const Row& row) {
    got.emplace_back(row.rowID, NameOf(row));
    if (row.rowID == 30) {
      Delete(30);           // the current row
      Delete(40);           // the next one
      Insert(5, "behind");  // behind the position: not met
      Insert(45, "ahead");  // ahead: met
      EXPECT_TRUE(table_->UpdateRow("pk_id", EncodeKey(50), {{"Name", ToBytes("new50")}}).ok());
      // A key moved ahead is met under its new key; one moved behind is not.
      EXPECT_TRUE(table_->UpdateRow("pk_id", EncodeKey(60), {{"ID", uint64_t{95}}}).ok());
      EXPECT_TRUE(table_->UpdateRow("pk_id", EncodeKey(70), {{"ID", uint64_t{7}}}).ok());
    }
    return true;
  });
  ASSERT_TRUE(err.ok()) << err.message();
  const std::vector<std::pair<uint64_t, std::string>> want = {
      {10, "old10"}, {20, "old20"}, {30, "old30"}, {45, "ahead"},  {50, "new50"},
      {80, "old80"}, {90, "old90"}, {95, ""},      {100, "old100"}};
  EXPECT_EQ(want, got);
}

TEST_F(ScanTest, RefusalsSayWhatIsWrong) {
  Insert(1, "a");
  auto bare = db_->CreateTable("Bare", kUsers);
  ASSERT_TRUE(bare.ok());
  struct Case {
    const char* what;
    harbor::Table* table;
    ScanOptions options;
    const char* says;
  };
  const Case cases[] = {
      {"an index the table lacks", table_, {.index = "nope"}, "has no index \"nope\""},
      {"a short first bound", table_, {.first = ByteString(4, 0)}, "4 bytes"},
      {"a long last bound", table_, {.last = ByteString(9, 0)}, "9 bytes"},
      {"no primary index", *bare, {}, "no primary index"},
  };
  for (const Case& c : cases) {
    auto it = c.table->Scan(c.options);
    ASSERT_FALSE(it.ok()) << c.what;
    EXPECT_EQ(ErrorCode::kInvalidArgument, it.error().code()) << c.what;
    EXPECT_NE(std::string::npos, it.error().message().find(c.says))
        << c.what << ": " << it.error().message();
  }
  auto it = table_->Scan({.index = "pk_id"});
  ASSERT_TRUE(it.ok());
  EXPECT_EQ(ErrorCode::kInvalidArgument, (*it)->Seek(ByteString(2, 0)).code());
  EXPECT_EQ(1u, (*it)->Next().value()->rowID) << "a refused seek leaves the position";
}

TEST_F(ScanTest, AnIteratorOutlivingItsDatabaseReportsItClosed) {
  Insert(1, "a");
  Insert(2, "b");
  auto it = table_->Scan();
  ASSERT_TRUE(it.ok());
  EXPECT_EQ(1u, (*it)->Next().value()->rowID);
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_EQ(ErrorCode::kClosed, (*it)->Next().error().code());
  EXPECT_FALSE(table_->Scan().ok());
  db_.reset();  // the handle goes; the iterator stays usable, and says so
  EXPECT_EQ(ErrorCode::kClosed, (*it)->Next().error().code());
  EXPECT_EQ(ErrorCode::kClosed, (*it)->Seek(EncodeKey(1)).code());
}

TEST_F(ScanTest, AScanAcrossATransactionSeesItsChangesAndWhatARollbackRestores) {
  for (uint64_t id = 1; id <= 10; ++id) Insert(id, "r" + std::to_string(id));
  ASSERT_TRUE(db_->Commit().ok());
  auto it = table_->Scan();
  ASSERT_TRUE(it.ok());
  EXPECT_EQ(1u, (*it)->Next().value()->rowID);

  auto txn = db_->BeginTransaction();
  ASSERT_TRUE(txn.ok()) << txn.error().message();
  Delete(2);
  Delete(3);
  Insert(11, "in txn");
  auto created = db_->CreateTable("Scratch", kUsers);
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE((*created)->CreateIndex("pk", kIndexPrimary, {0}).ok());
  ASSERT_TRUE((*created)->InsertRow({{"ID", uint64_t{1}}}).ok());
  auto scratch = (*created)->Scan();
  ASSERT_TRUE(scratch.ok());
  EXPECT_EQ(4u, (*it)->Next().value()->rowID) << "the transaction's deletes are seen";
  ASSERT_TRUE((*txn)->Rollback().ok());

  // Rows 2 and 3 are back, behind the position; row 11 is gone.
  std::vector<uint64_t> rest;
  for (auto row = (*it)->Next(); row.ok() && *row; row = (*it)->Next())
    rest.push_back((*row)->rowID);
  EXPECT_EQ((std::vector<uint64_t>{5, 6, 7, 8, 9, 10}), rest);
  ASSERT_TRUE((*it)->Seek(EncodeKey(1)).ok());
  EXPECT_EQ(1u, (*it)->Next().value()->rowID);
  EXPECT_EQ(2u, (*it)->Next().value()->rowID);
  // The table the transaction created is gone, and its scan says so.
  EXPECT_EQ(ErrorCode::kTxnState, (*scratch)->Next().error().code());
}

TEST_F(ScanTest, TablesListsEveryTableWithItsFieldsIndexesAndRows) {
  Insert(1, "a");
  Insert(2, "b");
  ASSERT_TRUE(db_->CreateTable("Empty", {{FieldType_4byte, "N"}}).ok());
  ASSERT_TRUE(db_->Close().ok());
  Open();
  auto tables = db_->Tables();
  ASSERT_TRUE(tables.ok());
  ASSERT_EQ(2u, tables->size());
  const TableDescription& users = (*tables)[0];
  EXPECT_EQ("Users", users.name);
  ASSERT_EQ(3u, users.fields.size());
  EXPECT_EQ("Age", users.fields[2].FieldName);
  EXPECT_EQ(FieldType_2byte, users.fields[2].FieldType);
  ASSERT_EQ(1u, users.indexes.size());
  EXPECT_EQ("pk_id", users.indexes[0].name);
  EXPECT_EQ(kIndexPrimary, users.indexes[0].kind);
  EXPECT_EQ(std::vector<uint8_t>{0}, users.indexes[0].fields);
  EXPECT_EQ(2u, users.rows);
  EXPECT_EQ("Empty", (*tables)[1].name);
  EXPECT_TRUE((*tables)[1].indexes.empty());
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_EQ(ErrorCode::kClosed, db_->Tables().error().code());
}

// A scan on one thread while another inserts and deletes rows of the same
// table: keys strictly increase, every row that stays is returned exactly
// once, and rows that come and go are returned at most once.
class ScanConcurrencyTest : public ScanTest {};

TEST_F(ScanConcurrencyTest, AScanBesideAWriterSeesEveryStableRowOnceInOrder) {
  constexpr uint64_t kRows = 2000;
  for (uint64_t id = 2; id <= 2 * kRows; id += 2) Insert(id, "stable");
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    std::mt19937_64 rng(Seed());
    std::vector<uint64_t> live;
    while (!stop.load()) {
      // Odd keys come and go.
      const uint64_t id = 2 * (rng() % kRows) + 1;
      if (std::find(live.begin(), live.end(), id) == live.end()) {
        if (table_->InsertRow({{"ID", id}, {"Name", ToBytes("moving")}}).ok()) live.push_back(id);
      } else if (table_->DeleteRow("pk_id", EncodeKey(id)).ok()) {
        live.erase(std::find(live.begin(), live.end(), id));
      }
      ++writes;
    }
  });
  // Passes go on until the writer has had a fair share of the lock.
  for (int pass = 0; pass < 3 || (writes.load() < 500 && pass < 1000); ++pass) {
    uint64_t last = 0, stable = 0;
    const Error err = table_->Scan({}, [&](const Row& row) {
      EXPECT_GT(row.rowID, last);
      last = row.rowID;
      if (row.rowID % 2 == 0) {
        ++stable;
        EXPECT_EQ("stable", NameOf(row));
      } else {
        EXPECT_EQ("moving", NameOf(row));
      }
      return true;
    });
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(kRows, stable) << "pass " << pass;
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace harbor::core
