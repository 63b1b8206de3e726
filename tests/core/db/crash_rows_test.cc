// Crash safety of a delete-heavy row workload, the kind that frees data
// pages and merges B-tree leaves: the simulated disk crashes at every write
// and flush of it in turn, and after each crash the reopened file must hold
// the rows of a commit that was done or under way (through the primary and
// both secondary indexes), and pass the integrity
// check with no leaked page, before and after one more close and reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "core/db/database.h"
#include "core/index/btree/tree_testing.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using testing::SimDisk;
using testing::SimOptions;

using Model = testing::RowModel;  // row id -> age

std::vector<FieldValue> Row(uint64_t id, int16_t age) {
  return {{"ID", id}, {"Name", ToBytes("n" + std::to_string(id))}, {"Age", age}};
}

harbor::Table* OpenTable(harbor::DB& db) {
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  if (harbor::Table* t = db.FindTable("People")) return t;
  // Wide rows (about 60 to a data page), so that a thousand of them fill
  // enough pages to free some without a slow run.
  auto t = db.CreateTable(
      "People", {{FieldType_8byte, "ID"}, {FieldType_256byte, "Name"}, {FieldType_2byte, "Age"}});
  if (!t.ok() || !(*t)->CreateIndex("pk", kIndexPrimary, {0}).ok()) return nullptr;
  // Ages repeat and updates change them: the secondary indexes move entries
  // under the crashes too, and the check holds them to the rows.
  if (!(*t)->CreateIndex("by_age", kIndexSecondary, {2}).ok() ||
      !(*t)->CreateIndex("age_chain", kIndexCompose, {2}).ok()) {
    return nullptr;
  }
  return *t;
}

bool Holds(harbor::Table& t, const Model& want) {
  if (t.TotalRows() != want.size()) return false;
  for (const auto& [id, age] : want) {
    auto row = t.SearchByIndex("pk", EncodeKey(id));
    if (!row.ok() || row->size() != 3 || std::get<int16_t>((*row)[2].value) != age) return false;
  }
  // Every age is found through both secondary indexes exactly when a row
  // has it.
  for (int16_t age = 0; age < 6; ++age) {
    const bool any =
        std::any_of(want.begin(), want.end(), [&](const auto& kv) { return kv.second == age; });
    const ByteString key{0, static_cast<uint8_t>(age)};
    for (const char* index : {"by_age", "age_chain"}) {
      auto row = t.SearchByIndex(index, key);
      if (row.ok() != any || (any && std::get<int16_t>((*row)[2].value) != age)) return false;
    }
  }
  return true;
}

// Runs the workload on an open database until a call fails. Returns the
// states the file may show after a crash: the last commit known done and
// every one begun after it.
std::vector<Model> RunWorkload(harbor::DB& db, Model model) {
  std::vector<Model> candidates{model};
  harbor::Table* t = OpenTable(db);
  if (t == nullptr) return candidates;
  std::mt19937_64 rng(11);
  for (int round = 0; round < 3; ++round) {
    // A run of neighbouring rows goes: whole data pages empty out, leaves
    // drain and merge.
    auto it = model.begin();
    std::advance(it, static_cast<long>(rng() % (model.size() / 2)));
    for (int n = 0; n < 150 && it != model.end(); ++n) {
      if (!t->DeleteRow("pk", EncodeKey(it->first)).ok()) return candidates;
      it = model.erase(it);
    }
    for (int n = 0; n < 20; ++n) {
      const uint64_t id = 100000 + rng() % 100000;
      if (model.count(id) != 0) continue;
      if (!t->InsertRow(Row(id, 1)).ok()) return candidates;
      model[id] = 1;
    }
    for (int n = 0; n < 10; ++n) {
      auto at = model.begin();
      std::advance(at, static_cast<long>(rng() % model.size()));
      if (!t->UpdateRow("pk", EncodeKey(at->first), Row(at->first, int16_t(round + 2))).ok()) {
        return candidates;
      }
      at->second = int16_t(round + 2);
    }
    candidates.push_back(model);
    if (db.Commit().ok()) candidates = {model};
  }
  return candidates;
}

void ExpectSound(harbor::DB& db, const std::string& where) {
  const IntegrityReport report = db.CheckIntegrity();
  EXPECT_TRUE(report.ok()) << where << ":\n" << report.ToString();
}

class CrashRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Small leaves, so that some hundreds of rows make a tree of several
    // leaves, which the deletes merge.
    ASSERT_NO_FATAL_FAILURE(testing::FillRows(disk_, 700, OpenTable, Row, &start_));
    setup_ = disk_->Save();
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  testing::FillFactorScope smallLeaves_{50};
  Model start_;
  SimDisk::Snapshot setup_;
};

TEST_F(CrashRowsTest, EveryCrashPointLeavesACommittedStateAndSoundBookkeeping) {
  // The workload without faults: how many writes and flushes it makes, and
  // a check that it frees pages at all.
  uint64_t total = 0;
  {
    auto db = OpenDatabase("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok());
    const uint64_t before = disk_->mutations();
    const std::vector<Model> end = RunWorkload(**db, start_);
    ASSERT_EQ(1u, end.size());
    total = disk_->mutations() - before;
    ASSERT_TRUE(Holds(*OpenTable(**db), end.front()));
    EXPECT_GT((*db)->CheckIntegrity().freePages, 5u) << "the workload frees pages";
    ExpectSound(**db, "after the workload");
  }
  ASSERT_GT(total, 60u);
  enum Reboot { kProcess, kPowerLoss, kSomeKept };
  for (uint64_t crashAt = 0; crashAt < total; ++crashAt) {
    // One reboot per point: mostly a power loss that keeps some of the
    // unflushed writes, every fourth point a process crash or a plain power
    // loss instead.
    const Reboot reboot = crashAt % 8 == 0 ? kProcess : crashAt % 8 == 4 ? kPowerLoss : kSomeKept;
    const std::string where = "crash at write " + std::to_string(crashAt) + ", reboot " +
                              std::to_string(static_cast<int>(reboot));
    disk_->Restore(setup_);
    std::vector<Model> candidates;
    {
      auto db = OpenDatabase("db", SimOptions(disk_));
      ASSERT_TRUE(db.ok());
      disk_->CrashAtMutation(crashAt, crashAt % 2 == 0 ? 3000 : 0);
      candidates = RunWorkload(**db, start_);
    }
    ASSERT_TRUE(disk_->crashed()) << where;
    if (reboot == kProcess) {
      disk_->RestartProcess();
    } else if (reboot == kPowerLoss) {
      disk_->PowerLoss();
    } else {
      disk_->PowerLoss(SimDisk::RandomFates(crashAt));
    }
    for (int open = 0; open < 2; ++open) {
      const std::string at = where + (open == 0 ? ", reopened" : ", reopened twice");
      auto db = OpenDatabase("db", SimOptions(disk_));
      ASSERT_TRUE(db.ok()) << at << ": " << db.error().message();
      harbor::Table* t = OpenTable(**db);
      ASSERT_NE(nullptr, t) << at;
      if (open == 0) {
        bool matched = false;
        for (const Model& m : candidates) matched = matched || Holds(*t, m);
        ASSERT_TRUE(matched) << at << ": the rows match no committed state";
      }
      ExpectSound(**db, at);
      ASSERT_TRUE((*db)->Close().ok()) << at;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace harbor::core
