// Schema changes through the public interface: dropping tables and indexes
// gives their pages back and frees their names, adding and dropping fields
// makes new schema versions that rows of older ones still read through, and
// a rollback undoes each of them, handles included.
#include <gtest/gtest.h>

#include "core/db/database.h"
#include "support/db_fixture.h"
#include "support/result_testing.h"
#include "tests/core/db/schema_testing.h"
#include "tests/core/index/btree/tree_testing.h"

namespace harbor::core {
namespace {

using testing::DescribeDb;
using testing::RowText;
using testing::Valued;

const std::vector<FieldInfo> kItems = {
    {FieldType_8byte, "ID"}, {FieldType_32byte, "Name"}, {FieldType_4byte, "Qty"}};

std::vector<FieldValue> Item(uint64_t id, const std::string& name, int32_t qty) {
  return {{"ID", id}, {"Name", ToBytes(name)}, {"Qty", qty}};
}

class SchemaChangeTest : public testing::SimDbTest {
 protected:
  static constexpr uint64_t kRows = 1500;

  void SetUp() override {
    OpenDb();
    // Two tables, so a drop that reached the wrong one shows; enough rows
    // that the indexes span several pages.
    for (const char* name : {"Items", "Other"}) {
      auto t = db_->CreateTable(name, kItems);
      ASSERT_TRUE(t.ok());
      ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
      ASSERT_TRUE((*t)->CreateIndex("by_qty", kIndexCompose, {2}).ok());
      ASSERT_TRUE((*t)->CreateIndex("by_name", kIndexSecondary, {1}).ok());
      for (uint64_t id = 1; id <= kRows; ++id) {
        ASSERT_TRUE((*t)->InsertRow(Item(id, "item" + std::to_string(id), int32_t(id % 7))).ok());
      }
    }
    items_ = db_->FindTable("Items");
    ASSERT_TRUE(db_->Commit().ok());
  }

  // Pages whose owner names `what` (a table, or "table T index I").
  size_t PagesOf(const std::string& what) {
    PageOwners owners;
    const IntegrityReport report = EngineOf(*db_).CheckIntegrity(&owners);
    EXPECT_TRUE(report.ok()) << report.ToString();
    size_t n = 0;
    for (const auto& [page, owner] : owners) n += owner.rfind(what, 0) == 0 ? 1 : 0;
    return n;
  }
  uint64_t FreePages() {
    const IntegrityReport report = db_->CheckIntegrity();
    EXPECT_TRUE(report.ok()) << report.ToString();
    return report.freePages;
  }
  void Reopen() {
    ASSERT_TRUE(db_->Close().ok());
    OpenDb();
    items_ = db_->FindTable("Items");
  }

