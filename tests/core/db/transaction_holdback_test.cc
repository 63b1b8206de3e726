// Transactions hold every other commit back until they end: large ones that
// reach the dirty threshold many times over, and the auto-commit timer
// firing while one is open (these run under ThreadSanitizer too: the suite
// name carries "Concurrency").
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/db/database.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using namespace std::chrono_literals;
using testing::SimDisk;
using testing::SimOptions;

// Rows of one data page each: an id and 59 fields of 256 bytes.
std::vector<FieldInfo> BigFields() {
  std::vector<FieldInfo> f = {{FieldType_8byte, "ID"}};
  for (int i = 0; i < 59; ++i)
    f.push_back({FieldType_256byte, std::string("F") + std::to_string(i)});
  return f;
}

std::vector<FieldValue> BigRow(uint64_t id, uint8_t fill) {
  return {{"ID", id}, {"F0", ByteString(256, fill)}, {"F58", ByteString(256, fill)}};
}

class LargeTxnTest : public testing::SimDbTest {
 protected:
  void Open() {
    big_ = nullptr;
    // A threshold the transactions below pass four times over.
    OpenOptions options = testing::SimOptions(disk_);
    options.dirtyPageThreshold = 500;
    OpenDb(options);
    if (db_ == nullptr) return;
    big_ = db_->FindTable("Big");
    if (big_ == nullptr) {
      auto t = db_->CreateTable("Big", BigFields());
      ASSERT_TRUE(t.ok());
      big_ = *t;
      ASSERT_TRUE(big_->CreateIndex("pk_id", kIndexPrimary, {0}).ok());
    }
  }
  void Insert(uint64_t from, uint64_t to, uint8_t fill) {
    for (uint64_t id = from; id <= to; ++id) {
      auto got = big_->InsertRow(BigRow(id, fill));
      ASSERT_TRUE(got.ok()) << id << ": " << got.error().message();
    }
  }
  // The fill byte of a row, or -1 when it is not found.
  int FillOf(uint64_t id) {
    auto row = big_->SearchByIndex("pk_id", EncodeKey(id));
    if (!row.ok()) return -1;
    for (const FieldValue& f : *row) {
      if (f.FieldName == "F58") return std::get<ByteString>(f.value).at(0);
    }
    return -2;
  }
  uint32_t RootOfBig() {
    return EngineOf(*db_).FindTable("Big")->indexMeta->findIndexMetaByName("pk_id")->EntryPage;
  }

  harbor::Table* big_ = nullptr;
};

// About 2000 pages in one transaction, rolled back, then 2000 committed, each
// followed by ordinary writes and a reopen. The dirty threshold is reached
// four times over inside each: the commits wait, and the pool grows past its
// capacity instead.
TEST_F(LargeTxnTest, TwoThousandPagesRolledBackThenCommittedEachFollowedByOrdinaryWrites) {
  Open();
  Insert(1, 10, 1);
  ASSERT_TRUE(db_->Commit().ok());
  const uint32_t root = RootOfBig();

  {
    auto txn = db_->BeginTransaction();
    ASSERT_TRUE(txn.ok());
    const auto writes = CountPageWrites();
    Insert(11, 2010, 2);
    ASSERT_TRUE(big_->UpdateRow("pk_id", EncodeKey(1), BigRow(1, 9)).ok());
    ASSERT_TRUE(big_->DeleteRow("pk_id", EncodeKey(2)).ok());
    EXPECT_EQ(0u, *writes) << "no commit while the transaction is open";
    EXPECT_GT(EngineOf(*db_).file().pool()->Size(), DefaultBufferPoolCapacity);
    ASSERT_NE(root, RootOfBig()) << "the tree grew a new root";
    ASSERT_TRUE((*txn)->Rollback().ok());
    // The threshold reached inside committed at once when it ended.
    EXPECT_EQ(0, EngineOf(*db_).file().pool()->Size());
    EXPECT_GT(*writes, 0u);
    disk_->SetHook(nullptr);
  }
  EXPECT_EQ(root, RootOfBig());
  EXPECT_EQ(10u, big_->TotalRows());
  EXPECT_EQ(1, FillOf(1));
  EXPECT_EQ(1, FillOf(2));
  EXPECT_EQ(-1, FillOf(11));
  // Ordinary writes reuse the pages the rollback gave back.
  const uint32_t next = EngineOf(*db_).header().NextFreePage;
  Insert(3000, 3099, 3);
  ASSERT_TRUE(db_->Commit().ok());
  EXPECT_EQ(next, EngineOf(*db_).header().NextFreePage);
  Open();
  EXPECT_EQ(110u, big_->TotalRows());
  EXPECT_EQ(1, FillOf(1));
  EXPECT_EQ(3, FillOf(3050));
  EXPECT_EQ(-1, FillOf(2010));

  {
    auto txn = db_->BeginTransaction();
    ASSERT_TRUE(txn.ok());
    const auto writes = CountPageWrites();
    Insert(4000, 5999, 4);
    ASSERT_TRUE(big_->DeleteRow("pk_id", EncodeKey(3000)).ok());
    EXPECT_EQ(0u, *writes);
    ASSERT_TRUE((*txn)->Commit().ok());
    disk_->SetHook(nullptr);
  }
  Insert(6000, 6009, 6);
  ASSERT_TRUE(big_->DeleteRow("pk_id", EncodeKey(4000)).ok());
  ASSERT_TRUE(db_->Commit().ok());
  Open();
  EXPECT_EQ(110u + 2000 - 1 + 10 - 1, big_->TotalRows());
  for (uint64_t id : {1, 3001, 4001, 5000, 5999}) EXPECT_NE(-1, FillOf(id)) << id;
  EXPECT_EQ(4, FillOf(5999));
  EXPECT_EQ(6, FillOf(6009));
  EXPECT_EQ(-1, FillOf(3000));
  EXPECT_EQ(-1, FillOf(4000));
}

TEST(TxnAutoCommitConcurrencyTest, TimerFiringDuringATransactionWaitsForItsEnd) {
  auto disk = SimDisk::Create();
  auto db = OpenDatabase("db", SimOptions(disk));
  ASSERT_TRUE(db.ok());
  auto table = (*db)->CreateTable("T", {{FieldType_8byte, "ID"}});
  ASSERT_TRUE(table.ok());
  ASSERT_TRUE((*table)->CreateIndex("pk_id", kIndexPrimary, {0}).ok());
  ASSERT_TRUE((*db)->Commit().ok());
  (*db)->SetAutoCommitDelay(1ms);
  const uint64_t commits = EngineOf(**db).header().NextTxnID;

  auto txn = (*db)->BeginTransaction();
  ASSERT_TRUE(txn.ok());
  ASSERT_TRUE((*table)->InsertRow({{"ID", uint64_t{1}}}).ok());
  std::this_thread::sleep_for(100ms);  // the timer fires, and waits
  EXPECT_EQ(commits, EngineOf(**db).header().NextTxnID);
  ASSERT_TRUE((*txn)->Rollback().ok());
  // The commit the timer wanted ran as soon as the transaction ended: the
  // restored pages are committed and the pool is empty.
  EXPECT_EQ(commits + 1, EngineOf(**db).header().NextTxnID);
  EXPECT_EQ(0, EngineOf(**db).file().pool()->Size());
  EXPECT_EQ(0u, (*table)->TotalRows());
  ASSERT_TRUE((*db)->Close().ok());
}

}  // namespace
}  // namespace harbor::core
