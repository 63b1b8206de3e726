#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "core/db/db.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using testing::ExpectState;
using testing::PageState;
using testing::SimDisk;
using testing::SimOptions;
using testing::TestPage;
using testing::WithoutChecksum;

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() { Reopen(SimOptions(disk_)); }
  void Reopen(const OpenOptions& options) {
    db_.reset();
    auto db = DB::Open("db", options);
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  }

  // Allocates a page and writes a recognisable image there.
  uint32_t Write(uint8_t fill, uint32_t used = 200) {
    const uint32_t p = db_->handle().NewPage();
    Put(p, fill, used);
    return p;
  }
  void Put(uint32_t p, uint8_t fill, uint32_t used = 200) {
    state_[p] = TestPage(p, fill, used);
    ASSERT_TRUE(db_->handle().SavePage(p, state_[p]).ok());
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  std::unique_ptr<DB> db_;
  PageState state_;
};

TEST_F(CommitTest, CommitWithNothingDirtyWritesNothing) {
  Write(1);
  ASSERT_TRUE(db_->Commit().ok());
  const uint64_t txn = db_->header().NextTxnID;
  const uint64_t mutations = disk_->mutations();
  EXPECT_TRUE(db_->Commit().ok());
  EXPECT_EQ(mutations, disk_->mutations());
  EXPECT_EQ(txn, db_->header().NextTxnID);
}

TEST_F(CommitTest, CommittedPagesSurviveReopenAndTheLogIsGone) {
  Write(1);
  Write(2, 16384);  // larger than what fits on one log page
  Write(3, 40);
  const uint64_t txn = db_->header().NextTxnID;
  ASSERT_TRUE(db_->Commit().ok());
  EXPECT_EQ(txn + 1, db_->header().NextTxnID);
  EXPECT_EQ(0u, db_->header().FirstWALPage);
  EXPECT_EQ(0, db_->file().pool()->Size());
  Reopen();
  ExpectState(*db_, state_, "after reopen");
  EXPECT_EQ(0u, db_->header().FirstWALPage);
}

TEST_F(CommitTest, FreedPageKeepsItsContentUntilTheCommitThatFreesIt) {
  const uint32_t a = Write(1);
  ASSERT_TRUE(db_->Commit().ok());
  db_->handle().FreePage(a);
  state_.erase(a);
  EXPECT_NE(a, db_->handle().NewPage()) << "a freed page is not handed out before its commit";
  Bytes onDisk = NewPageBuffer();
  ASSERT_TRUE(db_->file().readPageDisk(a, onDisk).ok());
  EXPECT_EQ(TestPage(a, 1), WithoutChecksum(onDisk));
  ASSERT_TRUE(db_->Commit().ok());
  ExpectState(*db_, state_, "after the freeing commit");
  // Below the log pages of that commit, the freed page is on the list.
  bool listed = false;
  for (uint32_t p = db_->header().FreePageStart; p != 0;) {
    listed |= p == a;
    ASSERT_TRUE(db_->file().readPageDisk(p, onDisk).ok());
    p = LoadBE32(onDisk, 0);
  }
  EXPECT_TRUE(listed);
}

TEST_F(CommitTest, FailedCommitLosesNothingAndTheNextCommitMakesItDurable) {
  const auto prepare = [&] {
    disk_ = SimDisk::Create();
    state_.clear();
    Reopen();
    Write(1);
    Write(2);
    ASSERT_TRUE(db_->Commit().ok());
    Put(state_.begin()->first, 7);
    Write(3, 16384);
  };
  prepare();
  const uint64_t before = disk_->mutations();
  ASSERT_TRUE(db_->Commit().ok());
  const uint64_t total = disk_->mutations() - before;
  // Fail each write or flush of one commit in turn. The commit fails (and
  // keeps its pages), or repairs the failure by writing again.
  for (uint64_t failAt = 0; failAt < total; ++failAt) {
    const std::string where = "failure " + std::to_string(failAt);
    prepare();
    disk_->FailAtMutation(failAt);
    (void)db_->Commit();
    ExpectState(*db_, state_, "reads after " + where);
    ASSERT_TRUE(db_->Commit().ok()) << "retry after " << where;
    db_.reset();
    disk_->PowerLoss();
    Reopen();
    ExpectState(*db_, state_, "after retry and power loss, " + where);
  }
}

