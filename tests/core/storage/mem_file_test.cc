/*
 * Runs a whole database on the in-memory file system and then probes single file handles. The
 * first test follows a writer from open to close and then a reader on the same file; the second
 * checks that refused writes leave a file as it was.
 */
#include "core/storage/mem_file.h"

#include <gtest/gtest.h>

#include "core/db/db.h"

namespace harbor::core {
namespace {

TEST(MemFileSystem, HoldsADatabaseWithTheSameOneWriterRule) {
  auto fs = MemFileSystem::Create();
  OpenOptions options;
  options.fs = fs;
  auto db = DB::Open("m.db", options);
  ASSERT_TRUE(db.ok()) << db.error().message();
  ASSERT_TRUE((*db)->CreateTable("T", std::vector<FieldInfo>{{FieldType_8byte, "ID"}}).ok());
  auto second = DB::Open("m.db", options);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ("database is locked: m.db", second.error().message());
  ASSERT_TRUE((*db)->Close().ok());
  // After closing, the file ends exactly where the next new page would begin.
  EXPECT_EQ(*PageOffset((*db)->header().NextFreePage), fs->File("m.db").size());

  options.readOnly = true;
  auto reader = DB::Open("m.db", options);
  ASSERT_TRUE(reader.ok());
  EXPECT_NE(nullptr, (*reader)->FindTable("T"));
  // The options are still read-only, so a missing file is an error.
  EXPECT_EQ(ErrorCode::kFileMissing, DB::Open("other.db", options).error().code());
}

TEST(MemFileSystem, RefusesToGrowAFilePastItsLimit) {
  auto fs = MemFileSystem::Create();
  fs->SetFile("f", Bytes(10, 1));
  auto f = fs->Open("f", false);
  ASSERT_TRUE(f.ok());
  // Even one byte at this offset would end past the limit.
  EXPECT_FALSE((*f)->WriteAt(MemFileSystem::kMaxFileSize, Bytes(1, 2)).ok());
  EXPECT_FALSE((*f)->WriteAt(uint64_t{1} << 45, Bytes(1, 2)).ok());
  EXPECT_EQ(10u, fs->File("f").size());
  auto ro = fs->Open("f", true);
  ASSERT_TRUE(ro.ok());
  EXPECT_FALSE((*ro)->WriteAt(0, Bytes(1, 2)).ok()) << "a read-only handle writes nothing";
}

}  // namespace
}  // namespace harbor::core
