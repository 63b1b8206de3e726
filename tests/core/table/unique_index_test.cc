// Unique secondary indexes through the public interface, on a simulated disk:
// every write that would give a second row a key is refused with nothing
// changed, in and outside transactions; creating one over rows that repeat a
// key leaves nothing behind; the mark survives a reopen, and a file whose
// record lacks it keeps an ordinary index.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "core/db/database.h"
#include "core/db/db.h"
#include "core/util/errors.h"
#include "support/result_testing.h"
#include "support/users_table.h"

namespace harbor::core {
namespace {

using testing::SimDisk;
using testing::User;
using testing::Valued;

using Rows = testing::UserRows;
using testing::NameKey;

const IndexDescription* FindIndex(const std::vector<TableDescription>& tables,
                                  const std::string& name) {
  for (const TableDescription& t : tables) {
    for (const IndexDescription& ix : t.indexes) {
      if (ix.name == name) return &ix;
    }
  }
  return nullptr;
}

class UniqueIndex : public testing::UsersTableTest {
 protected:
  void SetUp() override { Open(Indexes); }
  void Reset(const std::function<void(harbor::Table&)>& indexes = Indexes) {
    disk_ = SimDisk::Create();
    Open(indexes);
  }
  // A primary index, a unique index on Name and an ordinary one on Age.
  static void Indexes(harbor::Table& t) {
    ASSERT_TRUE(t.CreateIndex("pk_id", kIndexPrimary, {0}).ok());
    const Error unique = t.CreateIndex("by_name", kIndexSecondary, {1}, {.unique = true});
    ASSERT_TRUE(unique.ok()) << unique.message();
    ASSERT_TRUE(t.CreateIndex("by_age", kIndexSecondary, {2}).ok());
  }
  void Insert(const Rows& rows) {
    for (const auto& [id, row] : rows) {
      auto got = table_->InsertRow(User(id, row.first, row.second));
      ASSERT_TRUE(got.ok()) << got.error().message();
    }
  }
  Rows ReadRows() { return testing::ScanUsers(*table_); }
  // The table holds exactly `want`, each row found by its name through the
  // unique index, and the file is sound.
  void ExpectRows(const Rows& want) {
    EXPECT_EQ(want, ReadRows());
    EXPECT_EQ(want.size(), table_->TotalRows());
    for (const auto& [id, row] : want) {
      auto found = table_->SearchByIndex("by_name", NameKey(row.first));
      ASSERT_TRUE(found.ok()) << row.first << ": " << found.error().message();
      EXPECT_EQ(id, std::get<uint64_t>((*found)[0].value)) << row.first;
    }
    ExpectSound();
  }
  void ExpectSound() {
    const IntegrityReport report = db_->CheckIntegrity();
    EXPECT_TRUE(report.ok()) << (report.problems.empty() ? "" : report.problems[0]);
  }
  // Pages changed and not committed, and the page allocator's mark: a
  // refused write moves neither.
  std::pair<int64_t, uint32_t> Footprint() {
    DB& engine = EngineOf(*db_);
    return {engine.file().pool()->DirtyCount(), engine.header().NextFreePage};
  }
  core::Table& Engine() { return *EngineOf(*db_).FindTable("Users"); }
};

const Rows kAdaBob = {{1, {"ada", 30}}, {2, {"bob", 40}}};

// Rows 1 "ada" and 2 "bob", then one write. One that would give a second row
// a name is refused with kKeyExists naming the index, and touches no page;
// inside a transaction, which goes on to a write that works and commits.
TEST_F(UniqueIndex, AWriteGivingASecondRowAKeyIsRefusedWithNothingChanged) {
  using Write = std::function<Error(harbor::Table&)>;
  const auto insert = [](uint64_t id, const char* name, int16_t age) -> Write {
    return [=](harbor::Table& t) { return t.InsertRow(User(id, name, age)).error(); };
  };
  const auto update = [](const char* index, ByteString key, uint64_t id, const char* name,
                         int16_t age) -> Write {
    return [=](harbor::Table& t) { return t.UpdateRow(index, key, User(id, name, age)); };
  };
  struct Case {
    const char* what;
    Write write;
    std::optional<Rows> after;  // none: refused
  } cases[] = {
      {"insert a free name", insert(3, "cy", 30),
       Rows{{1, {"ada", 30}}, {2, {"bob", 40}}, {3, {"cy", 30}}}},
      {"insert a taken name", insert(3, "ada", 50), std::nullopt},
      {"insert a taken name, the id left to the table", insert(0, "bob", 1), std::nullopt},
      {"update keeping the row's own name", update("pk_id", EncodeKey(1), 1, "ada", 31),
       Rows{{1, {"ada", 31}}, {2, {"bob", 40}}}},
      {"update through the unique index keeping the name",
       update("by_name", NameKey("bob"), 0, "bob", 41), Rows{{1, {"ada", 30}}, {2, {"bob", 41}}}},
      {"update to a free name", update("by_age", ByteString{0, 30}, 0, "ann", 30),
       Rows{{1, {"ann", 30}}, {2, {"bob", 40}}}},
      {"update onto another row's name", update("pk_id", EncodeKey(1), 1, "bob", 30), std::nullopt},
      {"update through the unique index onto another row's name",
       update("by_name", NameKey("bob"), 0, "ada", 40), std::nullopt},
      {"move the row to a new id with its own name", update("pk_id", EncodeKey(1), 7, "ada", 30),
       Rows{{2, {"bob", 40}}, {7, {"ada", 30}}}},
      {"move the row to a new id and another row's name",
       update("pk_id", EncodeKey(1), 7, "bob", 30), std::nullopt},
      {"delete a row, then insert its name again",
       [](harbor::Table& t) {
         if (Error err = t.DeleteRow("pk_id", EncodeKey(1)); !err.ok()) return err;
         return t.InsertRow(User(3, "ada", 9)).error();
       },
       Rows{{2, {"bob", 40}}, {3, {"ada", 9}}}},
  };
  for (const bool inTxn : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (inTxn ? ", in a transaction" : ""));
      Reset();
      Insert(kAdaBob);
      ASSERT_TRUE(db_->Commit().ok());
      std::unique_ptr<harbor::Transaction> txn;
      if (inTxn) txn = Valued(db_->BeginTransaction());
      const auto before = Footprint();
      const Error err = c.write(*table_);
      Rows want = c.after.value_or(kAdaBob);
      if (c.after) {
        ASSERT_TRUE(err.ok()) << err.message();
      } else {
        EXPECT_EQ(ErrorCode::kKeyExists, err.code()) << err.message();
        EXPECT_NE(std::string::npos, err.message().find("by_name")) << err.message();
        EXPECT_EQ(before, Footprint()) << "a refused write changed or took pages";
      }
      if (txn) {
        auto more = table_->InsertRow(User(9, "zed", 1));
        ASSERT_TRUE(more.ok()) << more.error().message();
        want[9] = {"zed", 1};
        ASSERT_TRUE(txn->Commit().ok());
      }
      ExpectRows(want);
      Open(Indexes);
      ExpectRows(want);
    }
  }
}

