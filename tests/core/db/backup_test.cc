// A live backup: the copy holds exactly the last commit before it began,
// whatever commits while it runs, opens as it is, passes the check, and
// appears under its name only whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/db/database.h"
#include "core/db/db.h"
#include "core/db/sample_tables.h"
#include "core/storage/mem_file.h"
#include "harbor/db.h"
#include "support/db_fixture.h"
#include "support/seed.h"
#include "support/sim_disk.h"
#include "support/temp_dir.h"

namespace harbor::core::testing {
namespace {

// Every row of every table as one string: equal digests, equal contents.
std::string Digest(harbor::DB& db) {
  std::string out;
  for (const auto& [table, rows] : AllRows(db)) {
    out += "[" + table + "]";
    for (const auto& [id, text] : rows) out += std::to_string(id) + ":" + text + ";";
  }
  return out;
}

std::unique_ptr<harbor::DB> OpenOrFail(const std::string& path, OpenOptions options) {
  auto db = OpenDatabase(path, options);
  EXPECT_TRUE(db.ok()) << path << ": " << db.error().message();
  if (!db.ok()) return nullptr;
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  return std::move(db).value();
}

// A database on the operating system's files whose backups copy one page per
// step, so that a small database gives a backup of many steps.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenOptions o;
    o.backupChunkPages = 1;
    o.autoCommitDelay = std::chrono::nanoseconds(0);
    db_ = OpenOrFail(path_, o);
    ASSERT_NE(db_, nullptr);
    FillSampleTables(*db_, 600, 300);
    ASSERT_TRUE(db_->Commit().ok());
  }

  // The copy at `path`, opened as a user would, checked and digested.
  std::string CopyDigest(const std::string& path) {
    const IntegrityReport check = harbor::CheckIntegrity(path);
    EXPECT_TRUE(check.ok()) << path << ": "
                            << (check.problems.empty() ? "" : check.problems.front());
    auto copy = harbor::DB::Open(path, {.readOnly = true});
    EXPECT_TRUE(copy.ok()) << copy.error().message();
    return copy.ok() ? Digest(**copy) : "";
  }

  TempDir dir_;
  const std::string path_ = dir_.File("live.db");
  std::unique_ptr<harbor::DB> db_;
};

// Between the backup's steps the test commits changes to pages the copy has
// not reached yet, and leaves one change uncommitted from the start: the copy
// holds neither, and the live database holds both.
TEST_F(BackupTest, CopyHoldsTheCommitItStartedFromWhileLaterCommitsOverwriteItsPages) {
  const std::string committed = Digest(*db_);
  harbor::Table* items = db_->FindTable("Items");
  ASSERT_TRUE(items->InsertRow({{"ID", uint64_t{5000}}, {"Name", ToBytes("pending")}}).ok());

  int steps = 0;
  EngineOf(*db_).SetBackupStepHook([&] {
    if (++steps > 3) return;
    // Rows all over the table, so their pages lie ahead of the copy too.
    for (uint64_t id = static_cast<uint64_t>(steps); id <= 600; id += 7) {
      ASSERT_TRUE(
          items->UpdateRow("pk", EncodeKey(id), {{"ID", id}, {"Name", ToBytes("moved")}}).ok());
    }
    // A multiple of 7, which no step updates.
    ASSERT_TRUE(items->DeleteRow("pk", EncodeKey(70 * static_cast<uint64_t>(steps))).ok());
    auto later = db_->CreateTable("Later" + std::to_string(steps), kItemFields);
    ASSERT_TRUE(later.ok());
    ASSERT_TRUE((*later)->CreateIndex("pk", kIndexPrimary, {0}).ok());
    ASSERT_TRUE(db_->Commit().ok());
  });
  const std::string copy = dir_.File("copy.db");
  ASSERT_TRUE(db_->Backup(copy).ok());
  EngineOf(*db_).SetBackupStepHook(nullptr);
  EXPECT_GT(steps, 3) << "the backup took too few steps for commits to fall between them";

  EXPECT_EQ(CopyDigest(copy), committed);
  const std::string live = Digest(*db_);
  EXPECT_NE(live, committed);
  EXPECT_NE(live.find("pending"), std::string::npos);
  EXPECT_TRUE(db_->CheckIntegrity().ok());
  // Once the backup is over, commits write nothing more into a copy.
  ASSERT_TRUE(items->DeleteRow("pk", EncodeKey(1)).ok());
  ASSERT_TRUE(db_->Commit().ok());
  EXPECT_EQ(CopyDigest(copy), committed);
  const std::string last = Digest(*db_);
  ASSERT_TRUE(db_->Close().ok());
  auto reopened = OpenOrFail(path_, {});
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(Digest(*reopened), last);
}

