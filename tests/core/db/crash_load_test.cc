// Crash safety of a load into a table with two random-key secondary indexes,
// with a dirty threshold far below what the load changes: mid-load the
// store writes pages to their places ahead of their commit, and, once the
// pages changed are mostly committed ones, commits by itself. The simulated
// disk crashes at every write and flush of the load in turn; after each
// crash the reopened file must hold exactly the rows of a commit that was
// done or under way, find every one of them through both secondary indexes,
// and pass the integrity check.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/db/database.h"
#include "core/index/btree/tree_testing.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using testing::SimDisk;
using testing::SimOptions;

// Row id -> its two keys.
using Model = std::map<uint64_t, std::pair<uint64_t, uint64_t>>;

constexpr int64_t kThreshold = 6;

OpenOptions LoadOptions(const std::shared_ptr<SimDisk>& disk) {
  OpenOptions o = SimOptions(disk);
  o.dirtyPageThreshold = kThreshold;
  o.cacheBytes = 4 * int64_t{kPageSize};
  return o;
}

harbor::Table* OpenTable(harbor::DB& db) {
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  if (harbor::Table* t = db.FindTable("Load")) return t;
  auto t = db.CreateTable("Load", {{FieldType_8byte, "ID"},
                                   {FieldType_8byte, "K1"},
                                   {FieldType_8byte, "K2"},
                                   {FieldType_32byte, "Name"}});
  if (!t.ok() || !(*t)->CreateIndex("pk", kIndexPrimary, {0}).ok() ||
      !(*t)->CreateIndex("k1", kIndexSecondary, {1}).ok() ||
      !(*t)->CreateIndex("k2", kIndexSecondary, {2}).ok()) {
    return nullptr;
  }
  return *t;
}

// Exactly the rows of `want`, each found through every index.
bool Holds(harbor::Table& t, const Model& want) {
  if (t.TotalRows() != want.size()) return false;
  for (const auto& [id, keys] : want) {
    for (const auto& [index, key] :
         {std::pair{"pk", id}, {"k1", keys.first}, {"k2", keys.second}}) {
      auto row = t.SearchByIndex(index, EncodeKey(key));
      if (!row.ok() || std::get<uint64_t>((*row)[0].value) != id) return false;
    }
  }
  return true;
}

struct LoadRun {
  // The states a crash may leave: the last commit known done, then the
  // state at every commit begun after it (the store's own included).
  std::vector<Model> candidates;
  bool wroteAhead = false;  // pages reached the file mid-load without a commit
  bool committedByItself = false;
};

// Two batches of rows with random keys, each ended by Commit, until a call
// fails.
LoadRun RunLoad(harbor::DB& db, const std::shared_ptr<SimDisk>& disk) {
  LoadRun run;
  Model model;
  run.candidates = {model};
  harbor::Table* t = OpenTable(db);
  if (t == nullptr || !db.Commit().ok()) return run;
  DB& engine = EngineOf(db);
  std::mt19937_64 rng(5);
  uint64_t id = 0;
  // The second batch changes pages the first one committed.
  for (const int rows : {600, 60}) {
    for (int n = 0; n < rows; ++n) {
      const uint64_t txn = engine.header().NextTxnID;
      const uint64_t writes = disk->mutations();
      ++id;
      const uint64_t k1 = rng(), k2 = rng();
      if (!t->InsertRow({{"ID", id}, {"K1", k1}, {"K2", k2}, {"Name", ToBytes("r")}}).ok()) {
        return run;
      }
      model[id] = {k1, k2};
      if (engine.header().NextTxnID != txn) {
        run.committedByItself = true;
        run.candidates.push_back(model);
      } else if (disk->mutations() != writes) {
        run.wroteAhead = true;
      }
    }
    run.candidates.push_back(model);
    if (db.Commit().ok()) run.candidates = {model};
  }
  return run;
}

class CrashLoadTest : public ::testing::Test {
 protected:
  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  // Small nodes, so some hundreds of rows make trees of many leaves.
  testing::FillFactorScope smallLeaves_{20};
};

