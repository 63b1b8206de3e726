// The auto-commit timer runs commits on its own thread; these tests also run
// under ThreadSanitizer (the suite name carries "Concurrency").
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/db/database.h"
#include "core/db/db.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using namespace std::chrono_literals;
using testing::SimDisk;
using testing::SimOptions;
using testing::TestPage;
using testing::WithoutChecksum;

class AutoCommitConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok());
    db_ = std::move(db).value();
  }
  // A row change as the table layer makes it: a page write, then NotifyWrite.
  void Change(uint8_t fill) {
    if (page_ == 0) page_ = db_->handle().NewPage();
    ASSERT_TRUE(db_->handle().SavePage(page_, TestPage(page_, fill)).ok());
    db_->NotifyWrite();
  }
  uint64_t Commits() { return db_->header().NextTxnID; }
  // Waits up to `limit` for `pred`.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  std::unique_ptr<DB> db_;
  uint32_t page_ = 0;
};

TEST_F(AutoCommitConcurrencyTest, CommitsOnceAfterTheLastChange) {
  // Generous against a loaded machine: a stall of most of the delay between
  // two changes would let the timer fire early.
  db_->SetAutoCommitDelay(300ms);
  const uint64_t before = Commits();
  for (uint8_t i = 0; i < 5; ++i) {
    Change(i);
    std::this_thread::sleep_for(20ms);  // each change pushes the commit back
  }
  EXPECT_EQ(before, Commits()) << "no commit while changes keep coming";
  ASSERT_TRUE(WaitFor([&] { return Commits() > before; }, 3000ms));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(before + 1, Commits()) << "exactly one commit";
  EXPECT_EQ(0, db_->file().pool()->DirtyCount());
}

TEST_F(AutoCommitConcurrencyTest, ZeroDelayCancelsAPendingCommit) {
  db_->SetAutoCommitDelay(300ms);
  const uint64_t before = Commits();
  Change(1);
  db_->SetAutoCommitDelay(0ns);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(before, Commits());
  Change(2);  // with the delay at zero no timer is armed either
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(before, Commits());
  EXPECT_GT(db_->file().pool()->DirtyCount(), 0);
}

TEST_F(AutoCommitConcurrencyTest, CloseCommitsWithAutoCommitOff) {
  db_->SetAutoCommitDelay(0ns);
  Change(7);
  const uint32_t page = page_;
  ASSERT_TRUE(db_->Close().ok());
  auto db = DB::Open("db", SimOptions(disk_));
  ASSERT_TRUE(db.ok());
  Bytes got = NewPageBuffer();
  ASSERT_TRUE((*db)->handle().ReadPage(page, got).ok());
  EXPECT_EQ(TestPage(page, 7), WithoutChecksum(got));
}

TEST_F(AutoCommitConcurrencyTest, CloseRacingAFiringTimerNeitherHangsNorLosesTheChange) {
  for (int round = 0; round < 40; ++round) {
    disk_ = SimDisk::Create();
    page_ = 0;
    SetUp();
    db_->SetAutoCommitDelay(std::chrono::microseconds(200 + 100 * (round % 10)));
    Change(static_cast<uint8_t>(round));
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 12)));
    ASSERT_TRUE(db_->Close().ok()) << "round " << round;
    auto db = DB::Open("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok());
    Bytes got = NewPageBuffer();
    ASSERT_TRUE((*db)->handle().ReadPage(page_, got).ok());
    EXPECT_EQ(TestPage(page_, static_cast<uint8_t>(round)), WithoutChecksum(got))
        << "round " << round;
  }
}

