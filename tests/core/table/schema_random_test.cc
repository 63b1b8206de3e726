// Schema changes mixed with row operations, against a model: tables are
// dropped and made again, fields added and dropped, indexes created and
// dropped, rows inserted, updated and deleted, inside and outside
// transactions that commit or roll back. After every step that ends a unit
// of work the tables must read exactly as the model says, through the row
// store and through every secondary index, and the file must pass the check.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/db/database.h"
#include "support/db_fixture.h"
#include "support/seed.h"
#include "tests/core/db/schema_testing.h"

namespace harbor::core {
namespace {

using testing::RowText;

struct TableModel {
  // Dropping a field and adding others shifts these positions, so an index is tied to its field by
  // name and not by number.
  std::vector<std::string> fields;             // live fields after ID, in row order
  std::map<std::string, std::string> indexes;  // secondary index -> its field
  // Keyed by ID, so walking the map gives ascending IDs, the order a default scan has to return.
  // Each inner map must hold a value for every name in `fields`, or at() throws in ExpectedRows
  // and Check.
  std::map<uint64_t, std::map<std::string, int32_t>> rows;
};
using Model = std::map<std::string, TableModel>;

std::string ExpectedRows(const TableModel& t) {
  std::string out;
  for (const auto& [id, values] : t.rows) {
    std::vector<FieldValue> row{{"ID", id}};
    for (const std::string& f : t.fields) row.push_back({f, values.at(f)});
    out += RowText(row) + "\n";
  }
  return out;
}

class SchemaRandomTest : public testing::SimDbTest {
 protected:
  // An ASSERT that fails here returns from Check only. The step loop has to look at
  // HasFatalFailure to stop as well.
  void Check(const std::string& where) {
    for (const char* name : {"T0", "T1"}) {
      harbor::Table* t = db_->FindTable(name);
      const auto m = model_.find(name);
      // Compares both ways: a table in the model must exist, and one the model dropped must not be
      // found.
      ASSERT_EQ(m != model_.end(), t != nullptr) << where << " table " << name;
      if (t == nullptr) continue;
      std::string rows;
      ASSERT_TRUE(t->Scan(ScanOptions{}, [&](const Row& r) {
                     rows += RowText(r.fields) + "\n";
                     return true;
                   }).ok());
      ASSERT_EQ(ExpectedRows(m->second), rows) << where << " table " << name;
      ASSERT_EQ(m->second.rows.size(), t->TotalRows()) << where;
      for (const auto& entry : m->second.indexes) {
        // Named copies: a lambda cannot capture a structured binding in C++20.
        const auto& index = entry.first;
        const auto& field = entry.second;
        // In key order, each row once, with the key its field holds.
        std::multimap<int32_t, uint64_t> want;
        // Rows are added by ascending ID and a multimap keeps equal keys in the order they were
        // added. If rows 3 and 7 both hold 4, the scan has to yield 3 before 7 or the comparison
        // below fails.
        for (const auto& [id, values] : m->second.rows) want.emplace(values.at(field), id);
        std::multimap<int32_t, uint64_t> got;
        ASSERT_TRUE(t->Scan(ScanOptions{.index = index},
                            [&](const Row& r) {
                              for (const FieldValue& f : r.fields) {
                                if (f.FieldName == field)
                                  got.emplace(std::get<int32_t>(f.value), r.rowID);
                              }
                              return true;
                            })
                        .ok())
            << where << " index " << index;
        ASSERT_EQ(want, got) << where << " index " << index;
      }
    }
  }