// Creating a unique index over rows that repeat a key is refused, naming the
// index, the key and both rows, and leaves nothing: no index in the catalog,
// no page the fill took (the check finds none leaked), the name free.
TEST_F(UniqueIndex, CreatingOneOverRepeatedKeysIsRefusedAndLeavesNothing) {
  constexpr uint64_t kRows = 2000;  // the fill spans several tree pages
  for (const bool inTxn : {false, true}) {
    SCOPED_TRACE(inTxn ? "in a transaction" : "outside");
    Reset(nullptr);
    for (uint64_t id = 1; id <= kRows; ++id) {
      // The last row repeats row 7's name.
      const std::string name = "u" + std::to_string(id == kRows ? 7 : id);
      ASSERT_TRUE(table_->InsertRow(User(id, name, static_cast<int16_t>(id % 50))).ok());
    }
    ASSERT_TRUE(db_->Commit().ok());
    std::unique_ptr<harbor::Transaction> txn;
    if (inTxn) txn = Valued(db_->BeginTransaction());

    const Error err = table_->CreateIndex("by_name", kIndexSecondary, {1}, {.unique = true});
    EXPECT_EQ(ErrorCode::kKeyExists, err.code()) << err.message();
    for (const char* part : {"\"by_name\"", "\"u7\"", "7 and 2000"}) {
      EXPECT_NE(std::string::npos, err.message().find(part)) << err.message();
    }
    EXPECT_EQ(nullptr, FindIndex(Valued(db_->Tables()), "by_name"));
    ExpectSound();
    // Other rows of the table are unique by ID; the refused name is free.
    ASSERT_TRUE(table_->CreateIndex("by_id", kIndexSecondary, {0}, {.unique = true}).ok());
    ASSERT_TRUE(table_->CreateIndex("by_name", kIndexSecondary, {1}).ok());
    if (txn) {
      ASSERT_TRUE(txn->Commit().ok());
    }
    ASSERT_TRUE(db_->Commit().ok());
    const IntegrityReport report = db_->CheckIntegrity();
    EXPECT_TRUE(report.ok()) << (report.problems.empty() ? "" : report.problems[0]);
    EXPECT_GE(report.freePages, 3u) << "the refused fill's pages are free for reuse";

    Open(nullptr);
    const auto tables = Valued(db_->Tables());
    ASSERT_NE(nullptr, FindIndex(tables, "by_name"));
    EXPECT_FALSE(FindIndex(tables, "by_name")->unique);
    ASSERT_NE(nullptr, FindIndex(tables, "by_id"));
    EXPECT_TRUE(FindIndex(tables, "by_id")->unique);
    EXPECT_EQ(kRows, table_->TotalRows());
    ExpectSound();
  }
}

