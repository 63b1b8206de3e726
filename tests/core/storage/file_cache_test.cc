// The clean-page cache under a database's page I/O: warm reads stay in
// memory, its size is the configured one, and it never answers for a page
// whose last write failed.
#include <gtest/gtest.h>

#include "core/db/database.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using testing::SimDisk;
using testing::SimFault;
using testing::SimOp;
using testing::SimOptions;

class FileCacheTest : public ::testing::Test {
 protected:
  // A committed table of `rows` rows, opened anew with `cacheBytes` of cache.
  void Load(int64_t cacheBytes, uint64_t rows = 2000) {
    db_.reset();
    disk_ = SimDisk::Create();
    {
      auto db = OpenDatabase("db", SimOptions(disk_));
      ASSERT_TRUE(db.ok());
      auto t = (*db)->CreateTable("T", {{FieldType_8byte, "ID"}, {FieldType_32byte, "Name"}});
      ASSERT_TRUE(t.ok());
      ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
      for (uint64_t id = 1; id <= rows; ++id) {
        ASSERT_TRUE(
            (*t)->InsertRow({{"ID", id}, {"Name", ToBytes("n" + std::to_string(id))}}).ok());
      }
      ASSERT_TRUE((*db)->Close().ok());
    }
    OpenOptions options = SimOptions(disk_);
    options.cacheBytes = cacheBytes;
    auto db = OpenDatabase("db", options);
    ASSERT_TRUE(db.ok());
    db_ = std::move(db).value();
    table_ = db_->FindTable("T");
    ASSERT_NE(nullptr, table_);
  }
  // Looks every row up once; the number of page reads that reached the disk.
  uint64_t LookUpAll(uint64_t rows = 2000) {
    auto reads = std::make_shared<uint64_t>(0);
    disk_->SetHook([reads](SimOp op, uint64_t offset, size_t) {
      if (op == SimOp::kRead && offset >= PageSize4K) ++*reads;
      return SimFault{};
    });
    for (uint64_t id = 1; id <= rows; ++id) {
      EXPECT_TRUE(table_->SearchByIndex("pk", EncodeKey(id)).ok()) << id;
    }
    disk_->SetHook(nullptr);
    return *reads;
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  std::unique_ptr<harbor::DB> db_;
  harbor::Table* table_ = nullptr;
};

TEST_F(FileCacheTest, WarmLookupsReadNothingFromTheFile) {
  Load(OpenOptions{}.cacheBytes);
  EXPECT_GT(LookUpAll(), 0u);  // cold: the pages come from the file once
  EXPECT_EQ(0u, LookUpAll());
}

TEST_F(FileCacheTest, TheCacheHoldsNoMoreThanItsConfiguredSize) {
  Load(4 * int64_t{kPageSize} + 100);  // four pages' worth
  EXPECT_GT(LookUpAll(), 0u);
  EXPECT_EQ(4, EngineOf(*db_).file().pageCache()->Size());
  EXPECT_GT(LookUpAll(), 0u);  // the table is larger than four pages

  Load(0);  // no cache: every lookup goes to the file
  EXPECT_GT(LookUpAll(), 2000u);
  EXPECT_GT(LookUpAll(), 2000u);
}

TEST_F(FileCacheTest, APageWhoseWriteFailedIsReadFromTheFileAgain) {
  Load(OpenOptions{}.cacheBytes, 10);
  File& file = EngineOf(*db_).file();
  const uint32_t page = EngineOf(*db_).header().TablePage;
  Bytes image = NewPageBuffer();
  ASSERT_TRUE(file.readPageDisk(page, image).ok());
  Bytes other = image;
  other.back() ^= 0xFF;
  disk_->SetHook([](SimOp op, uint64_t, size_t) {
    return SimFault{op == SimOp::kWrite ? SimFault::kFail : SimFault::kNone};
  });
  ASSERT_FALSE(file.writePageDisk(page, other).ok());
  auto reads = std::make_shared<uint64_t>(0);
  disk_->SetHook([reads](SimOp op, uint64_t, size_t) {
    if (op == SimOp::kRead) ++*reads;
    return SimFault{};
  });
  Bytes got = NewPageBuffer();
  ASSERT_TRUE(file.readPageDisk(page, got).ok());
  disk_->SetHook(nullptr);
  EXPECT_EQ(1u, *reads);
  EXPECT_EQ(image, got);  // the failed write changed nothing on this disk
}

}  // namespace
}  // namespace harbor::core