  harbor::Table* items_ = nullptr;
  // Small nodes, so the indexes of a few hundred rows span many pages.
  testing::FillFactorScope smallNodes_{20};
};

TEST_F(SchemaChangeTest, DropTableGivesEveryPageBackAndFreesTheName) {
  const size_t owned = PagesOf("table Items");
  ASSERT_GT(owned, 15u);
  const uint64_t freeBefore = FreePages();
  const std::string other = DescribeDb(*db_).substr(DescribeDb(*db_).find("table Other"));
  const uint32_t end = EngineOf(*db_).header().NextFreePage;

  ASSERT_TRUE(db_->DropTable("Items").ok());
  EXPECT_EQ(nullptr, db_->FindTable("Items"));
  EXPECT_EQ(freeBefore + owned, FreePages()) << "every page of the table is given back";
  EXPECT_EQ(other, DescribeDb(*db_)) << "the other table is untouched";
  EXPECT_EQ(ErrorCode::kTableNotFound, db_->DropTable("Items").code());

  Reopen();
  EXPECT_EQ(nullptr, items_);
  EXPECT_EQ(freeBefore + owned, FreePages()) << "the pages reached the free list";
  // The name is free, and a new table takes its pages from the free list.
  auto again = db_->CreateTable("Items", kItems);
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_TRUE((*again)->CreateIndex("pk", kIndexPrimary, {0}).ok());
  ASSERT_TRUE((*again)->InsertRow(Item(5, "new", 1)).ok());
  EXPECT_EQ(end, EngineOf(*db_).header().NextFreePage);
  EXPECT_EQ(1u, (*again)->TotalRows());
  EXPECT_TRUE(db_->CheckIntegrity().ok());
}

TEST_F(SchemaChangeTest, EveryCallOnADroppedTablesHandleSaysTheTableIsGone) {
  ASSERT_TRUE(db_->DropTable("Items").ok());
  const ByteString key = EncodeKey(3);
  EXPECT_EQ(ErrorCode::kTableNotFound, items_->InsertRow(Item(900, "x", 1)).error().code());
  EXPECT_EQ(ErrorCode::kTableNotFound, items_->SearchByIndex("pk", key).error().code());
  EXPECT_EQ(ErrorCode::kTableNotFound, items_->UpdateRow("pk", key, Item(3, "x", 1)).code());
  EXPECT_EQ(ErrorCode::kTableNotFound, items_->DeleteRow("pk", key).code());
  EXPECT_EQ(ErrorCode::kTableNotFound, items_->CreateIndex("q", kIndexSecondary, {2}).code());
  EXPECT_EQ(ErrorCode::kTableNotFound, items_->DropIndex("by_qty").code());
  EXPECT_EQ(ErrorCode::kTableNotFound, items_->AddField({FieldType_1byte, "F"}).code());
  EXPECT_EQ(ErrorCode::kTableNotFound, items_->DropField("Qty").code());
  EXPECT_EQ(ErrorCode::kTableNotFound, items_->Scan().error().code());
  EXPECT_EQ(0u, items_->TotalRows());
}

TEST_F(SchemaChangeTest, DropIndexGivesItsPagesBackAndTheNameCanBeUsedAgain) {
  for (const char* index : {"by_qty", "by_name"}) {
    SCOPED_TRACE(index);
    const size_t owned = PagesOf("table Items index " + std::string(index));
    ASSERT_GE(owned, 2u);
    const uint64_t freeBefore = FreePages();
    ASSERT_TRUE(items_->DropIndex(index).ok());
    EXPECT_EQ(freeBefore + owned, FreePages());
    EXPECT_FALSE(items_->SearchByIndex(index, ByteString(4, 0)).ok());
    EXPECT_EQ(ErrorCode::kIndexNotFound, items_->DropIndex(index).code());
    // The rows and the other indexes are as they were.
    EXPECT_EQ(kRows, items_->TotalRows());
    EXPECT_EQ(RowText(Item(3, "item3", 3)).substr(0, 5),
              RowText(Valued(items_->SearchByIndex("pk", EncodeKey(3)))).substr(0, 5));
  }
  Reopen();
  // Recreated under the same name, it finds every row again.
  ASSERT_TRUE(items_->CreateIndex("by_qty", kIndexSecondary, {2}).ok());
  size_t found = 0;
  ASSERT_TRUE(
      items_->Scan(ScanOptions{.index = "by_qty"}, [&](const Row&) { return ++found; }).ok());
  EXPECT_EQ(kRows, found);
  EXPECT_TRUE(db_->CheckIntegrity().ok()) << db_->CheckIntegrity().ToString();
}

TEST_F(SchemaChangeTest, DropIndexRefusesTheRowStoreAndUnknownNames) {
  EXPECT_EQ(ErrorCode::kInvalidArgument, items_->DropIndex("pk").code());
  EXPECT_EQ(ErrorCode::kIndexNotFound, items_->DropIndex("nope").code());
  EXPECT_EQ(ErrorCode::kTableNotFound, db_->DropTable("nope").code());
  EXPECT_EQ(kRows, items_->TotalRows());
  EXPECT_TRUE(db_->CheckIntegrity().ok());
}

TEST_F(SchemaChangeTest, RowsWrittenBeforeAFieldWasAddedReadItAsZeroUntilTheyChange) {
  ASSERT_TRUE(items_->AddField({FieldType_8byte, "Price"}).ok());
  ASSERT_TRUE(items_->AddField({FieldType_16byte, "Tag"}).ok());
  const auto row = [&](uint64_t id) {
    return RowText(Valued(items_->SearchByIndex("pk", EncodeKey(id))));
  };
  EXPECT_EQ("ID=7 Name='item7' Qty=0 Price=0 Tag='' ",
            row(7));
  // A new row and a changed row are written in the newest version.
  std::vector<FieldValue> changed = Item(7, "seven", 70);
  changed.push_back({"Price", uint64_t{99}});
  const Error updated = items_->UpdateRow("pk", EncodeKey(7), changed);
  ASSERT_TRUE(updated.ok()) << updated.message();
  std::vector<FieldValue> fresh = Item(kRows + 1, "new", 1);
  fresh.push_back({"Tag", ToBytes("t")});
  ASSERT_TRUE(items_->InsertRow(fresh).ok());
  Table* engine = EngineOf(*db_).FindTable("Items");
  const auto versionOf = [&](uint64_t id) {
    const std::optional<Bytes> stored = Valued(engine->indexMeta->ResolveByPK(id));
    return stored && stored->size() > 8 ? int((*stored)[8]) : -1;
  };
  EXPECT_EQ(1, versionOf(6)) << "a row that did not change keeps its version";
  EXPECT_EQ(3, versionOf(7));
  EXPECT_EQ(3, versionOf(kRows + 1));
  // An index on the new field finds old rows under zero, new ones by value.
  ASSERT_TRUE(items_->CreateIndex("by_price", kIndexSecondary, {3}).ok());
  EXPECT_EQ(1u,
            std::get<uint64_t>(Valued(items_->SearchByIndex("by_price", EncodeKey(0)))[0].value));
  EXPECT_EQ(7u,
            std::get<uint64_t>(Valued(items_->SearchByIndex("by_price", EncodeKey(99)))[0].value));
  // The old indexes still find old and new rows.
  EXPECT_EQ(kRows + 1, std::get<uint64_t>(Valued(items_->SearchByIndex(
                           "by_name", Valued(items_->IndexKey("by_name", {ToBytes("new")}))))[0]
                                              .value));
  const std::string before = DescribeDb(*db_);
  Reopen();
  EXPECT_EQ(before, DescribeDb(*db_));
  EXPECT_TRUE(db_->CheckIntegrity().ok()) << db_->CheckIntegrity().ToString();
}

TEST_F(SchemaChangeTest, ADroppedFieldLeavesTheRowsAndItsNameCanComeBackEmpty) {
  ASSERT_TRUE(items_->DropIndex("by_qty").ok());
  ASSERT_TRUE(items_->DropField("Qty").ok());
  EXPECT_EQ("ID=5 Name='item5' ",
            RowText(Valued(items_->SearchByIndex("pk", EncodeKey(5)))));
  EXPECT_EQ(ErrorCode::kFieldNotFound, items_->InsertRow(Item(500, "x", 1)).error().code())
      << "the dropped field takes no value";
  EXPECT_EQ(ErrorCode::kFieldNotFound, items_->DropField("Qty").code());
  // A new field of the old name is a new field: old rows read zero there,
  // not the value the dropped field held.
  ASSERT_TRUE(items_->AddField({FieldType_4byte, "Qty"}).ok());
  EXPECT_EQ("ID=5 Name='item5' Qty=0 ",
            RowText(Valued(items_->SearchByIndex("pk", EncodeKey(5)))));
  ASSERT_TRUE(items_->UpdateRow("pk", EncodeKey(5), Item(5, "five", 55)).ok());
  const std::string before = DescribeDb(*db_);
  EXPECT_NE(std::string::npos, before.find("row 5: ID=5 Name='five"));
  Reopen();
  EXPECT_EQ(before, DescribeDb(*db_));
  EXPECT_TRUE(db_->CheckIntegrity().ok()) << db_->CheckIntegrity().ToString();
}

TEST_F(SchemaChangeTest, DropFieldRefusesKeysIndexedFieldsAndTheLastField) {
  const std::string before = DescribeDb(*db_);
  EXPECT_EQ(ErrorCode::kInvalidArgument, items_->DropField("ID").code());
  EXPECT_EQ(ErrorCode::kInvalidArgument, items_->DropField("Qty").code());
  EXPECT_EQ(ErrorCode::kInvalidArgument, items_->DropField("Name").code());
  EXPECT_EQ(ErrorCode::kFieldNotFound, items_->DropField("Nope").code());
  auto solo = db_->CreateTable("Solo", {{FieldType_8byte, "A"}});
  ASSERT_TRUE(solo.ok());
  EXPECT_EQ(ErrorCode::kInvalidArgument, (*solo)->DropField("A").code());
  ASSERT_TRUE(db_->DropTable("Solo").ok());
  EXPECT_EQ(before, DescribeDb(*db_));
}

TEST_F(SchemaChangeTest, AddFieldRefusesBadNamesAndTypesAndChangesNothing) {
  const struct {
    FieldInfo field;
    ErrorCode code;
  } cases[] = {
      {{FieldType_1byte, ""}, ErrorCode::kInvalidArgument},
      {{FieldType_1byte, std::string("a\0b", 3)}, ErrorCode::kInvalidArgument},
      {{FieldType_1byte, "Name"}, ErrorCode::kInvalidArgument},
      {{FieldType_1byte, std::string(256, 'n')}, ErrorCode::kFieldNameTooLong},
      {{0, "T"}, ErrorCode::kInvalidArgument},
      {{11, "T"}, ErrorCode::kInvalidArgument},
      {{FieldType_8byte | 0x80, "T"}, ErrorCode::kInvalidArgument},
  };
  const std::string before = DescribeDb(*db_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field.FieldName.substr(0, 8) + " type " + std::to_string(c.field.FieldType));
    EXPECT_EQ(c.code, items_->AddField(c.field).code());
  }
  EXPECT_EQ(before, DescribeDb(*db_));
  // A field that would make rows outgrow a data page: refused with the
  // schema as it was.
  const Table* engine = EngineOf(*db_).FindTable("Items");
  size_t versions = 0, fields = 0;
  Error err;
  for (int i = 0; i < 80 && err.ok(); ++i) {
    versions = engine->versions.size();
    fields = engine->Field.size();
    err = items_->AddField({FieldType_256byte, "W" + std::to_string(i)});
  }
  EXPECT_EQ(ErrorCode::kRowTooLarge, err.code()) << err.message();
  EXPECT_EQ(versions, engine->versions.size());
  EXPECT_EQ(fields, engine->Field.size());
  EXPECT_TRUE(items_->InsertRow(Item(kRows + 1, "still", 1)).ok());
}

// Each change is a version: a field added and dropped in turn runs up to
// the last version number, with a schema far beyond its 256-byte area, which
// goes on in heap pages. Rows of every version read back after reopening.
TEST_F(SchemaChangeTest, SchemaVersionsRunToTheLastNumberThroughHeapPages) {
  int changes = 0;
  for (uint64_t id = 2000; changes < 254; ++id) {
    const std::string name = "F" + std::to_string(changes / 2);
    ASSERT_TRUE(
        (changes % 2 == 0 ? items_->AddField({FieldType_2byte, name}) : items_->DropField(name))
            .ok())
        << changes;
    ++changes;
    std::vector<FieldValue> row = Item(id, "v" + std::to_string(changes), 1);
    if (changes % 2 == 1) row.push_back({name, int16_t(changes)});
    ASSERT_TRUE(items_->InsertRow(row).ok()) << changes;
  }
  EXPECT_EQ(ErrorCode::kInvalidArgument, items_->AddField({FieldType_1byte, "Last"}).code());
  const Table* engine = EngineOf(*db_).FindTable("Items");
  EXPECT_EQ(255u, engine->versions.size());
  EXPECT_NE(0u, engine->info.LastHeap);
  const std::string before = DescribeDb(*db_);
  EXPECT_NE(std::string::npos, before.find("row 2253: ID=2253 Name='v254"));
  EXPECT_NE(std::string::npos, before.find("row 2000: ID=2000 Name='v1'"));
  EXPECT_NE(std::string::npos, before.find("row 2252: ID=2252 Name='v253'"));
  EXPECT_EQ(std::string::npos, before.find("F126=")) << "a dropped field is not read";
  Reopen();
  EXPECT_EQ(before, DescribeDb(*db_));
  EXPECT_TRUE(db_->CheckIntegrity().ok()) << db_->CheckIntegrity().ToString();
}

TEST_F(SchemaChangeTest, RollbackUndoesEveryChangeAndBringsDroppedHandlesBack) {
  harbor::Table* other = db_->FindTable("Other");
  const std::string before = DescribeDb(*db_);
  const uint64_t freeBefore = FreePages();
  {
    auto txn = db_->BeginTransaction();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(items_->AddField({FieldType_8byte, "Price"}).ok());
    ASSERT_TRUE(items_->InsertRow(Item(kRows + 1, "in txn", 1)).ok());
    ASSERT_TRUE(items_->DropIndex("by_name").ok());
    ASSERT_TRUE(items_->DropField("Name").ok());
    ASSERT_TRUE(db_->DropTable("Other").ok());
    auto replaced = db_->CreateTable("Other", {{FieldType_8byte, "X"}});
    ASSERT_TRUE(replaced.ok());
    EXPECT_NE(other, *replaced);
    EXPECT_EQ(ErrorCode::kTableNotFound, other->DropIndex("by_qty").code());
    ASSERT_TRUE((*txn)->Rollback().ok());
  }
  EXPECT_EQ(other, db_->FindTable("Other")) << "the dropped table's handle is back";
  EXPECT_EQ(kRows, other->TotalRows());
  EXPECT_EQ(before, DescribeDb(*db_));
  // Given back by nothing: pages the transaction took are free again.
  EXPECT_LE(freeBefore, FreePages());
  ASSERT_TRUE(items_->InsertRow(Item(kRows + 2, "after", 2)).ok());
  Reopen();
  EXPECT_NE(std::string::npos, DescribeDb(*db_).find("row 1502: ID=1502 Name='after"));
  EXPECT_TRUE(db_->CheckIntegrity().ok()) << db_->CheckIntegrity().ToString();
}

TEST_F(SchemaChangeTest, ChangesInsideACommittedTransactionStay) {
  auto txn = db_->BeginTransaction();
  ASSERT_TRUE(txn.ok());
  ASSERT_TRUE(items_->DropIndex("by_qty").ok());
  ASSERT_TRUE(items_->DropField("Qty").ok());
  ASSERT_TRUE(items_->AddField({FieldType_1byte, "Flag"}).ok());
  ASSERT_TRUE(db_->DropTable("Other").ok());
  ASSERT_TRUE((*txn)->Commit().ok());
  const std::string after = DescribeDb(*db_);
  EXPECT_EQ(std::string::npos, after.find("table Other"));
  EXPECT_NE(std::string::npos,
            after.find("row 9: ID=9 Name='item9' Flag=0"));
  Reopen();
  EXPECT_EQ(after, DescribeDb(*db_));
  EXPECT_TRUE(db_->CheckIntegrity().ok()) << db_->CheckIntegrity().ToString();
}

}  // namespace
}  // namespace harbor::core
