// Thousands of random inserts, updates, deletes and lookups through the
// public interface, checked against an in-memory model. Keys arrive in random
// order; some inserts bring a live key (refused), a deleted one (free again)
// or none (a new id is taken); some updates move a row to a new key. With
// commits, close/reopen and simulated crashes at random writes. After every
// reopen the table must equal the model at a commit that completed (or the
// one that was under way when the crash came), row for row, with TotalRows
// equal to the number of live rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "core/db/database.h"
#include "core/util/errors.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using testing::SimDisk;
using testing::SimOptions;

struct Person {
  std::string name;
  int16_t age;
  bool operator==(const Person&) const = default;
};
using Model = std::map<uint64_t, Person>;

std::vector<FieldValue> Row(uint64_t id, const Person& p) {
  return {{"ID", id}, {"Name", ToBytes(p.name)}, {"Age", p.age}};
}

uint64_t SeedFromEnv(uint64_t fallback) {
  const char* s = std::getenv("HARBOR_SEED");
  return s != nullptr ? std::strtoull(s, nullptr, 10) : fallback;
}

class TableRandom : public ::testing::Test {
 protected:
  void Open() {
    auto db = OpenDatabase("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    table_ = db_->FindTable("People");
    if (table_ == nullptr) {
      auto t = db_->CreateTable(
          "People",
          {{FieldType_8byte, "ID"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}});
      ASSERT_TRUE(t.ok());
      table_ = *t;
      ASSERT_TRUE(table_->CreateIndex("pk_id", 2, {0}).ok());
    }
  }

  // Whether the table holds exactly `want` (checked quietly).
  bool Holds(const Model& want) {
    if (table_->TotalRows() != want.size()) return false;
    for (const auto& [id, p] : want) {
      auto row = table_->SearchByIndex("pk_id", EncodeKey(id));
      if (!row.ok() || row->size() != 3) return false;
      ByteString name = ToBytes(p.name);
      name.resize(32, 0);
      if (std::get<ByteString>((*row)[1].value) != name) return false;
      if (std::get<int16_t>((*row)[2].value) != p.age) return false;
    }
    return true;
  }

  // The table's content must be `want`: every row found with its values,
  // every id of `gone` absent, and the counter right.
  void ExpectTable(const Model& want, const std::set<uint64_t>& gone, const std::string& where) {
    ASSERT_EQ(want.size(), table_->TotalRows()) << where;
    for (const auto& [id, p] : want) {
      auto row = table_->SearchByIndex("pk_id", EncodeKey(id));
      ASSERT_TRUE(row.ok()) << where << ": id " << id << " missing";
      ASSERT_EQ(3u, row->size());
      EXPECT_EQ(id, std::get<uint64_t>((*row)[0].value)) << where;
      ByteString name = ToBytes(p.name);
      name.resize(32, 0);
      EXPECT_EQ(name, std::get<ByteString>((*row)[1].value)) << where << ": id " << id;
      EXPECT_EQ(p.age, std::get<int16_t>((*row)[2].value)) << where << ": id " << id;
    }
    for (uint64_t id : gone) {
      if (want.count(id) == 0) {
        EXPECT_FALSE(table_->SearchByIndex("pk_id", EncodeKey(id)).ok())
            << where << ": deleted id " << id << " found";
      }
    }
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  std::unique_ptr<harbor::DB> db_;
  harbor::Table* table_ = nullptr;
};

TEST_F(TableRandom, OperationsMatchAModelAcrossCommitsReopensAndCrashes) {
  const uint64_t seed = SeedFromEnv(20261215);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (set HARBOR_SEED to repeat)");
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };

  Open();
  Model model, committed, inFlight;
  std::set<uint64_t> gone;
  bool crashArmed = false;
  int crashes = 0, reopens = 0;

  auto anyId = [&] {
    auto it = model.begin();
    std::advance(it, static_cast<long>(pick(model.size())));
    return it->first;
  };
  auto reopen = [&](bool crashed, const std::string& where) {
    table_ = nullptr;
    db_.reset();  // a crashed process leaves nothing behind but the disk
    if (crashed) pick(2) == 0 ? disk_->PowerLoss() : disk_->RestartProcess();
    Open();
    // The reopened table is the last completed commit, or after a crash the
    // one that was under way.
    const Model& match = crashed && Holds(inFlight) ? inFlight : committed;
    ExpectTable(match, gone, where);
    const IntegrityReport report = db_->CheckIntegrity();
    ASSERT_TRUE(report.ok()) << where << ":\n" << report.ToString();
    model = committed = inFlight = match;
  };

  for (int op = 0; op < 6000; ++op) {
    const std::string where = "op " + std::to_string(op);
    const uint64_t kind = pick(100);
    const bool sure = !crashArmed;  // no crash can cut this operation short
    auto person = [&](const char* tag) {
      return Person{tag + std::to_string(pick(1u << 30)), static_cast<int16_t>(pick(30000))};
    };
    auto freshId = [&] {
      uint64_t id;
      do id = 1 + pick(1000000);
      while (model.count(id) != 0);
      return id;
    };
    if (kind < 30 || model.size() < 5) {
      // Keys arrive in random order.
      const uint64_t id = freshId();
      const Person p = person("p");
      if (table_->InsertRow(Row(id, p)).ok()) model[id] = p;
    } else if (kind < 33) {
      // A live key is refused and changes nothing.
      const Error err = table_->InsertRow(Row(anyId(), person("dup"))).error();
      if (sure) {
        ASSERT_EQ(ErrorCode::kKeyExists, err.code()) << where << ": " << err.message();
      }
    } else if (kind < 36) {
      // A deleted key is free again.
      auto it = std::find_if(gone.begin(), gone.end(), [&](uint64_t g) { return !model.count(g); });
      const uint64_t id = it != gone.end() ? *it : freshId();
      const Person p = person("again");
      const Error err = table_->InsertRow(Row(id, p)).error();
      if (err.ok()) model[id] = p;
      if (sure) {
        ASSERT_TRUE(err.ok()) << where << ": reinsert of " << id << ": " << err.message();
      }
    } else if (kind < 40) {
      // Key 0 takes a new id, written into the key field.
      const Person p = person("auto");
      Result<uint64_t> id = table_->InsertRow(Row(0, p));
      if (id.ok()) {
        ASSERT_EQ(0u, model.count(*id)) << where << ": auto id " << *id << " is live";
        model[*id] = p;
      }
    } else if (kind < 52) {
      const uint64_t id = anyId();
      const Person p = person("u");
      if (table_->UpdateRow("pk_id", EncodeKey(id), Row(id, p)).ok()) model[id] = p;
    } else if (kind < 56) {
      // A new key moves the row; another row's key is refused.
      const uint64_t id = anyId();
      const bool ontoLive = pick(3) == 0;
      const uint64_t to = ontoLive ? anyId() : freshId();
      const Person p = person("m");
      const Error err = table_->UpdateRow("pk_id", EncodeKey(id), Row(to, p));
      if (err.ok()) {
        model.erase(id);
        gone.insert(id);
        model[to] = p;
      }
      if (sure && ontoLive && to != id) {
        ASSERT_EQ(ErrorCode::kKeyExists, err.code()) << where << ": " << err.message();
      } else if (sure) {
        ASSERT_TRUE(err.ok()) << where << ": " << err.message();
      }
    } else if (kind < 60) {
      // Misses: a key no live row has.
      const uint64_t id = freshId();
      const Error upd = table_->UpdateRow("pk_id", EncodeKey(id), Row(id, person("x")));
      const Error del = table_->DeleteRow("pk_id", EncodeKey(id));
      if (sure) {
        ASSERT_EQ(ErrFieldNotFound, upd) << where << ": update of missing " << id;
        ASSERT_EQ(ErrNotFound, del) << where << ": delete of missing " << id;
      }
    } else if (kind < 80) {
      const uint64_t id = anyId();
      if (table_->DeleteRow("pk_id", EncodeKey(id)).ok()) {
        model.erase(id);
        gone.insert(id);
      }
    } else if (kind < 95) {
      const uint64_t id = pick(2) == 0 ? anyId() : 1 + pick(1000000);
      auto row = table_->SearchByIndex("pk_id", EncodeKey(id));
      if (!disk_->crashed()) {
        ASSERT_EQ(model.count(id) != 0, row.ok()) << where << ": lookup of " << id;
      }
    } else if (kind < 98) {
      inFlight = model;
      if (db_->Commit().ok()) committed = model;
    } else if (kind < 99) {
      inFlight = model;
      const Error closed = db_->Close();
      const bool crashed = disk_->crashed();
      if (!crashed) {
        ASSERT_TRUE(closed.ok()) << where << ": " << closed.message();
        committed = model;
      }
      reopen(crashed, where + " reopen");
      crashArmed = crashArmed && !crashed;
      crashes += crashed ? 1 : 0;
      ++reopens;
    } else if (!crashArmed) {
      disk_->CrashAtMutation(pick(80), pick(2) == 0 ? 0 : 3000);
      crashArmed = true;
    }
    if (crashArmed && disk_->crashed()) {
      reopen(true, where + " after crash");
      crashArmed = false;
      ++crashes;
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(crashes, 5);
  EXPECT_GT(reopens, 5);
}

}  // namespace
}  // namespace harbor::core
