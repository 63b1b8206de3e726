// Failed writes and flushes, as Linux reports them (see harbor/db.h): a row
// workload (commits, a committed and a rolled-back transaction, Close) runs
// with one write or flush failing in turn at each point, once or from then
// on. A failed write keeps none, part or all of itself; a failed flush drops
// what it covered, letting none, all or some of it reach the disk. Then the
// power fails, at once or after the same process opened and closed the file
// again, and the file must hold exactly the rows of a commit that the
// results reported allow, pass the check, and never show a transaction that
// was reported rolled back or left open.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using testing::SimDisk;
using testing::SimFate;
using testing::SimFault;
using testing::SimOptions;

using Model = testing::RowModel;

std::vector<FieldValue> Row(uint64_t id, int16_t value) {
  return {{"ID", id}, {"Value", value}, {"Pad", ToBytes("row " + std::to_string(id))}};
}

// The table, made on first use: wide rows (about sixty to a data page), so
// that deleting a run of them gives whole pages back.
harbor::Table* OpenTable(harbor::DB& db) {
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  if (harbor::Table* t = db.FindTable("T")) return t;
  auto t = db.CreateTable(
      "T", {{FieldType_8byte, "ID"}, {FieldType_2byte, "Value"}, {FieldType_256byte, "Pad"}});
  if (!t.ok() || !(*t)->CreateIndex("pk", kIndexPrimary, {0}).ok() ||
      !(*t)->CreateIndex("by_value", kIndexSecondary, {1}).ok()) {
    return nullptr;
  }
  return *t;
}

// Every row of the table, through its primary index; nullopt when the scan
// fails or disagrees with the row count.
std::optional<Model> ReadRows(harbor::Table& t) {
  Model rows;
  bool sound = true;
  const Error err = t.Scan({}, [&](const harbor::Row& r) {
    sound = r.fields.size() == 3 && std::holds_alternative<int16_t>(r.fields[1].value);
    if (sound) rows[r.rowID] = std::get<int16_t>(r.fields[1].value);
    return sound;
  });
  if (!err.ok() || !sound || rows.size() != t.TotalRows()) return std::nullopt;
  return rows;
}

// Runs the workload on `db` from `model` until the handle fails, and closes
// it. Returns the states the file may hold after a power loss: the last one
// known durable, then each one a failed commit may have left (a failed
// Commit keeps its changes, which may be durable already; a failed handle
// leaves its last commit to the next open). A transaction rolled back, or
// left open and rolled back by Close, is never among them.
std::vector<Model> RunWorkload(harbor::DB& db, Model model, bool retryFirst) {
  std::vector<Model> candidates{model};
  harbor::Table* t = OpenTable(db);
  if (t == nullptr) {
    ADD_FAILURE() << "no table";
    return candidates;
  }
  // Row changes stay in memory: they fail only once the handle has failed.
  const auto refused = [](const Error& err) {
    EXPECT_EQ(ErrorCode::kNeedsReopen, err.code()) << err.message();
    return true;
  };
  const auto put = [&](uint64_t id, int16_t value) {
    const bool fresh = model.count(id) == 0;
    const Error err = fresh ? t->InsertRow(Row(id, value)).error()
                            : t->UpdateRow("pk", EncodeKey(id), Row(id, value));
    if (!err.ok()) return !refused(err);
    model[id] = value;
    return true;
  };
  const auto remove = [&](uint64_t id) {
    if (const Error err = t->DeleteRow("pk", EncodeKey(id)); !err.ok()) return !refused(err);
    model.erase(id);
    return true;
  };
  // After a commit, whatever it returned, the handle reads what it holds.
  const auto expectReads = [&](const char* when) { EXPECT_EQ(model, ReadRows(*t)) << when; };
  const auto commit = [&] {
    const Error err = db.Commit();
    expectReads("after a commit");
    if (err.ok()) {
      candidates = {model};
      return true;
    }
    candidates.push_back(model);
    return err.code() != ErrorCode::kNeedsReopen;
  };
  // Commits a transaction whose changes `model` holds, `before` being the
  // model at its start; a failed commit is retried first when `retryFirst`,
  // then rolled back if still open.
  const auto commitTxn = [&](harbor::Transaction& txn, const Model& before) {
    Error err = txn.Commit();
    if (!err.ok() && retryFirst && err.code() != ErrorCode::kNeedsReopen) err = txn.Commit();
    if (err.ok()) {
      candidates = {model};
      expectReads("after a transaction's commit");
      return true;
    }
    const Error rollback = txn.Rollback();
    if (rollback.ok()) {
      model = before;
      expectReads("after a failed commit's rollback");
      return true;
    }
    if (rollback.code() == ErrorCode::kTxnState) {
      EXPECT_EQ("transaction already committed, cannot rollback", rollback.message());
      candidates = {model};
      return err.code() != ErrorCode::kNeedsReopen;
    }
    refused(rollback);
    candidates.push_back(model);
    return false;
  };

  // Each step adds a data page's worth of rows, or gives pages back: a
  // header that does not go with the pages shows. This one also changes the
  // five rows from `firstOld` and deletes the five after them.
  const auto change = [&](uint64_t firstNew, uint64_t firstOld, int16_t value) {
    for (uint64_t id = firstNew; id < firstNew + 70; ++id) {
      if (!put(id, value)) return false;
    }
    for (uint64_t id = firstOld; id < firstOld + 5; ++id) {
      if (!put(id, value) || !remove(id + 5)) return false;
    }
    return true;
  };
  const auto begin = [&]() -> std::unique_ptr<harbor::Transaction> {
    auto txn = db.BeginTransaction();
    if (!txn.ok()) {
      refused(txn.error());
      return nullptr;
    }
    return std::move(txn).value();
  };

  // 1: rows added, changed and deleted.
  if (!change(300, 1, 1) || !commit()) return candidates;
  // 2: a run of rows deleted: data pages empty out and are given back.
  for (uint64_t id = 11; id <= 130; ++id) {
    if (!remove(id)) return candidates;
  }
  if (!commit()) return candidates;
  // 3: a transaction committed.
  if (auto txn = begin()) {
    const Model before = model;
    if (!change(400, 131, 3) || !commitTxn(*txn, before)) return candidates;
  } else {
    return candidates;
  }
  // 4: a transaction rolled back.
  if (auto txn = begin()) {
    const Model before = model;
    if (!change(500, 141, 4)) return candidates;
    if (const Error err = txn->Rollback(); !err.ok()) {
      refused(err);
      return candidates;
    }
    model = before;
    expectReads("after a rollback");
  } else {
    return candidates;
  }
  // 5: more changes, committed by Close.
  if (!change(600, 151, 5)) return candidates;
  if (db.Close().ok()) {
    candidates = {model};
  } else {
    candidates.push_back(model);
  }
  return candidates;
}

