// A file whose pages carry checksums, damaged on disk one way at a time: a
// writer refuses what it cannot trust at open, a reader reads past it and the
// check names it, and a damaged page is an error, never data. A file written
// before checksums existed keeps working without them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/db/database.h"
#include "core/db/db.h"
#include "core/storage/header_page.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using testing::SimDisk;
using testing::SimFault;
using testing::SimOp;
using testing::SimOptions;

constexpr uint64_t kRows = 3000;

std::vector<FieldValue> Row(uint64_t id) {
  return {{"ID", id}, {"Name", ToBytes("name " + std::to_string(id))}};
}

class PageDamageTest : public ::testing::Test {
 protected:
  // A table of kRows rows with a primary and a secondary index, closed.
  void Build(bool checksums) {
    OpenOptions o = SimOptions(disk_);
    o.pageChecksums = checksums;
    auto db = OpenDatabase("db", o);
    ASSERT_TRUE(db.ok());
    auto t = (*db)->CreateTable(
        "T", std::vector<FieldInfo>{{FieldType_8byte, "ID"}, {FieldType_32byte, "Name"}});
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
    ASSERT_TRUE((*t)->CreateIndex("by_name", kIndexSecondary, {1}).ok());
    for (uint64_t id = 1; id <= kRows; ++id) ASSERT_TRUE((*t)->InsertRow(Row(id)).ok());
    ASSERT_TRUE((*db)->Commit().ok());
    DB& engine = EngineOf(**db);
    Table* table = engine.FindTable("T");
    catalog_ = table->tablePageID;
    indexCatalog_ = table->info.FirstIndexID;
    Bytes page = NewPageBuffer();
    for (uint32_t p = 3; p < engine.header().NextFreePage; ++p) {
      // A data page of the primary index: one that holds rows.
      if (engine.handle().ReadPage(p, page).ok() && page[hdr::kType] == DataIndex &&
          LoadLE32(page, 20) > 0) {
        dataPage_ = p;
        firstRowOnPage_ = LoadBE64(page, 24);  // the smallest row id on it
        break;
      }
    }
    ASSERT_TRUE((*db)->Close().ok());
    ASSERT_NE(0u, dataPage_);
    sound_ = disk_->Contents();
  }

  Result<std::unique_ptr<harbor::DB>> Open(const Bytes& file, bool readOnly) {
    disk_->SetContents(file);
    return OpenDatabase("db", SimOptions(disk_, readOnly));
  }

