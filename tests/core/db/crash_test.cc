// Crash safety of commits: a scripted series of commits, transactions among
// them, runs on the simulated disk, which crashes before every write and
// every flush in turn,
// as a process crash, as a power loss, and with the write at the crash point
// torn. After each crash the file must reopen to exactly the state of a
// commit that was under way or done, never a mix, and a second open must
// change nothing. Recovery itself is crashed at each of its writes as well.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/db/db.h"
#include "core/wal/wal.h"
#include "core/wal/wal_recovery.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using testing::ExpectState;
using testing::PageState;
using testing::SimDisk;
using testing::SimFate;
using testing::SimFault;
using testing::SimOp;
using testing::SimOptions;
using testing::TestPage;
using testing::WithoutChecksum;

// kSomeWritesKept: a power loss in which each write since the last flush
// survives, tears or vanishes on its own, tried with several draws.
enum class Mode { kProcess, kPowerLoss, kTornProcess, kTornPowerLoss, kSomeWritesKept };
const char* Name(Mode m) {
  switch (m) {
    case Mode::kProcess:
      return "process crash";
    case Mode::kPowerLoss:
      return "power loss";
    case Mode::kTornProcess:
      return "torn write, process crash";
    case Mode::kTornPowerLoss:
      return "torn write, power loss";
    case Mode::kSomeWritesKept:
      return "power loss keeping some writes";
  }
  return "?";
}

// How many power losses each crash point is tried with.
int Draws(Mode m) { return m == Mode::kSomeWritesKept ? 6 : 1; }

// Crashes at the `crashAt`-th write or flush (counted from installation) and
// fails the `failAt`-th once without crashing. A page write at the crash
// point keeps 3000 bytes in the torn modes; the header record is written in
// one piece, as a disk sector would be.
void InstallFaults(SimDisk& disk, Mode mode, uint64_t crashAt, uint64_t failAt) {
  auto seen = std::make_shared<uint64_t>(0);
  const bool torn = mode == Mode::kTornProcess || mode == Mode::kTornPowerLoss;
  disk.SetHook([=](SimOp op, uint64_t offset, size_t) {
    if (op != SimOp::kWrite && op != SimOp::kSync) return SimFault{};
    const uint64_t n = (*seen)++;
    if (n == crashAt) return SimFault{SimFault::kCrash, torn && offset >= 4096 ? 3000u : 0u};
    if (n == failAt) return SimFault{SimFault::kFail};
    return SimFault{};
  });
}

void Reboot(SimDisk& disk, Mode mode, uint64_t draw = 0) {
  if (mode == Mode::kPowerLoss || mode == Mode::kTornPowerLoss) {
    disk.PowerLoss();
  } else if (mode == Mode::kSomeWritesKept) {
    disk.PowerLoss(SimDisk::RandomFates(draw));
  } else {
    disk.RestartProcess();
  }
}

// A data page image holding rows 1..`rows` (24 bytes each, filled with
// `fill`), then `changes` applied as a transaction's row operations would.
Bytes DataPageWithRows(uint32_t page, uint64_t rows, uint8_t fill,
                       const std::vector<std::pair<uint8_t, uint64_t>>& changes = {}) {
  Bytes image = NewPageBuffer();
  PageHdr{.Type = DataIndex, .PageID = page, .UseSize = 40}.Write(image);
  const auto row = [](uint64_t id, uint8_t f) {
    Bytes r(24, f);
    StoreBE64(r, 0, id);
    return r;
  };
  for (uint64_t id = 1; id <= rows; ++id) applyRowToPage(image, WALOpInsert, row(id, fill));
  for (const auto& [op, id] : changes) applyRowToPage(image, op, row(id, uint8_t(fill + 1)));
  return image;
}