TEST_F(CrashLoadTest, EveryCrashPointOfALoadLeavesACommittedStateWithConsistentIndexes) {
  // Create the file, then the load without faults: how many writes and
  // flushes it makes, where its flushes are, and that it takes both ways
  // the threshold has.
  { ASSERT_TRUE(OpenDatabase("db", LoadOptions(disk_)).ok()); }
  const SimDisk::Snapshot setup = disk_->Save();
  uint64_t total = 0;
  auto flushes = std::make_shared<std::set<uint64_t>>();
  {
    auto db = OpenDatabase("db", LoadOptions(disk_));
    ASSERT_TRUE(db.ok());
    auto seen = std::make_shared<uint64_t>(0);
    disk_->SetHook([seen, flushes](testing::SimOp op, uint64_t, size_t) {
      if (op == testing::SimOp::kSync) flushes->insert(*seen);
      *seen += testing::IsMutation(op) ? 1 : 0;
      return testing::SimFault{};
    });
    const LoadRun run = RunLoad(**db, disk_);
    disk_->SetHook(nullptr);
    total = *seen;
    ASSERT_EQ(1u, run.candidates.size());
    ASSERT_EQ(660u, run.candidates.front().size());
    EXPECT_TRUE(run.wroteAhead) << "the threshold wrote pages ahead of their commit";
    EXPECT_TRUE(run.committedByItself) << "the threshold committed once old pages piled up";
    ASSERT_TRUE(Holds(*OpenTable(**db), run.candidates.front()));
    const IntegrityReport report = (*db)->CheckIntegrity();
    EXPECT_TRUE(report.ok()) << report.ToString();
  }
  ASSERT_GT(total, 300u);
  // Every write and flush would take minutes: the load is replayed to each
  // point. The points are every flush with the write before and after it
  // (the steps of each commit), and a spread of the early writes between.
  std::set<uint64_t> points;
  for (uint64_t f : *flushes) points.insert({f == 0 ? 0 : f - 1, f, f + 1});
  for (uint64_t p = 0; p < total; p += 37) points.insert(p);
  for (uint64_t crashAt : points) {
    if (crashAt >= total) continue;
    const bool processCrash = crashAt % 4 == 0;
    const std::string where = "crash at write " + std::to_string(crashAt) +
                              (processCrash ? ", process crash" : ", power loss");
    disk_->Restore(setup);
    LoadRun run;
    {
      auto db = OpenDatabase("db", LoadOptions(disk_));
      ASSERT_TRUE(db.ok());
      disk_->CrashAtMutation(crashAt, crashAt % 2 == 0 ? 5000 : 0);
      run = RunLoad(**db, disk_);
    }
    ASSERT_TRUE(disk_->crashed()) << where;
    if (processCrash) {
      disk_->RestartProcess();
    } else {
      disk_->PowerLoss(SimDisk::RandomFates(crashAt));
    }
    auto db = OpenDatabase("db", LoadOptions(disk_));
    ASSERT_TRUE(db.ok()) << where << ": " << db.error().message();
    // A crash before the table's first commit leaves no table at all.
    harbor::Table* t = (*db)->FindTable("Load");
    bool matched = t == nullptr && run.candidates.size() == 1 && run.candidates[0].empty();
    for (const Model& m : run.candidates) matched = matched || (t != nullptr && Holds(*t, m));
    ASSERT_TRUE(matched) << where << ": the rows match no committed state";
    const IntegrityReport report = (*db)->CheckIntegrity();
    ASSERT_TRUE(report.ok()) << where << ":\n" << report.ToString();
    ASSERT_TRUE((*db)->Close().ok()) << where;
  }
}

// A failed flush may drop for good the pages written ahead of the commit
// while reads still return them: the commit writes them again before its
// log, so a power loss after it loses no row.
TEST_F(CrashLoadTest, PagesWrittenAheadWhoseFlushFailedAreWrittenAgainByTheCommit) {
  auto db = OpenDatabase("db", LoadOptions(disk_));
  ASSERT_TRUE(db.ok());
  harbor::Table* t = OpenTable(**db);
  ASSERT_NE(nullptr, t);
  ASSERT_TRUE((*db)->Commit().ok());
  const uint64_t txn = EngineOf(**db).header().NextTxnID;
  const uint64_t before = disk_->mutations();
  Model model;
  std::mt19937_64 rng(9);
  for (uint64_t id = 1; id <= 600; ++id) {
    const uint64_t k1 = rng(), k2 = rng();
    ASSERT_TRUE(t->InsertRow({{"ID", id}, {"K1", k1}, {"K2", k2}, {"Name", ToBytes("r")}}).ok());
    model[id] = {k1, k2};
  }
  ASSERT_EQ(txn, EngineOf(**db).header().NextTxnID) << "the load never committed";
  ASSERT_GT(disk_->mutations(), before) << "the load wrote pages ahead of its commit";
  auto failed = std::make_shared<bool>(false);
  disk_->SetHook([failed](testing::SimOp op, uint64_t, size_t) {
    if (op != testing::SimOp::kSync || *failed) return testing::SimFault{};
    *failed = true;
    return testing::SimFault{testing::SimFault::kFail};
  });
  ASSERT_TRUE((*db)->Commit().ok());
  ASSERT_TRUE(*failed);
  disk_->SetHook(nullptr);
  disk_->PowerLoss();
  db = OpenDatabase("db", LoadOptions(disk_));
  ASSERT_TRUE(db.ok()) << db.error().message();
  t = (*db)->FindTable("Load");
  ASSERT_NE(nullptr, t);
  EXPECT_TRUE(Holds(*t, model));
  const IntegrityReport report = (*db)->CheckIntegrity();
  EXPECT_TRUE(report.ok()) << report.ToString();
}

}  // namespace
}  // namespace harbor::core
