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
#include <map>
#include <set>

#include "core/db/database.h"
#include "core/table/random_model_testing.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

struct Person {
  std::string name;
  int16_t age;
  bool operator==(const Person&) const = default;
};
using Model = std::map<uint64_t, Person>;

std::vector<FieldValue> Row(uint64_t id, const Person& p) {
  return {{"ID", id}, {"Name", ToBytes(p.name)}, {"Age", p.age}};
}

class TableRandom : public testing::RandomModelTest<Model> {
 protected:
  void OpenTables() override {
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
  void ForgetTables() override { table_ = nullptr; }

  bool Holds(const Model& want) override {
    if (table_->TotalRows() != want.size()) return false;
    for (const auto& [id, p] : want) {
      auto row = table_->SearchByIndex("pk_id", EncodeKey(id));
      if (!row.ok() || row->size() != 3) return false;
      if (std::get<ByteString>((*row)[1].value) != ToBytes(p.name)) return false;
      if (std::get<int16_t>((*row)[2].value) != p.age) return false;
    }
    return true;
  }

  // Every row found with its values, every deleted id absent, and the
  // counter right.
  void ExpectHolds(const Model& want, const std::string& where) override {
    ASSERT_EQ(want.size(), table_->TotalRows()) << where;
    for (const auto& [id, p] : want) {
      auto row = table_->SearchByIndex("pk_id", EncodeKey(id));
      ASSERT_TRUE(row.ok()) << where << ": id " << id << " missing";
      ASSERT_EQ(3u, row->size());
      EXPECT_EQ(id, std::get<uint64_t>((*row)[0].value)) << where;
      EXPECT_EQ(ToBytes(p.name), std::get<ByteString>((*row)[1].value)) << where << ": id " << id;
      EXPECT_EQ(p.age, std::get<int16_t>((*row)[2].value)) << where << ": id " << id;
    }
    for (uint64_t id : gone_) {
      if (want.count(id) == 0) {
        EXPECT_FALSE(table_->SearchByIndex("pk_id", EncodeKey(id)).ok())
            << where << ": deleted id " << id << " found";
      }
    }
  }

  harbor::Table* table_ = nullptr;
  std::set<uint64_t> gone_;  // ids deleted or moved away at some time
};

TEST_F(TableRandom, OperationsMatchAModelAcrossCommitsReopensAndCrashes) {
  Seed(20261215);
  Open();

  auto anyId = [&] {
    auto it = model_.begin();
    std::advance(it, static_cast<long>(Pick(model_.size())));
    return it->first;
  };

  for (int op = 0; op < 6000; ++op) {
    const std::string where = "op " + std::to_string(op);
    const uint64_t kind = Pick(100);
    const bool sure = !crashArmed_;  // no crash can cut this operation short
    auto person = [&](const char* tag) {
      return Person{tag + std::to_string(Pick(1u << 30)), static_cast<int16_t>(Pick(30000))};
    };
    auto freshId = [&] {
      uint64_t id;
      do id = 1 + Pick(1000000);
      while (model_.count(id) != 0);
      return id;
    };
    if (kind < 30 || model_.size() < 5) {
      // Keys arrive in random order.
      const uint64_t id = freshId();
      const Person p = person("p");
      if (table_->InsertRow(Row(id, p)).ok()) model_[id] = p;
    } else if (kind < 33) {
      // A live key is refused and changes nothing.
      const Error err = table_->InsertRow(Row(anyId(), person("dup"))).error();
      if (sure) {
        ASSERT_EQ(ErrorCode::kKeyExists, err.code()) << where << ": " << err.message();
      }
    } else if (kind < 36) {
      // A deleted key is free again.
      auto it =
          std::find_if(gone_.begin(), gone_.end(), [&](uint64_t g) { return !model_.count(g); });
      const uint64_t id = it != gone_.end() ? *it : freshId();
      const Person p = person("again");
      const Error err = table_->InsertRow(Row(id, p)).error();
      if (err.ok()) model_[id] = p;
      if (sure) {
        ASSERT_TRUE(err.ok()) << where << ": reinsert of " << id << ": " << err.message();
      }
    } else if (kind < 40) {
      // Key 0 takes a new id, written into the key field.
      const Person p = person("auto");
      Result<uint64_t> id = table_->InsertRow(Row(0, p));
      if (id.ok()) {
        ASSERT_EQ(0u, model_.count(*id)) << where << ": auto id " << *id << " is live";
        model_[*id] = p;
      }
    } else if (kind < 52) {
      const uint64_t id = anyId();
      const Person p = person("u");
      if (table_->UpdateRow("pk_id", EncodeKey(id), Row(id, p)).ok()) model_[id] = p;
    } else if (kind < 56) {
      // A new key moves the row; another row's key is refused.
      const uint64_t id = anyId();
      const bool ontoLive = Pick(3) == 0;
      const uint64_t to = ontoLive ? anyId() : freshId();
      const Person p = person("m");
      const Error err = table_->UpdateRow("pk_id", EncodeKey(id), Row(to, p));
      if (err.ok()) {
        model_.erase(id);
        gone_.insert(id);
        model_[to] = p;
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
        ASSERT_EQ(ErrNotFound, upd) << where << ": update of missing " << id;
        ASSERT_EQ(ErrNotFound, del) << where << ": delete of missing " << id;
      }
    } else if (kind < 80) {
      const uint64_t id = anyId();
      if (table_->DeleteRow("pk_id", EncodeKey(id)).ok()) {
        model_.erase(id);
        gone_.insert(id);
      }
    } else if (kind < 95) {
      const uint64_t id = Pick(2) == 0 ? anyId() : 1 + Pick(1000000);
      auto row = table_->SearchByIndex("pk_id", EncodeKey(id));
      if (!disk_->crashed()) {
        ASSERT_EQ(model_.count(id) != 0, row.ok()) << where << ": lookup of " << id;
      }
    } else if (kind < 98) {
      Commit();
    } else if (kind < 99) {
      CloseAndReopen(where + " reopen");
    } else {
      ArmCrash();
    }
    ReopenIfCrashed(where);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(crashes_, 5);
  EXPECT_GT(reopens_, 5);
}

}  // namespace
}  // namespace harbor::core