TEST_F(CommitTest, CloseAfterAFailedCommitReportsItAndKeepsTheLastGoodCommit) {
  Write(1);
  ASSERT_TRUE(db_->Commit().ok());
  const PageState good = state_;
  Put(state_.begin()->first, 9);
  Write(2);
  disk_->SetHook([](testing::SimOp op, uint64_t, size_t) {
    return op == testing::SimOp::kWrite ? testing::SimFault{testing::SimFault::kFail}
                                        : testing::SimFault{};
  });
  EXPECT_FALSE(db_->Commit().ok());
  EXPECT_FALSE(db_->Close().ok());
  disk_->RestartProcess();
  state_ = good;
  Reopen();
  ExpectState(*db_, state_, "after reopen");
}

// Home pages that cannot be written even a second time after the log is
// durable: the commit stands, its log stays named for the next open to
// replay, and the handle takes no more changes.
TEST_F(CommitTest, HomePagesThatCannotBeWrittenAreLeftToTheLogAndTheNextOpen) {
  const uint32_t first = Write(1);
  ASSERT_TRUE(db_->Commit().ok());
  Put(first, 5);
  Write(6);
  auto flushed = std::make_shared<bool>(false);
  disk_->SetHook([flushed](testing::SimOp op, uint64_t, size_t) {
    if (op == testing::SimOp::kSync) *flushed = true;  // the log's flush
    return op == testing::SimOp::kWrite && *flushed ? testing::SimFault{testing::SimFault::kFail}
                                                    : testing::SimFault{};
  });
  const Error err = db_->Commit();
  EXPECT_EQ(ErrorCode::kNeedsReopen, err.code()) << err.message();
  EXPECT_EQ(ErrorCode::kNeedsReopen, db_->Commit().code());
  EXPECT_EQ(ErrorCode::kNeedsReopen, db_->handle().SavePage(first, TestPage(first, 9)).code());
  ExpectState(*db_, state_, "reads of the failed handle");
  EXPECT_EQ(ErrorCode::kNeedsReopen, db_->Close().code());
  disk_->SetHook(nullptr);
  disk_->PowerLoss();
  Reopen();
  ExpectState(*db_, state_, "after power loss");
}

}  // namespace
}  // namespace harbor::core

namespace harbor::core {
namespace {

TEST_F(CommitTest, ThresholdReachedInsideAnOperationIsDealtWithWhenTheOperationEnds) {
  // Fill the pool to one below the threshold with raw pages, then run an
  // operation that writes several pages. When the pages are new since the
  // last commit, the coldest of them go to their places without a commit,
  // down to three quarters of the threshold; when they are pages of an
  // earlier commit, which only the log may change, the operation commits.
  // Either way it happens after the operation's last page.
  constexpr int64_t kThreshold = 40;
  for (bool oldPages : {false, true}) {
    SCOPED_TRACE(oldPages ? "pages of an earlier commit" : "new pages");
    disk_ = SimDisk::Create();
    state_.clear();
    OpenOptions options = SimOptions(disk_);
    options.dirtyPageThreshold = kThreshold;
    Reopen(options);
    std::vector<uint32_t> pages;
    for (int i = 0; i < kThreshold - 1; ++i) pages.push_back(Write(3));
    if (oldPages) {
      ASSERT_TRUE(db_->Commit().ok());
      for (uint32_t p : pages) Put(p, 4);
    }
    const uint64_t txn = db_->header().NextTxnID;
    const uint64_t mutations = disk_->mutations();
    EXPECT_EQ(kThreshold - 1, db_->file().pool()->DirtyCount()) << "raw page writes wait";
    auto table = db_->CreateTable("T", std::vector<FieldInfo>{{FieldType_8byte, "ID"}});
    ASSERT_TRUE(table.ok());
    if (oldPages) {
      EXPECT_EQ(txn + 1, db_->header().NextTxnID) << "one commit, at the end of the operation";
      EXPECT_EQ(0, db_->file().pool()->DirtyCount()) << "a page written after the commit stayed";
    } else {
      EXPECT_EQ(txn, db_->header().NextTxnID) << "no commit";
      EXPECT_GT(disk_->mutations(), mutations) << "the coldest pages went to the file";
      EXPECT_EQ(kThreshold * 3 / 4, db_->file().pool()->DirtyCount());
      ExpectState(*db_, state_, "pages written ahead read back");
      ASSERT_TRUE(db_->Commit().ok());
    }
    Reopen(options);
    ExpectState(*db_, state_, "after reopen");
    EXPECT_NE(nullptr, db_->FindTable("T"));
  }
}

}  // namespace
}  // namespace harbor::core