// Runs the script until the disk crashes. Returns the states the file may
// legitimately show afterwards: the last commit known durable and every
// commit begun after it. `disk` is the database's disk; with `commitStarts`,
// records its mutation count as each commit begins.
std::vector<PageState> RunScript(DB& db, const SimDisk* disk = nullptr,
                                 std::vector<uint64_t>* commitStarts = nullptr) {
  std::vector<PageState> candidates{PageState{}};
  PageState state;
  std::vector<uint32_t> pages;
  auto put = [&](uint32_t p, uint8_t fill, uint32_t used) {
    state[p] = TestPage(p, fill, used);
    const Error err = db.handle().SavePage(p, state[p]);
    // Once the disk has crashed, a transaction cannot read the image it
    // must keep, and refuses the write.
    EXPECT_TRUE(err.ok() || (disk != nullptr && disk->crashed())) << err.message();
  };
  auto commit = [&] {
    if (commitStarts != nullptr) commitStarts->push_back(disk->mutations());
    candidates.push_back(state);
    if (db.Commit().ok()) candidates = {state};
  };
  // 1: four pages.
  for (uint8_t i = 0; i < 4; ++i) {
    pages.push_back(db.handle().NewPage());
    put(pages.back(), static_cast<uint8_t>(10 + i), 100 + i * 50);
  }
  commit();
  // 2: two rewritten, one grown past what fits on a log page.
  put(pages[1], 21, 300);
  put(pages[2], 22, 40);
  put(pages[3], 23, 16384);
  commit();
  // 3: one page freed, one rewritten, one new (possibly a reused page).
  db.handle().FreePage(pages[0]);
  state.erase(pages[0]);
  put(pages[1], 31, 500);
  pages.push_back(db.handle().NewPage());
  put(pages.back(), 32, 64);
  commit();
  // 4 fails at one of its writes (see the caller); 5 retries with more.
  put(pages[2], 41, 1000);
  put(pages[3], 42, 16384);
  commit();
  pages.push_back(db.handle().NewPage());
  put(pages.back(), 51, 77);
  const uint32_t rowsPage = db.handle().NewPage();
  state[rowsPage] = DataPageWithRows(rowsPage, 5, 50);
  (void)db.handle().SavePage(rowsPage, state[rowsPage]);
  commit();
  // 6: a transaction rolled back (a page rewritten, a page handed out), then
  // an ordinary commit, which also gives the page back.
  {
    auto txn = db.BeginTransaction();
    if (!txn.ok()) return candidates;
    const PageState kept = state;
    put(pages[1], 60, 300);
    put(db.handle().NewPage(), 60, 300);
    (void)(*txn)->Rollback();
    state = kept;
  }
  put(pages[2], 61, 200);
  commit();
  // 7: a transaction committed: rows added, changed and deleted on a data
  // page (so its log carries row changes), a page rewritten, a new one.
  {
    auto txn = db.BeginTransaction();
    if (!txn.ok()) return candidates;
    const Bytes rows = DataPageWithRows(
        rowsPage, 5, 50, {{WALOpInsert, 6}, {WALOpInsert, 7}, {WALOpUpdate, 2}, {WALOpDelete, 4}});
    state[rowsPage] = rows;
    (void)db.handle().SavePage(rowsPage, rows);
    put(pages[1], 71, 900);
    pages.push_back(db.handle().NewPage());
    put(pages.back(), 72, 16384);
    if (commitStarts != nullptr) commitStarts->push_back(disk->mutations());
    candidates.push_back(state);
    if ((*txn)->Commit().ok()) candidates = {state};
  }
  return candidates;
}

// Runs the script on `disk`, which crashes at its `crashAt`-th write or
// flush (and fails the `failAt`-th once); the handle goes away afterwards as
// the process would. Returns the states the file may show.
std::vector<PageState> CrashScript(const std::shared_ptr<SimDisk>& disk, Mode mode,
                                   uint64_t crashAt, uint64_t failAt) {
  auto db = DB::Open("db", SimOptions(disk));
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return {};
  InstallFaults(*disk, mode, crashAt, failAt);
  return RunScript(**db, disk.get());
}

// Counts the writes and flushes of a whole run without faults, and where
// each commit starts among them.
uint64_t MutationsOfScript(std::vector<uint64_t>* commitStarts = nullptr) {
  auto disk = SimDisk::Create();
  auto db = DB::Open("db", SimOptions(disk));
  EXPECT_TRUE(db.ok());
  const uint64_t before = disk->mutations();
  std::vector<uint64_t> starts;
  RunScript(**db, disk.get(), &starts);
  if (commitStarts != nullptr) {
    for (uint64_t s : starts) commitStarts->push_back(s - before);
  }
  return disk->mutations() - before;
}