std::string Describe(const std::vector<Model>& candidates) {
  std::string s;
  for (const Model& m : candidates) s += " [" + std::to_string(m.size()) + " rows]";
  return s;
}

// Opens the file, checks that it holds exactly one of `candidates` and
// passes the check, and closes it. Returns the rows it held.
std::optional<Model> ExpectOneOf(const std::shared_ptr<SimDisk>& disk,
                                 const std::vector<Model>& candidates, const std::string& where) {
  auto db = OpenDatabase("db", SimOptions(disk));
  if (!db.ok()) {
    ADD_FAILURE() << where << ": " << db.error().message();
    return std::nullopt;
  }
  harbor::Table* t = (*db)->FindTable("T");
  if (t == nullptr) {
    ADD_FAILURE() << where << ": the table is gone";
    return std::nullopt;
  }
  const std::optional<Model> rows = ReadRows(*t);
  EXPECT_TRUE(rows.has_value()) << where << ": the rows cannot be read back";
  if (rows) {
    EXPECT_NE(candidates.end(), std::find(candidates.begin(), candidates.end(), *rows))
        << where << ": " << rows->size() << " rows, matching no committed state of"
        << Describe(candidates);
  }
  const IntegrityReport report = (*db)->CheckIntegrity();
  EXPECT_TRUE(report.ok()) << where << ":\n" << report.ToString();
  EXPECT_TRUE((*db)->Close().ok()) << where;
  return rows;
}

class FlushFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::FillRows(disk_, 200, OpenTable, Row, &start_));
    setup_ = disk_->Save();
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  Model start_;
  SimDisk::Snapshot setup_;
};