namespace harbor::core {
namespace {

TEST_F(CommitTest, FailedThresholdCommitIsReportedByCloseWhichStillReleasesTheFile) {
  for (bool retryFails : {false, true}) {
    disk_ = SimDisk::Create();
    state_.clear();
    OpenOptions options = SimOptions(disk_);
    options.dirtyPageThreshold = 40;
    Reopen(options);
    // The commit the dirty threshold starts at the end of CreateTable fails:
    // the pages that fill the pool are committed ones, which only a commit
    // may write.
    std::vector<uint32_t> pages;
    for (int i = 0; i < 39; ++i) pages.push_back(Write(3));
    ASSERT_TRUE(db_->Commit().ok());
    Reopen(options);  // no log of this handle for the threshold to flush away first
    for (uint32_t p : pages) Put(p, 4);
    disk_->FailAtMutation(0);
    ASSERT_TRUE(db_->CreateTable("T", std::vector<FieldInfo>{{FieldType_8byte, "ID"}}).ok());
    if (retryFails) disk_->FailAtMutation(0);
    const Error err = db_->Close();
    EXPECT_EQ(ErrorCode::kInjected, err.code());
    const std::string want = retryFails ? "background commit failed: injected I/O failure; "
                                          "then: injected I/O failure"
                                        : "background commit failed: injected I/O failure";
    EXPECT_EQ(want, err.message());
    auto again = DB::Open("db", SimOptions(disk_));
    ASSERT_TRUE(again.ok()) << "Close released the file: " << again.error().message();
    EXPECT_EQ(!retryFails, (*again)->FindTable("T") != nullptr);
  }
}

TEST_F(CommitTest, LogPagesAreLinkedWithoutReadingAnyPageBack) {
  Write(1);
  Write(2);
  Write(3, 16384);
  ASSERT_EQ(0u, db_->header().FreePageStart) << "nothing to pop: the commit needs no read";
  auto reads = std::make_shared<uint64_t>(0);  // the hook outlives this body
  disk_->SetHook([reads](testing::SimOp op, uint64_t, size_t) {
    *reads += op == testing::SimOp::kRead ? 1 : 0;
    return testing::SimFault{};
  });
  ASSERT_TRUE(db_->Commit().ok());
  EXPECT_EQ(0u, *reads);
}

TEST_F(CommitTest, WritersNeverWaitForRoomInsideTheDatabase) {
  // A writer held for room would hold the database lock that the commit
  // making room needs. Far past the pool's capacity, writes still complete.
  auto done = std::async(std::launch::async, [this] {
    for (int i = 0; i < DefaultBufferPoolCapacity + 200; ++i) {
      const uint32_t p = db_->handle().NewPage();
      EXPECT_TRUE(db_->handle().SavePage(p, TestPage(p, 1)).ok());
    }
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "a page write waited for room that never came\n");
    std::abort();
  }
  EXPECT_GT(db_->file().pool()->Size(), DefaultBufferPoolCapacity);
  EXPECT_TRUE(db_->Commit().ok());
}

TEST_F(CommitTest, ADurableCommitFlushesTwice) {
  // Once for the marked log, once for the home pages; the header left
  // behind rides on the next commit's first flush.
  struct Case {
    const char* what;
    std::vector<uint32_t> used;  // the pages the commit writes, by used size
  } cases[] = {
      {"one small page", {200}},
      {"a full page and two more", {16384, 40, 300}},
  };
  ASSERT_TRUE(db_->Commit().ok());
  for (const Case& c : cases) {
    for (uint32_t used : c.used) Write(7, used);
    auto syncs = std::make_shared<int>(0);
    disk_->SetHook([syncs](testing::SimOp op, uint64_t, size_t) {
      *syncs += op == testing::SimOp::kSync ? 1 : 0;
      return testing::SimFault{};
    });
    ASSERT_TRUE(db_->Commit().ok()) << c.what;
    EXPECT_EQ(2, *syncs) << c.what;
    disk_->SetHook(nullptr);
  }
  db_.reset();
  disk_->PowerLoss();
  Reopen();
  ExpectState(*db_, state_, "after a power loss");
}

TEST_F(CommitTest, ReplayedCommitShowsInTheCatalogAfterReopen) {
  // The catalog is read after recovery, so a table whose commit reached the
  // file only through the replay of its log is there after reopening. A
  // commit that writes its new pages home first (a new table's pages are
  // new) is not durable after that first flush: the crash leaves those pages
  // as space past the end of the file, which the open cuts off.
  struct Case {
    int64_t newPagesFirst;
    int flushesBeforeCrash;  // the crash hits the first write after these
    bool tableThere;
  };
  for (const Case c : {Case{0, 1, true}, Case{2, 1, false}, Case{2, 2, true}}) {
    const std::string where = "new pages first from " + std::to_string(c.newPagesFirst) +
                              ", crash after flush " + std::to_string(c.flushesBeforeCrash);
    disk_ = SimDisk::Create();
    OpenOptions options = SimOptions(disk_);
    options.newPagesFirst = c.newPagesFirst;
    Reopen(options);
    ASSERT_TRUE(db_->Commit().ok());
    const uint64_t sizeBefore = disk_->Contents().size();
    ASSERT_TRUE(db_->CreateTable("Late", std::vector<FieldInfo>{{FieldType_8byte, "ID"}}).ok());
    auto syncs = std::make_shared<int>(0);
    disk_->SetHook([syncs, c](testing::SimOp op, uint64_t, size_t) {
      if (op == testing::SimOp::kSync) ++*syncs;
      if (op == testing::SimOp::kWrite && *syncs == c.flushesBeforeCrash)
        return testing::SimFault{testing::SimFault::kCrash};
      return testing::SimFault{};
    });
    EXPECT_FALSE(db_->Commit().ok()) << where;
    db_.reset();
    disk_->PowerLoss();
    Reopen();
    EXPECT_EQ(c.tableThere, db_->FindTable("Late") != nullptr) << where;
    const IntegrityReport report = db_->CheckIntegrity();
    EXPECT_TRUE(report.problems.empty()) << where << "\n" << report.ToString();
    if (!c.tableThere) {
      EXPECT_EQ(sizeBefore, disk_->Contents().size()) << where;
    }
  }
}

}  // namespace
}  // namespace harbor::core