// Reopens and checks the file against the candidates; returns the file image
// after a clean close.
void ExpectOneOf(const std::shared_ptr<SimDisk>& disk, const std::vector<PageState>& candidates,
                 const std::string& where) {
  auto db = DB::Open("db", SimOptions(disk));
  ASSERT_TRUE(db.ok()) << where << ": " << db.error().message();
  // Find the candidate whose pages all read back; then hold it to the
  // free-list checks too.
  const PageState* match = nullptr;
  Bytes buf = NewPageBuffer();
  for (const PageState& c : candidates) {
    bool all = true;
    for (const auto& [p, want] : c) {
      all = all && (*db)->handle().ReadPage(p, buf).ok() && WithoutChecksum(buf) == want;
    }
    if (all) match = &c;  // later candidates hold more pages; prefer them
  }
  ASSERT_NE(nullptr, match) << where << ": the file matches no committed state";
  ExpectState(**db, *match, where);
  // The script's pages belong to no structure, so they, and nothing else,
  // show as leaked: no page was lost and the bookkeeping adds up.
  const IntegrityReport report = (*db)->CheckIntegrity();
  std::vector<uint32_t> live;
  for (const auto& [p, image] : *match) live.push_back(p);
  EXPECT_EQ(live, report.leakedPages) << where << "\n" << report.ToString();
  EXPECT_EQ(live.empty() ? 0u : 1u, report.problems.size()) << where << "\n" << report.ToString();
  ASSERT_TRUE((*db)->Close().ok()) << where;

  const Bytes settled = disk->Contents();
  auto again = DB::Open("db", SimOptions(disk));
  ASSERT_TRUE(again.ok()) << where;
  ASSERT_TRUE((*again)->Close().ok()) << where;
  EXPECT_EQ(settled, disk->Contents()) << where << ": a second open changed the file";
}

class CrashTest : public ::testing::TestWithParam<Mode> {};

