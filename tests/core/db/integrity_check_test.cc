// The integrity check against files damaged one way at a time: each damage
// must be reported, and a sound file must pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/db/db.h"
#include "core/db/integrity_testing.h"
#include "core/index/btree/tree_testing.h"
#include "core/index/primary/primary.h"
#include "support/db_fixture.h"
#include "support/result_testing.h"
#include "support/temp_dir.h"

namespace harbor::core {
namespace {

using testing::DamageCase;
using testing::ExpectEachDamageReported;
using testing::PageOf;
using testing::SimDisk;
using testing::SimOptions;

// Where things are in the sound file.
struct Layout {
  HeaderPage header;
  uint32_t catalog = 0;    // table catalog page
  uint32_t recordOff = 0;  // the table's record on it
  uint32_t root = 0;       // primary tree root
  std::vector<uint32_t> leaves;
  std::vector<uint32_t> dataPages;
};

class IntegrityCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FillFactorScope smallLeaves(50);
    auto db = OpenDatabase("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok());
    auto t = (*db)->CreateTable(
        "T", std::vector<FieldInfo>{{FieldType_8byte, "ID"}, {FieldType_2byte, "Age"}});
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
    for (uint64_t id = 1; id <= 2000; ++id) {
      ASSERT_TRUE((*t)->InsertRow({{"ID", id}, {"Age", int16_t(7)}}).ok());
    }
    // Empty a data page of its rows: it goes to the free list.
    for (uint64_t id = 1; id <= 800; ++id) ASSERT_TRUE((*t)->DeleteRow("pk", EncodeKey(id)).ok());
    ASSERT_TRUE((*db)->Commit().ok());

    DB& engine = EngineOf(**db);
    core::Table* table = engine.FindTable("T");
    layout_.header = engine.header();
    layout_.catalog = table->tablePageID;
    layout_.recordOff = table->tableStartOffset;
    layout_.root = table->indexMeta->metas()[0].EntryPage;
    std::optional<btNode> root = testing::OrNone(btLoad(engine.handle(), layout_.root));
    ASSERT_TRUE(root && !root->isLeaf());
    for (uint32_t i = 0; i < root->count(); ++i) layout_.leaves.push_back(root->pid(i));
    layout_.dataPages = testing::Valued(GetDataPageIDs(engine.handle(), layout_.root));
    ASSERT_TRUE((*db)->Close().ok());
    sound_ = disk_->Contents();
    ASSERT_GE(layout_.leaves.size(), 2u);
    ASSERT_GE(layout_.dataPages.size(), 2u);
    ASSERT_NE(0u, layout_.header.FreePageStart);
  }