// A writer thread keeps committing (and leaves changes pending between its
// commits) while backups run one after another: each copy equals one of the
// states the writer committed.
// Named for the thread-sanitizer run, which takes the tests of two threads.
using BackupConcurrencyTest = BackupTest;
TEST_F(BackupConcurrencyTest, CopiesTakenWhileAnotherThreadCommitsEachEqualACommittedState) {
  std::mutex mu;
  std::set<std::string> committed = {Digest(*db_)};
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  const uint64_t seed = SeedFromEnv(29);
  std::thread writer([&] {
    std::mt19937_64 rng(seed);
    harbor::Table* items = db_->FindTable("Items");
    for (int round = 0; !stop || round < 5; ++round) {
      // A transfer keeps the sum of Qty, so a torn copy would show even
      // where its digest happened to be missed.
      const uint64_t a = 1 + rng() % 600, b = 1 + rng() % 600;
      auto qty = [&](uint64_t id) {
        auto row = items->SearchByIndex("pk", EncodeKey(id));
        return row.ok() ? std::get<int32_t>((*row)[2].value) : 0;
      };
      const int32_t qa = qty(a), qb = a == b ? qa : qty(b);
      ASSERT_TRUE(items->UpdateRow("pk", EncodeKey(a), {{"ID", a}, {"Qty", qa - 5}}).ok());
      if (a != b) {
        ASSERT_TRUE(items->UpdateRow("pk", EncodeKey(b), {{"ID", b}, {"Qty", qb + 5}}).ok());
      }
      ASSERT_TRUE(db_->Commit().ok());
      {
        std::lock_guard lock(mu);
        committed.insert(Digest(*db_));
      }
      ++commits;
      // Pending until the next round's commit.
      ASSERT_TRUE(items->DeleteRow("pk", EncodeKey(a)).ok());
      ASSERT_TRUE(items->InsertRow({{"ID", a}, {"Name", ToBytes("back")}, {"Qty", qa - 5}}).ok());
    }
  });
  // The copies start once the writer is under way; how many of its commits
  // fall inside them is up to the scheduler (the test above interleaves them
  // on purpose).
  // (Ten seconds at most: a writer that failed an assertion never commits.)
  for (int i = 0; commits.load() == 0 && i < 10000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::string> copies;
  for (int i = 0; i < 6; ++i) {
    copies.push_back(dir_.File("copy" + std::to_string(i) + ".db"));
    ASSERT_TRUE(db_->Backup(copies.back()).ok()) << i;
  }
  stop = true;
  writer.join();
  std::set<std::string> seen;
  for (const std::string& copy : copies) {
    const std::string digest = CopyDigest(copy);
    EXPECT_EQ(committed.count(digest), 1u) << copy << " is no committed state; seed " << seed;
    seen.insert(digest);
  }
  // Not a requirement, but a sign the copies ran beside the writer.
  if (seen.size() == 1) GTEST_LOG_(INFO) << "every copy caught the same committed state";
}

TEST_F(BackupTest, AnExistingFileIsRefusedAndLeftAsItWas) {
  const std::string taken = dir_.File("taken.db");
  { std::ofstream(taken) << "not mine"; }
  for (const std::string& path : {taken, path_}) {
    const auto before = std::filesystem::file_size(path);
    const Error err = db_->Backup(path);
    EXPECT_EQ(err.code(), ErrorCode::kFileExists) << path << ": " << err.message();
    EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
    EXPECT_EQ(std::filesystem::file_size(path), before);
  }
  // Nothing left behind beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);
}

// The copy goes to a simulated disk that crashes at each of its writes and
// flushes in turn, then loses power: the name holds no file or the whole
// copy, and the database itself goes on undisturbed.
TEST(BackupCrash, ACrashAtAnyWriteLeavesNoFileOrTheWholeCopy) {
  auto mem = MemFileSystem::Create();
  OpenOptions o;
  o.fs = mem;
  o.backupChunkPages = 3;
  auto db = OpenOrFail("src.db", o);
  ASSERT_NE(db, nullptr);
  FillSampleTables(*db, 300, 100);
  ASSERT_TRUE(db->Commit().ok());
  const std::string expected = Digest(*db);
  // Uncommitted: in no copy.
  ASSERT_TRUE(db->FindTable("Items")->DeleteRow("pk", EncodeKey(7)).ok());

  uint64_t crashes = 0;
  for (uint64_t n = 0;; ++n) {
    auto disk = SimDisk::Create();
    disk->CrashAtMutation(n);
    const Error err = EngineOf(*db).Backup("copy.db", disk->FileSystem().get());
    if (!disk->crashed()) {
      ASSERT_TRUE(err.ok()) << err.message();
      // Flushed whole before it was named: a power loss now loses nothing.
      disk->PowerLoss();
      auto copy = OpenOrFail("copy.db", SimOptions(disk, /*readOnly=*/true));
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(Digest(*copy), expected);
      EXPECT_TRUE(copy->CheckIntegrity().ok());
      break;
    }
    ++crashes;
    EXPECT_FALSE(err.ok()) << "crash at mutation " << n << " reported as success";
    disk->PowerLoss(SimDisk::RandomFates(n));
    // Every write and flush of the copy comes before its name.
    EXPECT_FALSE(disk->Exists()) << "crash at mutation " << n;
  }
  EXPECT_GT(crashes, 10u);
  // A crash at the move keeps no name; one at the directory flush after it
  // may keep it, with the whole copy behind it.
  for (const SimOp at : {SimOp::kMove, SimOp::kSyncDir}) {
    auto disk = SimDisk::Create();
    disk->SetHook([at](SimOp op, uint64_t, size_t) {
      return op == at ? SimFault{SimFault::kCrash} : SimFault{};
    });
    EXPECT_FALSE(EngineOf(*db).Backup("copy.db", disk->FileSystem().get()).ok());
    disk->SetHook(nullptr);
    disk->RestartProcess();
    ASSERT_EQ(disk->Exists(), at == SimOp::kSyncDir);
    if (!disk->Exists()) continue;
    auto copy = OpenOrFail("copy.db", SimOptions(disk, /*readOnly=*/true));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Digest(*copy), expected);
    EXPECT_TRUE(copy->CheckIntegrity().ok());
  }
  // The failed backups left the database as it was and free to commit.
  ASSERT_TRUE(db->Commit().ok());
  EXPECT_TRUE(db->CheckIntegrity().ok());
}

}  // namespace
}  // namespace harbor::core::testing