// The mark is bit 0 of the record's Flag byte: it survives a reopen, and an
// index whose record lacks it, as in a file from before unique indexes, is
// an ordinary one that takes a repeated key.
TEST_F(UniqueIndex, TheMarkIsKeptInTheFileAndAFileWithoutItTakesRepeats) {
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked" : "without the mark");
    Reset();
    Insert({{1, {"ada", 30}}});
    if (!marked) {
      IndexMeta* m = Engine().indexMeta->findIndexMetaByName("by_name");
      ASSERT_NE(nullptr, m);
      m->Flag = 0;
      ASSERT_TRUE(Engine().indexMeta->saveMeta(*m).ok());
    }
    ASSERT_TRUE(db_->Close().ok());
    Open(Indexes);

    const IndexMeta* m = Engine().indexMeta->findIndexMetaByName("by_name");
    ASSERT_NE(nullptr, m);
    Bytes page = NewPageBuffer();
    ASSERT_TRUE(EngineOf(*db_).handle().ReadPage(m->metaPageID, page).ok());
    EXPECT_EQ(marked ? 0x01 : 0x00, page[m->metaOffset + 56]);
    const auto tables = Valued(db_->Tables());
    EXPECT_EQ(marked, FindIndex(tables, "by_name")->unique);
    EXPECT_FALSE(FindIndex(tables, "by_age")->unique);

    const Error second = table_->InsertRow(User(2, "ada", 5)).error();
    if (marked) {
      EXPECT_EQ(ErrorCode::kKeyExists, second.code()) << second.message();
      ExpectRows({{1, {"ada", 30}}});
    } else {
      EXPECT_TRUE(second.ok()) << second.message();
      EXPECT_EQ(2u, table_->TotalRows());
      ExpectSound();
    }
  }
}

// Only a secondary B-tree lists a key's rows in one lookup; asking it of any
// other kind is refused naming the index, and no index is made.
TEST_F(UniqueIndex, OnlyASecondaryBTreeCanBeUnique) {
  struct Case {
    uint8_t kind;
    uint8_t field;
    bool accepted;
  } cases[] = {
      {kIndexSecondary, 1, true}, {IndexTypeBTree, 2, true}, {kIndexCompose, 1, false},
      {kIndexTime, 0, false},     {kIndexPrimary, 0, false},
  };
  // No row store yet, so a row-storing kind is refused for being asked
  // unique alone.
  Reset([](harbor::Table&) {});
  for (const Case& c : cases) {
    const std::string name = "ix" + std::to_string(c.kind);
    SCOPED_TRACE(name);
    const Error err = table_->CreateIndex(name, c.kind, {c.field}, {.unique = true});
    const std::vector<TableDescription> tables = Valued(db_->Tables());
    const IndexDescription* made = FindIndex(tables, name);
    if (c.accepted) {
      EXPECT_TRUE(err.ok()) << err.message();
      ASSERT_NE(nullptr, made);
      EXPECT_TRUE(made->unique);
    } else {
      EXPECT_EQ(ErrorCode::kInvalidArgument, err.code()) << err.message();
      EXPECT_NE(std::string::npos, err.message().find(name)) << err.message();
      EXPECT_EQ(nullptr, made);
    }
  }
}

// Where the rows live in a time index, a key is checked against the rows
// found through it the same way.
TEST_F(UniqueIndex, ATableStoredInATimeIndexRefusesARepeatedKeyToo) {
  Reset([](harbor::Table& t) {
    ASSERT_TRUE(t.CreateIndex("by_time", kIndexTime, {0}).ok());
    ASSERT_TRUE(t.CreateIndex("by_name", kIndexSecondary, {1}, {.unique = true}).ok());
  });
  ASSERT_TRUE(table_->InsertRow(User(100, "ada", 1)).ok());
  ASSERT_TRUE(table_->InsertRow(User(200, "bob", 2)).ok());
  EXPECT_EQ(ErrorCode::kKeyExists, table_->InsertRow(User(300, "ada", 3)).error().code());
  EXPECT_EQ(ErrorCode::kKeyExists,
            table_->UpdateRow("by_name", NameKey("bob"), User(200, "ada", 2)).code());
  EXPECT_TRUE(table_->UpdateRow("by_name", NameKey("bob"), User(200, "bob", 5)).ok());
  ASSERT_TRUE(table_->DeleteRow("by_name", NameKey("ada")).ok());
  EXPECT_TRUE(table_->InsertRow(User(300, "ada", 3)).ok());
  EXPECT_EQ(2u, table_->TotalRows());
  ExpectSound();
}

// Rows that repeat a key of an index marked unique are damage.
TEST_F(UniqueIndex, TheIntegrityCheckReportsRowsRepeatingAUniqueKey) {
  Insert({{1, {"ada", 30}}, {2, {"bob", 30}}});
  ExpectSound();
  IndexMeta* m = Engine().indexMeta->findIndexMetaByName("by_age");
  ASSERT_NE(nullptr, m);
  m->Flag |= IndexFlagUnique;
  ASSERT_TRUE(Engine().indexMeta->saveMeta(*m).ok());
  const IntegrityReport report = db_->CheckIntegrity();
  ASSERT_EQ(1u, report.problems.size());
  EXPECT_NE(std::string::npos, report.problems[0].find("by_age")) << report.problems[0];
  EXPECT_NE(std::string::npos, report.problems[0].find("rows 1 and 2 share a key"))
      << report.problems[0];
}

}  // namespace
}  // namespace harbor::core