  MutableByteView Page(Bytes& file, uint32_t p) {
    return MutableByteView(file).subspan(*PageOffset(p), kPageSize);
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  Bytes sound_;
  uint32_t catalog_ = 0, indexCatalog_ = 0, dataPage_ = 0;
  uint64_t firstRowOnPage_ = 0;
};

TEST_F(PageDamageTest, AWriterRefusesWhatItCannotTrustAndAReaderShowsIt) {
  Build(true);
  const struct {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string error;  // in the writer's refusal and in the check
  } cases[] = {
      {"a flipped bit in the header's page count", [](Bytes& f) { f[13] ^= 0x01; },
       "header record: checksum mismatch"},
      {"the header's checksum flag cleared", [](Bytes& f) { f[48] &= 0xFE; },
       "header record: checksum mismatch"},
      {"a flipped byte in the table catalog", [&](Bytes& f) { Page(f, catalog_)[100] ^= 0x20; },
       "page " + std::to_string(catalog_) + ": checksum mismatch"},
      {"a flipped byte in the index catalog", [&](Bytes& f) { Page(f, indexCatalog_)[60] ^= 0x20; },
       "page " + std::to_string(indexCatalog_) + ": checksum mismatch"},
      {"the file cut short by 100 kB", [](Bytes& f) { f.resize(f.size() - 100 * 1024); },
       "it was cut short"},
  };
  for (const auto& c : cases) {
    Bytes file = sound_;
    c.damage(file);
    auto writer = Open(file, false);
    ASSERT_FALSE(writer.ok()) << c.what << ": a writer opened it";
    EXPECT_EQ(ErrorCode::kCorrupt, writer.error().code()) << c.what;
    EXPECT_EQ(0u, writer.error().message().rfind("db: ", 0))
        << c.what << ": names the file first: " << writer.error().message();
    EXPECT_NE(std::string::npos, writer.error().message().find(c.error))
        << c.what << ": " << writer.error().message();
    EXPECT_EQ(file, disk_->Contents()) << c.what << ": the refusal changed the file";

    auto reader = Open(file, true);
    ASSERT_TRUE(reader.ok()) << c.what << ": " << reader.error().message();
    const IntegrityReport r = (*reader)->CheckIntegrity();
    EXPECT_NE(std::string::npos, r.ToString().find(c.error)) << c.what << ":\n" << r.ToString();
  }
}

TEST_F(PageDamageTest, ADamagedFreeListLinkNeverHandsOutAPageInUse) {
  Build(true);
  // Free some pages, then point the head of the free list at the table
  // catalog page: its link no longer matches its checksum.
  {
    auto db = Open(sound_, false);
    ASSERT_TRUE(db.ok());
    harbor::Table* t = (*db)->FindTable("T");
    for (uint64_t id = 1; id <= 1000; ++id) ASSERT_TRUE(t->DeleteRow("pk", EncodeKey(id)).ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  Bytes file = disk_->Contents();
  const HeaderPage h = unmarshalHeader(file);
  ASSERT_NE(0u, h.FreePageStart);
  StoreBE32(Page(file, h.FreePageStart), 0, catalog_);
  auto db = Open(file, false);
  ASSERT_TRUE(db.ok()) << db.error().message();
  harbor::Table* t = (*db)->FindTable("T");
  for (uint64_t id = kRows + 1; id <= kRows + 2000; ++id) ASSERT_TRUE(t->InsertRow(Row(id)).ok());
  ASSERT_TRUE((*db)->Commit().ok());
  const IntegrityReport r = (*db)->CheckIntegrity();
  EXPECT_TRUE(r.doublyUsedPages.empty()) << r.ToString();
  EXPECT_NE(std::string::npos,
            r.ToString().find("page " + std::to_string(h.FreePageStart) + ": checksum mismatch"))
      << r.ToString();
  for (uint64_t id : {kRows, kRows + 2000}) {
    auto row = t->SearchByIndex("pk", EncodeKey(id));
    ASSERT_TRUE(row.ok()) << id << ": " << row.error().message();
    EXPECT_EQ(std::get<ByteString>(Row(id)[1].value), std::get<ByteString>((*row)[1].value));
  }
}

// A page the disk cannot give back is damage like a page that does not
// match its checksum: the read that needs it fails with kCorrupt naming the
// file and the page, whether the disk fails the read or the file ends first.
TEST_F(PageDamageTest, APageThatCannotBeReadIsDamageNamingFileAndPage) {
  Build(true);
  const uint64_t dataOffset = *PageOffset(dataPage_);
  const std::string page = "db: page " + std::to_string(dataPage_) + ": ";
  const struct {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string says;
  } cases[] = {
      {"a read the disk fails",
       [&](Bytes&) {
         disk_->SetHook([=](SimOp op, uint64_t offset, size_t) {
           return op == SimOp::kRead && offset == dataOffset ? SimFault{SimFault::kFail}
                                                             : SimFault{};
         });
       },
       page + "cannot be read: "},
      // Every page from the data page on is gone, the tree's among them.
      {"the file ending before the page", [&](Bytes& f) { f.resize(dataOffset); },
       "lies past the end of the file"},
  };
  for (const auto& c : cases) {
    Bytes file = sound_;
    c.damage(file);
    auto db = Open(file, true);
    ASSERT_TRUE(db.ok()) << c.what << ": " << db.error().message();
    harbor::Table* t = (*db)->FindTable("T");
    ASSERT_NE(nullptr, t);
    auto row = t->SearchByIndex("pk", EncodeKey(firstRowOnPage_));
    ASSERT_FALSE(row.ok()) << c.what;
    EXPECT_EQ(ErrorCode::kCorrupt, row.error().code()) << c.what;
    EXPECT_EQ(0u, row.error().message().rfind("db: page ", 0))
        << c.what << ": " << row.error().message();
    EXPECT_NE(std::string::npos, row.error().message().find(c.says))
        << c.what << ": " << row.error().message();
    uint64_t rows = 0;
    const Error scanned = t->Scan({}, [&](const harbor::Row&) { return ++rows > 0; });
    EXPECT_EQ(ErrorCode::kCorrupt, scanned.code()) << c.what << " after " << rows << " rows";
    disk_->SetHook(nullptr);
  }
}

TEST_F(PageDamageTest, AFileWithoutChecksumsOpensReadsWritesAndPassesTheCheck) {
  Build(false);
  ASSERT_FALSE(unmarshalHeader(sound_).HasPageChecksums());
  EXPECT_EQ(0u, LoadLE32(sound_, HeaderChecksumOffset)) << "no record checksum";
  EXPECT_EQ(0, sound_[*PageOffset(dataPage_) + 1] | sound_[*PageOffset(dataPage_) + 2] |
                   sound_[*PageOffset(dataPage_) + 3])
      << "pages stay as earlier versions wrote them";
  auto db = Open(sound_, false);
  ASSERT_TRUE(db.ok()) << db.error().message();
  harbor::Table* t = (*db)->FindTable("T");
  ASSERT_NE(nullptr, t);
  for (uint64_t id : {uint64_t{1}, firstRowOnPage_, kRows}) {
    auto row = t->SearchByIndex("pk", EncodeKey(id));
    ASSERT_TRUE(row.ok()) << id << ": " << row.error().message();
  }
  ASSERT_TRUE(t->InsertRow(Row(kRows + 1)).ok());
  ASSERT_TRUE(t->DeleteRow("pk", EncodeKey(2)).ok());
  ASSERT_TRUE((*db)->Commit().ok());
  EXPECT_TRUE((*db)->CheckIntegrity().ok()) << (*db)->CheckIntegrity().ToString();
  ASSERT_TRUE((*db)->Close().ok());
  const Bytes after = disk_->Contents();
  EXPECT_FALSE(unmarshalHeader(after).HasPageChecksums()) << "writing adds no checksums";
  EXPECT_EQ(0, after[*PageOffset(dataPage_) + 1] | after[*PageOffset(dataPage_) + 2] |
                   after[*PageOffset(dataPage_) + 3]);
}

}  // namespace
}  // namespace harbor::core
