// Compaction: after deletes, a new file with the same tables, indexes and
// rows (row ids included), in fewer pages than the old one and than a fresh
// load of the same rows, with nothing free.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/db/db.h"
#include "core/db/sample_tables.h"
#include "harbor/db.h"
#include "support/temp_dir.h"

namespace harbor::core::testing {
namespace {

const std::vector<FieldInfo> kTagFields = {
    {FieldType_8byte, "ID"}, {FieldType_16byte, "Tag"}, {FieldType_4byte, "Weight"}};

// Beside the sample tables, one with a unique secondary index and a compose
// chain, so every index kind and the unique mark go through the copy.
void FillTags(harbor::DB& db, uint64_t rows) {
  auto t = db.CreateTable("Tags", kTagFields);
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
  ASSERT_TRUE((*t)->CreateIndex("by_tag", kIndexSecondary, {1}, {.unique = true}).ok());
  ASSERT_TRUE((*t)->CreateIndex("by_weight", kIndexCompose, {2}).ok());
  for (uint64_t id = 1; id <= rows; ++id) {
    ASSERT_TRUE((*t)->InsertRow({{"ID", id},
                                 {"Tag", ToBytes("t" + std::to_string(id * 7919 % 100003))},
                                 {"Weight", static_cast<int32_t>(id % 13)}})
                    .ok());
  }
}

// Every index's key order as the row ids it returns, per table and index.
std::map<std::string, std::vector<uint64_t>> IndexOrders(harbor::DB& db) {
  std::map<std::string, std::vector<uint64_t>> out;
  auto tables = db.Tables();
  EXPECT_TRUE(tables.ok());
  if (!tables.ok()) return out;
  for (const TableDescription& t : *tables) {
    for (const IndexDescription& index : t.indexes) {
      auto& ids = out[t.name + "." + index.name];
      const Error err = db.FindTable(t.name)->Scan({.index = index.name}, [&](const Row& row) {
        ids.push_back(row.rowID);
        return true;
      });
      EXPECT_TRUE(err.ok()) << t.name << "." << index.name << ": " << err.message();
    }
  }
  return out;
}

std::string Describe(const std::vector<TableDescription>& tables) {
  std::string out;
  for (const TableDescription& t : tables) {
    out += t.name + " rows=" + std::to_string(t.rows) + " fields:";
    for (const FieldInfo& f : t.fields) {
      out += " " + f.FieldName + "/" + std::to_string(f.FieldType);
    }
    out += " indexes:";
    for (const IndexDescription& i : t.indexes) {
      out += " " + i.name + "/" + std::to_string(i.kind) + (i.unique ? "/unique" : "") + "/on";
      for (uint8_t f : i.fields) out += std::to_string(f);
    }
    out += "\n";
  }
  return out;
}

uint32_t PagesOf(const std::string& path) {
  OpenOptions o;
  o.readOnly = true;
  auto db = DB::Open(path, o);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? (*db)->header().NextFreePage - 1 : 0;
}

TEST(Compact, AfterDeletesTheNewFileHoldsTheSameTablesIndexesAndRowsInFewerPages) {
  TempDir dir;
  const std::string live = dir.File("live.db");
  auto opened = harbor::DB::Open(live, {.autoCommitDelay = std::chrono::nanoseconds(0)});
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  harbor::DB& db = **opened;
  FillSampleTables(db, 12000, 8000);
  FillTags(db, 3000);
  ASSERT_TRUE(db.Commit().ok());
  harbor::Table* items = db.FindTable("Items");
  harbor::Table* events = db.FindTable("Events");
  harbor::Table* tags = db.FindTable("Tags");
  for (uint64_t id = 1; id <= 12000; ++id) {
    if (id % 3 != 0) {
      ASSERT_TRUE(items->DeleteRow("pk", EncodeKey(id)).ok());
    }
  }
  // A time index's table: its row ids must survive, gaps and all.
  for (uint64_t n = 2; n <= 8000; n += 2) {
    ASSERT_TRUE(events->DeleteRow("by_code", EncodeKey(n * 7919 % 100003)).ok()) << n;
  }
  for (uint64_t id = 4; id <= 3000; id += 4) {
    ASSERT_TRUE(tags->DeleteRow("pk", EncodeKey(id)).ok());
  }
  ASSERT_TRUE(db.Commit().ok());
  const AllRowsMap rows = AllRows(db);
  const std::string tables = Describe(*db.Tables());
  const auto orders = IndexOrders(db);
  // Not committed: not in the new file.
  ASSERT_TRUE(items->DeleteRow("pk", EncodeKey(6)).ok());

  const std::string packed = dir.File("packed.db");
  CompactStats stats;
  ASSERT_TRUE(db.CompactTo(packed, &stats).ok());
  EXPECT_EQ(db.CompactTo(packed).code(), ErrorCode::kFileExists);

  auto copy = harbor::DB::Open(packed, {.readOnly = true});
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  EXPECT_EQ(AllRows(**copy), rows);
  EXPECT_EQ(Describe(*(*copy)->Tables()), tables);
  EXPECT_EQ(IndexOrders(**copy), orders);
  const IntegrityReport check = (*copy)->CheckIntegrity();
  EXPECT_TRUE(check.ok()) << (check.problems.empty() ? "" : check.problems.front());

  const HeaderPage h = EngineOf(**copy).header();
  EXPECT_EQ(h.FreePageCount, 0u);
  EXPECT_EQ(stats.pagesAfter, h.NextFreePage - 1);
  EXPECT_EQ(stats.bytesAfter, std::filesystem::file_size(packed));
  EXPECT_LT(stats.pagesAfter, stats.pagesBefore);
  EXPECT_LT(stats.bytesAfter, stats.bytesBefore);

  // The same rows loaded into a fresh file as a program would (indexes
  // first, rows in row-id order) leave the secondary trees' pages partly
  // empty; the compacted file fills them.
  const std::string fresh = dir.File("fresh.db");
  {
    auto f = harbor::DB::Open(fresh, {.autoCommitDelay = std::chrono::nanoseconds(0)});
    ASSERT_TRUE(f.ok());
    FillSampleTables(**f, 0, 0);
    FillTags(**f, 0);
    for (const auto& [name, rows] : AllRows(**copy)) {
      harbor::Table* to = (*f)->FindTable(name);
      ASSERT_TRUE((*copy)
                      ->FindTable(name)
                      ->Scan({},
                             [&](const Row& row) {
                               EXPECT_TRUE(to->InsertRow(row.fields).ok());
                               return true;
                             })
                      .ok());
      EXPECT_EQ(to->TotalRows(), rows.size());
    }
    ASSERT_TRUE((*f)->Close().ok());
  }
  EXPECT_LT(stats.pagesAfter, PagesOf(fresh));
}

}  // namespace
}  // namespace harbor::core::testing