TEST_F(FlushFailureTest, EveryFailedWriteOrFlushLeavesACommittedStateAfterPowerLoss) {
  uint64_t total = 0;
  {
    auto db = OpenDatabase("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok());
    const uint64_t before = disk_->mutations();
    const std::vector<Model> end = RunWorkload(**db, start_, false);
    total = disk_->mutations() - before;
    ASSERT_EQ(1u, end.size());
    auto again = OpenDatabase("db", SimOptions(disk_));
    ASSERT_TRUE(again.ok());
    EXPECT_GT((*again)->CheckIntegrity().freePages, 0u) << "the workload gives pages back";
  }
  ASSERT_GT(total, 40u);
  const size_t keeps[] = {0, SIZE_MAX, 8192};  // of a failed write
  for (bool fromThenOn : {false, true}) {
    for (uint64_t failAt = 0; failAt < total; ++failAt) {
      const size_t keep = keeps[failAt % 3];
      // What a failed flush lets reach the disk: none, all or some of it.
      const int landing = static_cast<int>(failAt / 3 % 3);
      const std::string where = "write or flush " + std::to_string(failAt) +
                                (fromThenOn ? " failing from then on" : " failing once") +
                                ", failed write keeping " + std::to_string(keep) +
                                ", failed flush landing " + std::to_string(landing);
      disk_->Restore(setup_);
      disk_->SetFailedFlushFates(
          landing == 0   ? SimDisk::Fates()
          : landing == 1 ? [](size_t, uint64_t, size_t) { return SimFate{SimFate::kSurvive}; }
                         : SimDisk::RandomFates(failAt));
      std::vector<Model> candidates;
      {
        auto db = OpenDatabase("db", SimOptions(disk_));
        ASSERT_TRUE(db.ok()) << where;
        disk_->FailAtMutation(failAt, fromThenOn, SimFault{SimFault::kFail, keep, failAt % 2 == 1});
        candidates = RunWorkload(**db, start_, failAt % 2 == 1);
      }
      disk_->SetHook(nullptr);
      const SimDisk::Snapshot failed = disk_->Save();
      const SimDisk::Fates fates =
          failAt % 2 == 0 ? SimDisk::Fates() : SimDisk::RandomFates(failAt);
      // The power fails right after the failed handle let go of the file.
      disk_->PowerLoss(fates);
      ExpectOneOf(disk_, candidates, where + ", power loss");
      // Or the same process opens the file again first (the disk works
      // again) and closes it: what that open shows must be durable.
      disk_->Restore(failed);
      const std::optional<Model> seen = ExpectOneOf(disk_, candidates, where + ", reopened");
      if (seen) {
        disk_->PowerLoss(fates);
        ExpectOneOf(disk_, {*seen}, where + ", reopened, then power loss");
      }
      if (HasFailure()) return;
    }
  }
}

// Close's last flush fails once: it writes the header again and flushes
// before it cuts the log pages off, so a power loss after the program opens
// and closes the file again still finds the last commit whole.
TEST_F(FlushFailureTest, CloseWritesItsHeaderAgainAfterAFailedFlush) {
  auto db = OpenDatabase("db", SimOptions(disk_));
  ASSERT_TRUE(db.ok());
  harbor::Table* t = OpenTable(**db);
  Model model = start_;
  for (uint64_t id = 1000; id < 1070; ++id) {  // new pages
    ASSERT_TRUE(t->InsertRow(Row(id, 7)).ok());
    model[id] = 7;
  }
  ASSERT_TRUE((*db)->Commit().ok());
  // Nothing is left to commit: Close's first flush is its last.
  auto failed = std::make_shared<bool>(false);
  disk_->SetHook([failed](testing::SimOp op, uint64_t, size_t) {
    if (op != testing::SimOp::kSync || *failed) return SimFault{};
    *failed = true;
    return SimFault{SimFault::kFail};
  });
  const Error err = (*db)->Close();
  ASSERT_TRUE(*failed);
  EXPECT_TRUE(err.ok()) << err.message();
  disk_->SetHook(nullptr);
  ExpectOneOf(disk_, {model}, "reopened");
  disk_->PowerLoss();
  ExpectOneOf(disk_, {model}, "reopened, then power loss");
}

// A handle whose log flush failed, and which could not put the last
// commit's header back, leaves behind a log that reads back but may not be
// on the disk. The next open in the same process replays it, and must not
// build on it before it is durable: a power loss at any point of that
// recovery leaves the last commit or the failed one, whole.
TEST_F(FlushFailureTest, AnOpenReplaysALogAFailedHandleLeftOnlyOnceItIsDurable) {
  Model model = start_;
  {
    auto db = OpenDatabase("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok());
    harbor::Table* t = OpenTable(**db);
    // Rows changed, and new pages: a header of the wrong commit shows.
    for (uint64_t id = 1; id <= 60; ++id) {
      ASSERT_TRUE(t->UpdateRow("pk", EncodeKey(id), Row(id, 8)).ok());
      model[id] = 8;
    }
    for (uint64_t id = 1000; id < 1070; ++id) {
      ASSERT_TRUE(t->InsertRow(Row(id, 8)).ok());
      model[id] = 8;
    }
    // Every write and flush fails once the header naming the log is written.
    auto named = std::make_shared<bool>(false);
    disk_->SetHook([named](testing::SimOp op, uint64_t offset, size_t) {
      if (*named && testing::IsMutation(op)) return SimFault{SimFault::kFail};
      *named = *named || (op == testing::SimOp::kWrite && offset == 0);
      return SimFault{};
    });
    EXPECT_EQ(ErrorCode::kNeedsReopen, (*db)->Commit().code());
  }
  disk_->SetHook(nullptr);
  const SimDisk::Snapshot left = disk_->Save();
  bool replayed = false;
  for (uint64_t crashAt = 0;; ++crashAt) {
    const std::string where = "power loss at recovery write " + std::to_string(crashAt);
    disk_->Restore(left);
    disk_->CrashAtMutation(crashAt);
    auto db = OpenDatabase("db", SimOptions(disk_));
    if (!disk_->crashed()) {
      ASSERT_TRUE(db.ok()) << db.error().message();
      replayed = EngineOf(**db).logAtOpen().replayed;
      break;
    }
    db = Error();
    disk_->PowerLoss();
    ExpectOneOf(disk_, {start_, model}, where);
    if (HasFailure()) return;
  }
  EXPECT_TRUE(replayed) << "the open replayed the log the failed handle left";
}

}  // namespace
}  // namespace harbor::core