  // Checks `file` with its pages' checksums made right: the damage is in
  // what the pages say.
  IntegrityReport Check(Bytes file) {
    testing::RestampPages(file);
    disk_->SetContents(file);
    return CheckFileIntegrity("db", SimOptions(disk_));
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  Layout layout_;
  Bytes sound_;
};

void WriteHeader(Bytes& file, const HeaderPage& h) {
  const Bytes record = marshalHeaderRecord(h);
  std::copy(record.begin(), record.end(), file.begin());
}

TEST_F(IntegrityCheckTest, SoundFilePassesAndIsCounted) {
  const IntegrityReport r = Check(sound_);
  EXPECT_TRUE(r.ok()) << r.ToString();
  EXPECT_EQ("ok", r.ToString());
  EXPECT_EQ(1u, r.tables);
  EXPECT_EQ(1200u, r.rows);
  EXPECT_EQ(layout_.header.FreePageCount, r.freePages);
  EXPECT_GT(r.freePages, 0u);
  EXPECT_EQ(layout_.header.NextFreePage - 2, r.pages);
  EXPECT_EQ(0u, r.leakedPageCount);
}

TEST_F(IntegrityCheckTest, EachDamageIsReported) {
  const Layout& L = layout_;
  const DamageCase cases[] = {
      {"a free page holding data", [&](Bytes& f) { PageOf(f, L.header.FreePageStart)[100] = 1; },
       "is not a free-page image"},
      {"free page count off",
       [&](Bytes& f) {
         HeaderPage h = L.header;
         ++h.FreePageCount;
         WriteHeader(f, h);
       },
       "free pages, the free list holds"},
      {"table count off",
       [&](Bytes& f) {
         HeaderPage h = L.header;
         h.TableCount = 3;
         WriteHeader(f, h);
       },
       "header counts 3 tables, the catalog holds 1"},
      {"row counter off", [&](Bytes& f) { StoreLE64(PageOf(f, L.catalog), L.recordOff + 32, 5); },
       "counts 5 rows"},
      {"leaf chain broken",
       [&](Bytes& f) { StoreLE32(PageOf(f, L.leaves[0]), hdr::kNextPage, L.leaves[0]); },
       "its neighbours are"},
      {"leaf keys out of order",
       [&](Bytes& f) {
         // The first leaf may hold a single entry; the second holds many.
         MutableByteView leaf = PageOf(f, L.leaves[1]);
         // Whole entries change places: each still names its row's page.
         std::swap_ranges(leaf.begin() + 32, leaf.begin() + 44, leaf.begin() + 44);
       },
       "keys out of order"},
      {"entry naming a page without its row",
       [&](Bytes& f) {
         MutableByteView leaf = PageOf(f, L.leaves.back());
         const uint32_t last = LoadLE32(leaf, hdr::kCount) - 1;
         StoreBE32(leaf, 32 + last * 12 + 8, L.dataPages.front());
       },
       "holds no such row"},
      {"live row without an entry",
       [&](Bytes& f) {
         MutableByteView leaf = PageOf(f, L.leaves.back());
         const uint32_t count = LoadLE32(leaf, hdr::kCount);
         StoreLE32(leaf, hdr::kCount, count - 1);
         StoreLE32(leaf, hdr::kUseSize, 32 + (count - 1) * 12);
       },
       "has no entry naming that page"},
      {"row of an unknown schema version",
       [&](Bytes& f) { PageOf(f, L.dataPages.back())[40 + 4 + 8] = 9; }, "schema version 9"},
      {"bytes past a data page's end",
       [&](Bytes& f) { PageOf(f, L.dataPages.front())[kPageSize - 1] = 1; },
       "holds bytes past UseSize"},
      {"data page count past its slots",
       [&](Bytes& f) { StoreLE32(PageOf(f, L.dataPages.front()), 20, 100000); },
       "runs past UseSize"},
      {"catalog page of another kind", [&](Bytes& f) { PageOf(f, L.catalog)[0] = DataIndex; },
       "table catalog page"},
      {"tree node that is not one", [&](Bytes& f) { PageOf(f, L.leaves[1])[0] = 3; },
       "is not a node of a primary tree"},
      {"tree node of another index type",
       [&](Bytes& f) { PageOf(f, L.leaves[1])[hdr::kIndexType] = IndexTypeBTree; },
       "carries index type 5, not 2"},
  };
  ExpectEachDamageReported(sound_, cases, [&](const Bytes& f) { return Check(f); });
}

TEST_F(IntegrityCheckTest, LeakedAndDoublyUsedPagesAreListed) {
  {
    // Two pages handed out that nothing uses.
    Bytes file = sound_;
    HeaderPage h = layout_.header;
    h.NextFreePage += 2;
    WriteHeader(file, h);
    file.resize(*PageOffset(h.NextFreePage), 0);
    const IntegrityReport r = Check(file);
    EXPECT_EQ((std::vector<uint32_t>{h.NextFreePage - 2, h.NextFreePage - 1}), r.leakedPages);
    EXPECT_EQ(2u, r.leakedPageCount);
    EXPECT_FALSE(r.ok());
  }
  {
    // The free list runs into a leaf of the tree.
    Bytes file = sound_;
    StoreBE32(PageOf(file, layout_.header.FreePageStart), 0, layout_.leaves[0]);
    const IntegrityReport r = Check(file);
    EXPECT_EQ(std::vector<uint32_t>{layout_.leaves[0]}, r.doublyUsedPages) << r.ToString();
  }
}

TEST_F(IntegrityCheckTest, FileOnePageLongerThanAllowedIsReportedAndOneExactlyAsLongIsNot) {
  // An open database's file ends with its pages, or with the log of its last
  // commit past them; the next open cuts anything else off, so only a live
  // check can see it. A page more than that is a log left uncut.
  struct Case {
    const char* what;
    bool logAtTheEnd;
    uint64_t extra;  // bytes past where the file may end
  } cases[] = {{"as opened", false, 0},
               {"as opened, a page more", false, kPageSize},
               {"ending with a log", true, 0},
               {"ending with a log, a page more", true, kPageSize}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    disk_->SetContents(sound_);
    auto db = OpenDatabase("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok());
    if (c.logAtTheEnd) {
      ASSERT_TRUE((*db)->FindTable("T")->InsertRow({{"ID", uint64_t{5000}}}).ok());
      ASSERT_TRUE((*db)->Commit().ok());
    }
    const uint64_t end = disk_->Contents().size();
    const uint64_t pagesEnd = *PageOffset(EngineOf(**db).header().NextFreePage);
    if (c.logAtTheEnd) {
      ASSERT_GT(end, pagesEnd) << "the commit left no log past its pages";
    } else {
      ASSERT_EQ(end, pagesEnd);
    }
    if (c.extra > 0) {
      ASSERT_TRUE(disk_->OpenFile()->WriteAt(end, Bytes(c.extra, 0)).ok());
    }
    const IntegrityReport r = (*db)->CheckIntegrity();
    std::vector<std::string> want;
    if (c.extra > 0) {
      want.push_back("the file is " + std::to_string(end + c.extra) + " bytes, longer than the " +
                     std::to_string(end) + " its pages take");
    }
    EXPECT_EQ(want, r.problems);
  }
}

TEST_F(IntegrityCheckTest, PathCheckSaysWhyAFileCannotBeOpened) {
  Bytes foreign = sound_;
  foreign[0] = 'X';
  Bytes pageSize = sound_;
  HeaderPage h = layout_.header;
  h.PageSize = 8192;
  WriteHeader(pageSize, h);
  const struct {
    const char* what;
    Bytes file;
    std::string problem;
  } cases[] = {
      {"foreign", foreign, "db: not a harbor database: bad signature"},
      {"damaged page size", pageSize,
       "db: header: the page size field reads 8192, where every file of this format has 16384"},
      // What DB::Open makes a new database is no foreign file: said as it is.
      {"empty", Bytes{},
       "db: an empty file, no database yet: opening it for writing would make it a new database"},
      {"a header's worth of zeros", Bytes(PageSize4K, 0),
       "db: an empty file, no database yet: opening it for writing would make it a new database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    disk_->SetContents(c.file);
    const IntegrityReport r = CheckFileIntegrity("db", SimOptions(disk_));
    ASSERT_EQ(1u, r.problems.size());
    EXPECT_EQ("the file cannot be opened: " + c.problem, r.problems[0]);
    EXPECT_EQ(c.file, disk_->Contents()) << "the check writes nothing";
  }
  // A file a writer holds is reported as locked, and the check writes
  // nothing.
  disk_->SetContents(sound_);
  auto writer = OpenDatabase("db", SimOptions(disk_));
  ASSERT_TRUE(writer.ok());
  const IntegrityReport locked = CheckFileIntegrity("db", SimOptions(disk_));
  ASSERT_EQ(1u, locked.problems.size());
  EXPECT_EQ("the file cannot be opened: database is locked: db", locked.problems[0]);
}

TEST_F(IntegrityCheckTest, HugePageCountInTheHeaderIsReportedQuickly) {
  Bytes file = sound_;
  HeaderPage h = layout_.header;
  h.NextFreePage = 0xFFFFFFF0;
  WriteHeader(file, h);
  const IntegrityReport r = Check(file);
  EXPECT_GT(r.leakedPageCount, 0xFFFF0000u);
  EXPECT_EQ(1000u, r.leakedPages.size()) << "the list stops at a thousand";
}

// A table record that does not parse loses the records after it on its
// catalog page, but not the catalog pages after that one: their tables are
// still walked, so only the damaged table's pages go unclaimed.
TEST(IntegrityCatalogDamage, OnlyTheDamagedTableIsLost) {
  std::shared_ptr<SimDisk> disk = SimDisk::Create();
  auto db = OpenDatabase("db", SimOptions(disk));
  ASSERT_TRUE(db.ok());
  DB& engine = EngineOf(**db);
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    names.push_back("T" + std::to_string(i));
    auto t = (*db)->CreateTable(names.back(), {{FieldType_8byte, "ID"}});
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
    ASSERT_TRUE((*t)->InsertRow({{"ID", uint64_t{1}}}).ok());
  }
  ASSERT_TRUE((*db)->Commit().ok());
  // The last record on the first catalog page.
  const uint32_t first = engine.header().TablePage;
  const core::Table* damaged = nullptr;
  bool later = false;  // a table on a later catalog page
  for (const std::string& name : names) {
    const core::Table* t = engine.FindTable(name);
    later |= t->tablePageID != first;
    if (t->tablePageID == first &&
        (damaged == nullptr || t->tableStartOffset > damaged->tableStartOffset)) {
      damaged = t;
    }
  }
  ASSERT_TRUE(later && damaged != nullptr);
  const std::string lost = "table " + std::string(damaged->info.name()) + " ";
  const uint32_t offset = damaged->tableStartOffset;
  PageOwners owners;
  ASSERT_TRUE(engine.CheckIntegrity(&owners).ok());
  std::vector<uint32_t> lostPages;
  for (const auto& [page, owner] : owners) {
    if (owner.rfind(lost, 0) == 0) lostPages.push_back(page);
  }
  std::sort(lostPages.begin(), lostPages.end());
  ASSERT_FALSE(lostPages.empty());
  ASSERT_TRUE((*db)->Close().ok());

  Bytes file = disk->Contents();
  StoreLE16(PageOf(file, first), offset + 58, 0);  // its schema area's size
  testing::RestampPages(file);
  disk->SetContents(file);
  const IntegrityReport r = CheckFileIntegrity("db", SimOptions(disk));
  EXPECT_NE(std::string::npos, r.ToString().find("schema area of 0 bytes")) << r.ToString();
  EXPECT_EQ(lostPages, r.leakedPages) << r.ToString();
}

}  // namespace
}  // namespace harbor::core

namespace harbor::core {
namespace {

TEST(IntegrityCheckPath, PublicCheckReadsARealFileWithoutChangingIt) {
  testing::TempDir dir;
  const std::string path = dir.File("p.db");
  {
    auto db = harbor::DB::Open(path);
    ASSERT_TRUE(db.ok());
    auto t = (*db)->CreateTable("T", {{FieldType_8byte, "ID"}});
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
    ASSERT_TRUE((*t)->InsertRow({{"ID", uint64_t{1}}}).ok());
    const IntegrityReport live = (*db)->CheckIntegrity();
    EXPECT_TRUE(live.ok()) << live.ToString();
    EXPECT_EQ(1u, live.rows) << "uncommitted rows count";
    ASSERT_TRUE((*db)->Close().ok());
  }
  const auto before = std::filesystem::last_write_time(path);
  const IntegrityReport r = harbor::CheckIntegrity(path);
  EXPECT_TRUE(r.ok()) << r.ToString();
  EXPECT_EQ(1u, r.rows);
  EXPECT_EQ(before, std::filesystem::last_write_time(path));
  EXPECT_FALSE(harbor::CheckIntegrity(dir.File("missing.db")).ok());
}

}  // namespace
}  // namespace harbor::core