namespace harbor::core {
namespace {

// A commit that gives a page back and fails once its log is durable has
// committed all the same: the page goes on the free list, and the next
// commit neither leaves it off (a leak) nor gives it back again (a list that
// hands it out twice).
TEST_F(CommitTest, APageGivenBackByACommitThatFailsAfterItsLogIsFreedExactlyOnce) {
  struct Case {
    const char* what;
    testing::SimOp op;
    int flushesBefore;  // the failure hits the first such call after these
  } cases[] = {
      {"a home page write", testing::SimOp::kWrite, 1},
      {"the home pages' flush", testing::SimOp::kSync, 1},
      {"the header after the home pages", testing::SimOp::kWrite, 2},
  };
  for (const Case& c : cases) {
    disk_ = SimDisk::Create();
    state_.clear();
    Reopen();
    const uint32_t freed = Write(1);
    const uint32_t kept = Write(2);
    ASSERT_TRUE(db_->Commit().ok());
    db_->handle().FreePage(freed);
    state_.erase(freed);
    Put(kept, 3);
    auto flushes = std::make_shared<int>(0);
    auto failed = std::make_shared<bool>(false);
    disk_->SetHook([c, flushes, failed](testing::SimOp op, uint64_t, size_t) {
      if (op == c.op && *flushes == c.flushesBefore && !*failed) {
        *failed = true;
        return testing::SimFault{testing::SimFault::kFail};
      }
      if (op == testing::SimOp::kSync) ++*flushes;
      return testing::SimFault{};
    });
    (void)db_->Commit();
    disk_->SetHook(nullptr);
    ASSERT_TRUE(*failed) << c.what;
    Put(kept, 4);
    ASSERT_TRUE(db_->Commit().ok()) << c.what;
    Reopen();
    ExpectState(*db_, state_, c.what);
    std::vector<uint32_t> listed;
    Bytes link = NewPageBuffer();
    for (uint32_t p = db_->header().FreePageStart; p != 0 && listed.size() < 4;) {
      listed.push_back(p);
      ASSERT_TRUE(db_->file().readPageDisk(p, link).ok()) << c.what;
      p = LoadBE32(link, 0);
    }
    EXPECT_EQ(std::vector<uint32_t>{freed}, listed) << c.what;
    EXPECT_EQ(1u, db_->header().FreePageCount) << c.what;
  }
}

// The first failure of a commit nobody waited for is the one reported, even
// when a later one of them works.
TEST_F(CommitTest, AFailedBackgroundCommitIsReportedAfterALaterOneWorked) {
  OpenOptions options = SimOptions(disk_);
  options.dirtyPageThreshold = 1;  // every table created commits at its end
  Reopen(options);
  disk_->FailAtMutation(0);
  ASSERT_TRUE(db_->CreateTable("A", std::vector<FieldInfo>{{FieldType_8byte, "ID"}}).ok());
  ASSERT_GT(db_->file().pool()->DirtyCount(), 0) << "the first background commit failed";
  ASSERT_TRUE(db_->CreateTable("B", std::vector<FieldInfo>{{FieldType_8byte, "ID"}}).ok());
  ASSERT_EQ(0, db_->file().pool()->DirtyCount()) << "the second background commit worked";
  const Error err = db_->Commit();
  EXPECT_EQ(ErrorCode::kInjected, err.code());
  EXPECT_EQ("background commit failed: injected I/O failure", err.message());
}

}  // namespace
}  // namespace harbor::core