TEST_F(AutoCommitConcurrencyTest, FailedTimerCommitIsReportedByTheNextCommitWhichRetriesIt) {
  db_->SetAutoCommitDelay(20ms);
  // The timer's commit fails at its first write; later ones work.
  auto failed = std::make_shared<std::atomic<int>>(0);
  disk_->SetHook([failed](testing::SimOp op, uint64_t, size_t) {
    if (op == testing::SimOp::kWrite && failed->fetch_add(1) == 0) {
      return testing::SimFault{testing::SimFault::kFail};
    }
    return testing::SimFault{};
  });
  Change(9);
  ASSERT_TRUE(WaitFor([&] { return failed->load() > 0; }, 3000ms));
  const Error err = db_->Commit();  // waits for the timer's commit to end
  EXPECT_EQ(ErrorCode::kInjected, err.code()) << err.message();
  EXPECT_EQ("background commit failed: injected I/O failure", err.message());
  EXPECT_TRUE(db_->Commit().ok()) << "reported once";
  ASSERT_TRUE(db_->Close().ok());
  auto db = DB::Open("db", SimOptions(disk_));
  ASSERT_TRUE(db.ok());
  Bytes got = NewPageBuffer();
  ASSERT_TRUE((*db)->handle().ReadPage(page_, got).ok());
  EXPECT_EQ(TestPage(page_, 9), WithoutChecksum(got))
      << "the commit that reported the failure made it durable";
}

}  // namespace
}  // namespace harbor::core

namespace harbor::core {
namespace {

// A row's body, recognisable by its id; never all zero bytes, which would
// read back as an empty string.
ByteString Body(uint64_t id) { return ByteString(64, uint8_t(id % 255 + 1)); }

TEST(AutoCommitRowsConcurrencyTest, TimerCommitsLandBetweenOperationsOnly) {
  // Rows go in while a short timer keeps committing on its own thread. A
  // power cut at any moment must leave whole rows: each row found complete,
  // the counter equal to the rows present.
  auto disk = SimDisk::Create();
  auto opened = OpenDatabase("db", SimOptions(disk));
  ASSERT_TRUE(opened.ok());
  harbor::DB& db = **opened;
  // About as long as the gaps between inserts: the timer fires now between
  // rows, now while one is going in (it then waits for that insert).
  db.SetAutoCommitDelay(std::chrono::microseconds(40));
  auto t = db.CreateTable("T", {{FieldType_8byte, "ID"}, {FieldType_64byte, "Body"}});
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
  std::vector<Bytes> cuts;
  for (uint64_t id = 1; id <= 600; ++id) {
    ASSERT_TRUE((*t)->InsertRow({{"ID", id}, {"Body", Body(id)}}).ok());
    std::this_thread::sleep_for(std::chrono::microseconds(15 * (id % 7)));
    if (id % 50 == 0) cuts.push_back(disk->DurableContents());  // a power cut here
  }
  ASSERT_TRUE(db.Close().ok());
  cuts.push_back(disk->DurableContents());

  size_t sawRows = 0;
  int partial = 0;
  for (const Bytes& image : cuts) {
    if (image.empty()) continue;
    auto cut = SimDisk::Create();
    cut->SetContents(image);
    auto again = OpenDatabase("db", SimOptions(cut));
    ASSERT_TRUE(again.ok()) << again.error().message();
    harbor::Table* table = (*again)->FindTable("T");
    if (table == nullptr) continue;  // cut before the table's first commit
    const uint64_t rows = table->TotalRows();
    for (uint64_t id = 1; id <= rows; ++id) {
      auto row = table->SearchByIndex("pk", EncodeKey(id));
      ASSERT_TRUE(row.ok()) << "row " << id << " of " << rows;
      EXPECT_EQ(Body(id), std::get<ByteString>((*row)[1].value));
    }
    EXPECT_FALSE(table->SearchByIndex("pk", EncodeKey(rows + 1)).ok())
        << "a row beyond the counter: the counter and the row were committed apart";
    sawRows = std::max<size_t>(sawRows, rows);
    partial += rows > 0 && rows < 600 ? 1 : 0;
  }
  EXPECT_EQ(600u, sawRows);
  EXPECT_GT(partial, 0) << "the timer never committed while rows went in";
}

}  // namespace
}  // namespace harbor::core
