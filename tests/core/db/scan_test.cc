// Reading rows back through the public interface: scans in key order, their
// ranges and seeks, what they see when rows change under them, the list of
// tables, and the lifetime of an iterator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/db/database.h"
#include "support/seed.h"
#include "support/users_table.h"

namespace harbor::core {
namespace {

using testing::kUsers;
using testing::User;

std::string NameOf(const Row& row) {
  const auto& b = std::get<ByteString>(row.fields.at(1).value);
  return std::string(b.begin(), std::find(b.begin(), b.end(), 0));
}

uint64_t Seed() { return testing::SeedFromEnv(14); }

class ScanTest : public testing::UsersTableTest {
 protected:
  void Insert(uint64_t id, const std::string& name) {
    auto r = table_->InsertRow(User(id, name, int16_t(id % 90)));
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
    ErrorCode code = ErrorCode::kInvalidArgument;
  };
  const Case cases[] = {
      {"an index the table lacks",
       table_,
       {.index = "nope"},
       "has no index \"nope\"",
       ErrorCode::kIndexNotFound},
      {"a short first bound", table_, {.first = ByteString(4, 0)}, "4 bytes"},
      {"a long last bound", table_, {.last = ByteString(9, 0)}, "9 bytes"},
      {"no primary index", *bare, {}, "no primary index"},
  };
  for (const Case& c : cases) {
    auto it = c.table->Scan(c.options);
    ASSERT_FALSE(it.ok()) << c.what;
    EXPECT_EQ(c.code, it.error().code()) << c.what;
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
  EXPECT_EQ(ErrorCode::kTableNotFound, (*scratch)->Next().error().code());
}

// Scans through a secondary B-tree on Age. The tree keeps equal keys in the
// order they came; the scan gives them in row-id order.
class SecondaryScanTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    ASSERT_TRUE(table_->CreateIndex("by_age", kIndexSecondary, {2}).ok());
  }
  static ByteString AgeKey(uint16_t age) {
    return {static_cast<uint8_t>(age >> 8), static_cast<uint8_t>(age & 0xFF)};
  }
  void Put(uint64_t id, uint16_t age) {
    auto r = table_->InsertRow({{"ID", id}, {"Age", static_cast<int16_t>(age)}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ages_[id] = age;
  }
  void SetAge(uint64_t id, uint16_t age) {
    ASSERT_TRUE(
        table_->UpdateRow("pk_id", EncodeKey(id), {{"ID", id}, {"Age", static_cast<int16_t>(age)}})
            .ok());
    ages_[id] = age;
  }
  // (age, id) of every row the scan returns; each row's key is its age.
  std::vector<std::pair<uint16_t, uint64_t>> ScanAges(ScanOptions o = {}) {
    o.index = "by_age";
    std::vector<std::pair<uint16_t, uint64_t>> got;
    const Error err = table_->Scan(o, [&](const Row& row) {
      const auto age = static_cast<uint16_t>(std::get<int16_t>(row.fields.at(2).value));
      EXPECT_EQ(AgeKey(age), row.key);
      EXPECT_EQ(row.rowID, std::get<uint64_t>(row.fields.at(0).value));
      got.emplace_back(age, row.rowID);
      return true;
    });
    EXPECT_TRUE(err.ok()) << err.message();
    return got;
  }
  std::vector<std::pair<uint16_t, uint64_t>> AgeModel(uint16_t first = 0,
                                                      uint16_t last = UINT16_MAX) {
    std::vector<std::pair<uint16_t, uint64_t>> rows;
    for (const auto& [id, age] : ages_) {
      if (age >= first && age <= last) rows.emplace_back(age, id);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::map<uint64_t, uint16_t> ages_;
};

TEST_F(SecondaryScanTest, KeyOrderWithEqualKeysInRowIdOrderAfterAReopen) {
  const uint64_t seed = Seed();
  SCOPED_TRACE("HARBOR_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Few keys, so each key's entries span leaves and come in shuffled row-id
  // order; updates move rows into runs that already hold larger row ids.
  std::vector<uint64_t> ids(4000);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (uint64_t id : ids) Put(id, static_cast<uint16_t>(rng() % 7 * 100));
  for (size_t i = 0; i < ids.size(); i += 5) SetAge(ids[i], static_cast<uint16_t>(rng() % 7 * 100));
  for (size_t i = 1; i < ids.size(); i += 9) {
    Delete(ids[i]);
    ages_.erase(ids[i]);
  }
  ASSERT_TRUE(db_->Close().ok());
  Open();

  EXPECT_EQ(AgeModel(), ScanAges());
  EXPECT_EQ(AgeModel(100, 300), ScanAges({.first = AgeKey(100), .last = AgeKey(300)}));
  EXPECT_EQ(AgeModel(150, 450), ScanAges({.first = AgeKey(150), .last = AgeKey(450)}));
  EXPECT_EQ(AgeModel(600), ScanAges({.first = AgeKey(600)}));
  EXPECT_TRUE(ScanAges({.first = AgeKey(601)}).empty());

  int visited = 0;
  ASSERT_TRUE(table_->Scan({.index = "by_age"}, [&](const Row&) { return ++visited < 3; }).ok());
  EXPECT_EQ(3, visited);

  // Seeks forwards and back land on the first row id of the key.
  auto it = table_->Scan({.index = "by_age"});
  ASSERT_TRUE(it.ok()) << it.error().message();
  const auto model = AgeModel();
  const auto firstOf = [&](uint16_t age) {
    return std::lower_bound(model.begin(), model.end(), std::make_pair(age, uint64_t{0}))->second;
  };
  ASSERT_TRUE((*it)->Seek(AgeKey(350)).ok());
  EXPECT_EQ(firstOf(400), (*it)->Next().value()->rowID);
  ASSERT_TRUE((*it)->Seek(AgeKey(0)).ok());
  EXPECT_EQ(firstOf(0), (*it)->Next().value()->rowID);
}

// Rows changed from inside a secondary scan's visitor: the scan carries on
// after the last (key, row id) it returned.
TEST_F(SecondaryScanTest, ChangesMadeDuringAScanAreSeenAsTheyStandWhenReached) {
  for (uint64_t id = 10; id <= 60; id += 10) Put(id, id <= 30 ? 1 : 2);  // 1:10,20,30 2:40,50,60
  std::vector<std::pair<uint16_t, uint64_t>> got;
  const Error err = table_->Scan({.index = "by_age"}, [&](const Row& row) {
    got.emplace_back(static_cast<uint16_t>(std::get<int16_t>(row.fields.at(2).value)), row.rowID);
    if (row.rowID == 20) {
      Delete(30);     // next in the same key: not met
      Put(5, 1);      // same key, smaller row id: behind, not met
      Put(25, 1);     // same key, larger row id: met
      Put(7, 2);      // a later key: met, first of its key
      SetAge(10, 3);  // already returned; moved ahead: met again under its new key
      SetAge(50, 0);  // moved behind: not met
    }
    return true;
  });
  ASSERT_TRUE(err.ok()) << err.message();
  const std::vector<std::pair<uint16_t, uint64_t>> want = {{1, 10}, {1, 20}, {1, 25}, {2, 7},
                                                           {2, 40}, {2, 60}, {3, 10}};
  EXPECT_EQ(want, got);
}

TEST_F(SecondaryScanTest, BoundsOfAnotherWidthAreRefused) {
  struct Case {
    ScanOptions options;
    const char* says;
  } cases[] = {
      {{.index = "by_age", .first = EncodeKey(1)}, "8 bytes"},
      {{.index = "by_age", .last = ByteString(1, 0)}, "1 bytes"},
  };
  for (const Case& c : cases) {
    auto it = table_->Scan(c.options);
    ASSERT_FALSE(it.ok()) << c.says;
    EXPECT_EQ(ErrorCode::kInvalidArgument, it.error().code());
    EXPECT_NE(std::string::npos, it.error().message().find(c.says)) << it.error().message();
  }
  auto it = table_->Scan({.index = "by_age"});
  ASSERT_TRUE(it.ok());
  EXPECT_EQ(ErrorCode::kInvalidArgument, (*it)->Seek(EncodeKey(1)).code());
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
