// The clean-page cache under a database's page I/O: warm reads stay in
// memory, its size is the configured one, and it never answers for a page
// whose last write failed.
#include <gtest/gtest.h>

#include "core/db/database.h"
#include "core/pool/page_buffers.h"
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

// Outside transactions the pages held in memory are the clean-page cache's
// and the pool's, which the dirty threshold empties: neither grows with the
// table, and neither do the page buffers behind them.
TEST_F(FileCacheTest, MemoryStaysWithinTheCacheAndTheDirtyThresholdWhateverTheTableSize) {
  OpenOptions options = SimOptions(disk_);
  options.cacheBytes = 8 * int64_t{kPageSize};
  options.dirtyPageThreshold = 20;
  auto db = OpenDatabase("db", options);
  ASSERT_TRUE(db.ok());
  auto t = (*db)->CreateTable("T", {{FieldType_8byte, "ID"}, {FieldType_32byte, "Name"}});
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
  File& file = EngineOf(**db).file();
  int64_t pooled = 0, cached = 0;
  size_t regions = 0;
  const auto note = [&] {
    pooled = std::max(pooled, file.pool()->Size());
    cached = std::max(cached, file.pageCache()->Size());
    regions = std::max(regions, PageBufferRegions());
  };
  // About 60 pages of rows, inserted out of key order so that old pages
  // keep changing, then read back.
  const uint64_t rows = 12000;
  for (uint64_t i = 0; i < rows; ++i) {
    const uint64_t id = 1 + (i * 7919) % rows;
    ASSERT_TRUE((*t)->InsertRow({{"ID", id}, {"Name", ToBytes("n" + std::to_string(id))}}).ok());
    note();
  }
  for (uint64_t id = 1; id <= rows; id += 3) {
    ASSERT_TRUE((*t)->SearchByIndex("pk", EncodeKey(id)).ok()) << id;
    note();
  }
  EXPECT_GT(EngineOf(**db).header().NextFreePage, 50u);
  EXPECT_LE(cached, 8);
  // The operation that reaches the threshold may add a few pages (a split)
  // before its commit empties the pool.
  EXPECT_LE(pooled, 20 + 4);
  EXPECT_LE(regions, 2u);  // (8 + 24) buffers, a spare region at most beside them
  ASSERT_TRUE((*db)->Close().ok());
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