TEST_P(CrashTest, EveryCrashPointReopensToACommittedState) {
  const Mode mode = GetParam();
  std::vector<uint64_t> commitStarts;
  const uint64_t total = MutationsOfScript(&commitStarts);
  ASSERT_EQ(7u, commitStarts.size());
  // Failing the 6th write or flush of commit 4 makes it fail somewhere
  // around its mark; commit 5 retries it.
  const uint64_t failAt = commitStarts[3] + 5;
  for (uint64_t crashAt = 0; crashAt < total; ++crashAt) {
    for (int draw = 0; draw < Draws(mode); ++draw) {
      const std::string where = std::string(Name(mode)) + " at write " + std::to_string(crashAt) +
                                ", draw " + std::to_string(draw);
      auto disk = SimDisk::Create();
      const std::vector<PageState> candidates = CrashScript(disk, mode, crashAt, failAt);
      ASSERT_TRUE(disk->crashed()) << where;
      Reboot(*disk, mode, crashAt * 100 + static_cast<uint64_t>(draw));
      ExpectOneOf(disk, candidates, where);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST_P(CrashTest, CrashDuringRecoveryStillRecovers) {
  const Mode mode = GetParam();
  const uint64_t total = MutationsOfScript();
  // After a process crash the log recovery replays may be only in the
  // system's cache: the power may fail during that recovery too.
  std::vector<Mode> recoveryModes{mode};
  if (mode == Mode::kProcess) recoveryModes.push_back(Mode::kPowerLoss);
  if (mode == Mode::kTornProcess) recoveryModes.push_back(Mode::kTornPowerLoss);
  // Crash points inside commits whose mark may be on disk leave a log for
  // recovery to replay; crash that recovery at each of its steps.
  for (uint64_t crashAt = 0; crashAt < total; crashAt += 3) {
    for (const Mode inRecoveryMode : recoveryModes) {
      auto disk = SimDisk::Create();
      const std::vector<PageState> candidates = CrashScript(disk, mode, crashAt, UINT64_MAX);
      Reboot(*disk, mode, crashAt);
      for (uint64_t inRecovery = 0;; ++inRecovery) {
        const std::string where = std::string(Name(mode)) + " at write " + std::to_string(crashAt) +
                                  ", " + Name(inRecoveryMode) + " at recovery write " +
                                  std::to_string(inRecovery);
        const SimDisk::Snapshot before = disk->Save();
        InstallFaults(*disk, inRecoveryMode, inRecovery, UINT64_MAX);
        auto db = DB::Open("db", SimOptions(disk));
        const bool crashed = disk->crashed();
        db = Error();
        if (!crashed) {
          disk->RestartProcess();
          break;  // recovery finished without reaching this write
        }
        Reboot(*disk, inRecoveryMode, crashAt * 1000 + inRecovery);
        ExpectOneOf(disk, candidates, where);
        // Put the pre-recovery image back for the next, later crash point.
        disk->Restore(before);
      }
    }
  }
}

// A database on a simulated disk whose pages the test writes itself, with
// the state they should hold.
class CrashNewPagesFirst : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok());
    db_ = std::move(db).value();
  }
  void Put(uint32_t p, uint8_t fill) {
    state_[p] = TestPage(p, fill, 700);
    ASSERT_TRUE(db_->handle().SavePage(p, state_[p]).ok());
  }
  uint32_t PutNew(uint8_t fill) {
    const uint32_t p = db_->handle().NewPage();
    Put(p, fill);
    return p;
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  std::unique_ptr<DB> db_;
  PageState state_;
};

// A commit that adds many pages writes them home and flushes before its
// log, which leaves them out. A power loss at the log's flush that keeps the
// log and the header naming it, and nothing else written since the last
// flush, must still find those pages: the replay would otherwise describe
// pages that hold nothing.
TEST_F(CrashNewPagesFirst, ALogNeverReachesTheDiskBeforeThePagesItLeavesOut) {
  const uint32_t old = PutNew(1);
  ASSERT_TRUE(db_->Commit().ok());
  std::vector<PageState> candidates{state_};
  Put(old, 2);
  for (uint8_t i = 0; i < 6; ++i) PutNew(static_cast<uint8_t>(10 + i));
  candidates.push_back(state_);
  // The log lies past every page the commit hands out.
  const uint64_t logFrom = *PageOffset(db_->header().NextFreePage);
  auto named = std::make_shared<bool>(false);
  disk_->SetHook([named](SimOp op, uint64_t offset, size_t) {
    if (op == SimOp::kWrite && offset == 0) *named = true;
    if (op == SimOp::kSync && *named) return SimFault{SimFault::kCrash};
    return SimFault{};
  });
  EXPECT_FALSE(db_->Commit().ok());
  ASSERT_TRUE(*named) << "the commit never wrote the header naming its log";
  db_.reset();
  disk_->PowerLoss([logFrom](size_t, uint64_t offset, size_t) {
    return SimFate{offset == 0 || offset >= logFrom ? SimFate::kSurvive : SimFate::kVanish};
  });
  ExpectOneOf(disk_, candidates, "power loss at the log's flush");
}

// The last commit's log lies where the next commit's new pages go, and the
// header that stops naming it is not flushed yet: a power loss may still find
// that log named. Writing a new page over it before that header is durable
// would leave a named log that no longer reads back, and so the last commit
// half undone.
TEST_F(CrashNewPagesFirst, NewPagesNeverGoOverALogACrashMayStillReplay) {
  PutNew(1);
  ASSERT_TRUE(db_->Commit().ok());
  PutNew(2);  // its log goes right behind it
  ASSERT_TRUE(db_->Commit().ok());
  std::vector<PageState> candidates{state_};
  for (uint8_t i = 0; i < 4; ++i) PutNew(static_cast<uint8_t>(10 + i));
  candidates.push_back(state_);
  // The power fails at the next commit's first flush, and the last commit's
  // final header, written but not flushed, is lost; all else lands.
  disk_->SetHook([](SimOp op, uint64_t, size_t) {
    return SimFault{op == SimOp::kSync ? SimFault::kCrash : SimFault::kNone};
  });
  EXPECT_FALSE(db_->Commit().ok());
  db_.reset();
  disk_->PowerLoss([](size_t, uint64_t offset, size_t) {
    return SimFate{offset == 0 ? SimFate::kVanish : SimFate::kSurvive};
  });
  ExpectOneOf(disk_, candidates, "power loss at the first flush after a commit");
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashTest,
                         ::testing::Values(Mode::kProcess, Mode::kPowerLoss, Mode::kTornProcess,
                                           Mode::kTornPowerLoss, Mode::kSomeWritesKept),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                           switch (i.param) {
                             case Mode::kProcess:
                               return std::string("ProcessCrash");
                             case Mode::kPowerLoss:
                               return std::string("PowerLoss");
                             case Mode::kTornProcess:
                               return std::string("TornProcessCrash");
                             case Mode::kTornPowerLoss:
                               return std::string("TornPowerLoss");
                             case Mode::kSomeWritesKept:
                               return std::string("SomeWritesKept");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace harbor::core
