// The auto-commit timer runs commits on its own thread; these tests also run
// under ThreadSanitizer (the suite name carries "Concurrency").
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/db.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using namespace std::chrono_literals;
using testing::SimDisk;
using testing::SimOptions;
using testing::TestPage;

// Every handle a test opens works on the one simulated disk held here, so a test can close `db_`,
// open "db" again and see what really was committed.
class AutoCommitConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok());
    db_ = std::move(db).value();
  }
  // A row change as the table layer makes it: a page write, then NotifyWrite.
  void Change(uint8_t fill) {
    // Page 0 stands for "none yet": the first change takes a page and later ones rewrite it, so a
    // test's changes all meet on one page.
    if (page_ == 0) page_ = db_->handle().NewPage();
    ASSERT_TRUE(db_->handle().SavePage(page_, TestPage(page_, fill)).ok());
    db_->NotifyWrite();
  }
  // Each commit moves NextTxnID on by one, so the difference between two readings counts the
  // commits between them.
  uint64_t Commits() { return db_->header().NextTxnID; }
  // Waits up to `limit` for `pred`.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return pred();
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  std::unique_ptr<DB> db_;
  uint32_t page_ = 0;
};

TEST_F(AutoCommitConcurrencyTest, CommitsOnceAfterTheLastChange) {
  db_->SetAutoCommitDelay(60ms);
  const uint64_t before = Commits();
  // The five rounds take at least 75 ms, longer than the 60 ms delay, so a timer that ran from the
  // first change would have fired before the check below.
  for (uint8_t i = 0; i < 5; ++i) {
    Change(i);
    std::this_thread::sleep_for(15ms);  // each change pushes the commit back
  }
  EXPECT_EQ(before, Commits()) << "no commit while changes keep coming";
  ASSERT_TRUE(WaitFor([&] { return Commits() > before; }, 3000ms));
  // More than two further delays, time enough for a surplus second commit to show.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(before + 1, Commits()) << "exactly one commit";
  EXPECT_EQ(0, db_->file().pool()->DirtyCount());
}

TEST_F(AutoCommitConcurrencyTest, ZeroDelayCancelsAPendingCommit) {
  db_->SetAutoCommitDelay(40ms);
  const uint64_t before = Commits();
  Change(1);
  db_->SetAutoCommitDelay(0ns);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(before, Commits());
  Change(2);  // with the delay at zero no timer is armed either
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(before, Commits());
  // The cancelled commit leaves the changes waiting in the pool as dirty pages.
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
  EXPECT_EQ(TestPage(page, 7), got);
}

TEST_F(AutoCommitConcurrencyTest, CloseRacingAFiringTimerNeitherHangsNorLosesTheChange) {
  for (int round = 0; round < 40; ++round) {
    disk_ = SimDisk::Create();
    page_ = 0;
    SetUp();
    // The delay runs from 200 to 1100 us and the sleep below from 0 to 550 us, with periods of 10
    // and 12 rounds, so no pair repeats. Round 0 closes at once, ahead of its 200 us timer; round
    // 10 sleeps 500 us against 200 us, so the timer is due first.
    db_->SetAutoCommitDelay(std::chrono::microseconds(200 + 100 * (round % 10)));
    Change(static_cast<uint8_t>(round));
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 12)));
    ASSERT_TRUE(db_->Close().ok()) << "round " << round;
    auto db = DB::Open("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok());
    Bytes got = NewPageBuffer();
    ASSERT_TRUE((*db)->handle().ReadPage(page_, got).ok());
    // The page must hold this round's fill whichever side made the commit.
    EXPECT_EQ(TestPage(page_, static_cast<uint8_t>(round)), got) << "round " << round;
  }
}

}  // namespace
}  // namespace harbor::core