  Model model_;
};

TEST_F(SchemaRandomTest, SchemaChangesAndRowsMatchAModelAcrossCommitsAndRollbacks) {
  const uint64_t seed = testing::SeedFromEnv(29);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // `n` must not be 0, so callers test for an empty container first. All draws share one
  // generator, so one more draw anywhere changes every step after it.
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  OpenDb();
  std::unique_ptr<harbor::Transaction> txn;
  std::map<std::string, int> done;  // how often each kind of step ran
  Model atBegin;
  // Fields and indexes share this counter and it is not wound back by a rollback, so a name is
  // never used twice. `nextID` works the same way: a rolled-back insert leaves a gap.
  int names = 0;
  uint64_t nextID = 1;
  for (int step = 0; step < 400; ++step) {
    const std::string where = "step " + std::to_string(step);
    const std::string name = pick(2) == 0 ? "T0" : "T1";
    // Looked up anew at each step, since an earlier one may have dropped the table, rolled back or
    // reopened the database.
    harbor::Table* t = db_->FindTable(name);
    // A branch whose condition fails hands the number on to the next one that accepts it. With op
    // 40 and no rows, update and delete are passed over and a field is added, if there are fewer
    // than six.
    const size_t op = pick(100);
    if (t == nullptr) {
      // Made again under the same name, with a fresh schema.
      auto made = db_->CreateTable(name, {{FieldType_8byte, "ID"}, {FieldType_4byte, "A"}});
      ASSERT_TRUE(made.ok()) << where << made.error().message();
      ASSERT_TRUE((*made)->CreateIndex("pk", kIndexPrimary, {0}).ok());
      model_[name] = TableModel{{"A"}, {}, {}};
      continue;
    }
    TableModel& m = model_[name];
    // Makes the row for the table and the model's copy from the same draws. Values run from 0 to
    // 8, so rows often share a key in a secondary index.
    const auto values = [&](uint64_t id) {
      std::vector<FieldValue> row{{"ID", id}};
      std::map<std::string, int32_t> kept;
      for (const std::string& f : m.fields) {
        const auto v = static_cast<int32_t>(pick(9));
        row.push_back({f, v});
        kept[f] = v;
      }
      return std::pair{row, kept};
    };
    if (op < 30) {
      const uint64_t id = nextID++;
      auto [row, kept] = values(id);
      ASSERT_TRUE(t->InsertRow(row).ok()) << where;
      m.rows[id] = kept;
      ++done["insert"];
    } else if (op < 45 && !m.rows.empty()) {
      const uint64_t id = std::next(m.rows.begin(), long(pick(m.rows.size())))->first;
      auto [row, kept] = values(id);
      ASSERT_TRUE(t->UpdateRow("pk", EncodeKey(id), row).ok()) << where;
      m.rows[id] = kept;
      ++done["update"];
    } else if (op < 55 && !m.rows.empty()) {
      const uint64_t id = std::next(m.rows.begin(), long(pick(m.rows.size())))->first;
      ASSERT_TRUE(t->DeleteRow("pk", EncodeKey(id)).ok()) << where;
      m.rows.erase(id);
    } else if (op < 63 && m.fields.size() < 6) {
      const std::string f = "f" + std::to_string(names++);
      ASSERT_TRUE(t->AddField({FieldType_4byte, f}).ok()) << where;
      m.fields.push_back(f);
      ++done["add field"];
      // Rows that were there before the field must read 0 for it.
      for (auto& [id, row] : m.rows) row[f] = 0;
    } else if (op < 71 && !m.fields.empty()) {
      const std::string f = m.fields[pick(m.fields.size())];
      bool indexed = false;
      for (const auto& [index, field] : m.indexes) indexed |= field == f;
      const Error err = t->DropField(f);
      // The refusal must leave the field in place. The model is not changed here, so the next
      // Check would show a field that went missing.
      if (indexed) {
        ASSERT_EQ(ErrorCode::kInvalidArgument, err.code()) << where << " dropping " << f;
      } else {
        ASSERT_TRUE(err.ok()) << where << err.message();
        std::erase(m.fields, f);
        ++done["drop field"];
        for (auto& [id, row] : m.rows) row.erase(f);
      }
    } else if (op < 79 && !m.fields.empty()) {
      const size_t pos = pick(m.fields.size());
      const std::string index = "ix" + std::to_string(names++);
      // The field's position in the stored list counts dropped fields.
      auto tables = db_->Tables();
      ASSERT_TRUE(tables.ok());
      // With ID, A and f0 stored and A dropped, f0 is at 0 in the model but at 2 in the stored
      // list. Entries with a type of 0x80 or more are passed over.
      uint8_t stored = 0;
      for (const TableDescription& d : *tables) {
        if (d.name != name) continue;
        for (size_t i = 0; i < d.fields.size(); ++i) {
          if (d.fields[i].FieldName == m.fields[pos] && d.fields[i].FieldType < 0x80) {
            stored = static_cast<uint8_t>(i);
          }
        }
      }
      ASSERT_TRUE(
          t->CreateIndex(index, pick(2) == 0 ? kIndexSecondary : kIndexCompose, {stored}).ok())
          << where;
      m.indexes[index] = m.fields[pos];
      ++done["create index"];
    } else if (op < 85 && !m.indexes.empty()) {
      const std::string index = std::next(m.indexes.begin(), long(pick(m.indexes.size())))->first;
      ASSERT_TRUE(t->DropIndex(index).ok()) << where;
      m.indexes.erase(index);
      ++done["drop index"];
    } else if (op < 88) {
      // Op 79 to 84 also ends up here when the table has no index, so drops are more frequent than
      // the bound of 88 suggests.
      ASSERT_TRUE(db_->DropTable(name).ok()) << where;
      // `t` still points to the dropped table, and using it must give an error.
      EXPECT_EQ(ErrorCode::kTableNotFound, t->InsertRow({}).error().code());
      model_.erase(name);
      ++done["drop table"];
    } else if (op < 93 && !txn) {
      auto begun = db_->BeginTransaction();
      ASSERT_TRUE(begun.ok()) << where;
      txn = std::move(begun).value();
      // The copy includes changes made before the transaction and not yet committed, so a rollback
      // has to keep those.
      atBegin = model_;
    } else if (op < 97 && txn) {
      // With a transaction open, op 88 to 92 comes here too, as a second one is not begun.
      const bool commit = pick(2) == 0;
      ASSERT_TRUE((commit ? txn->Commit() : txn->Rollback()).ok()) << where;
      if (!commit) model_ = atBegin;
      ++done[commit ? "commit" : "rollback"];
      txn.reset();
      Check(where + (commit ? " after commit" : " after rollback"));
    } else if (!txn) {
      // Reached by op 93 to 99 with no transaction open. With one open, 97 to 99 do nothing.
      ASSERT_TRUE(db_->Commit().ok()) << where;
      if (pick(3) == 0) OpenDb();
      Check(where + " after commit");
      const IntegrityReport report = db_->CheckIntegrity();
      ASSERT_TRUE(report.ok()) << where << ":\n" << report.ToString();
    }
    // Going on after a failure would compare a model and a table that have already parted.
    if (::testing::Test::HasFatalFailure()) return;
  }
  if (txn) {
    ASSERT_TRUE(txn->Commit().ok());
  }
  Check("end");
  OpenDb();
  Check("end, reopened");
  const IntegrityReport report = db_->CheckIntegrity();
  EXPECT_TRUE(report.ok()) << report.ToString();
  // The mix reached every kind of step, each more than once.
  for (const char* kind : {"insert", "update", "add field", "drop field", "create index",
                           "drop index", "drop table", "commit", "rollback"}) {
    // A kind that never ran reads as 0 here and fails, so a change to the weights cannot quietly
    // empty the test.
    EXPECT_GT(done[kind], 1) << kind;
  }
}

}  // namespace
}  // namespace harbor::core
