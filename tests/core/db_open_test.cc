/*
 * Runs DB::Open on files in a temporary directory and on a simulated disk, checking what a new
 * file holds, which contents are refused and that a failed open gives its handle back. Expected
 * bytes are written and read back with plain streams, so the checks on disk content do not depend
 * on DB's own reading.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/db.h"
#include "support/sim_disk.h"
#include "support/temp_dir.h"

namespace harbor::core {
namespace {

using testing::SimDisk;
using testing::TempDir;

Bytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteWholeFile(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Needs Linux's /proc. The listing may count the descriptor it uses itself, so only the difference
// between two calls means anything.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator{}));
}

TEST(DBOpen, NewFileHoldsOnlyTheHeaderWithTheCatalogPageAllocated) {
  TempDir dir;
  for (bool preexisting : {false, true}) {
    const std::string path = dir.File(preexisting ? "empty.db" : "new.db");
    if (preexisting) WriteWholeFile(path, {});
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    // Read while the database is still open, so the header must reach the file during Open and not
    // wait for Close.
    const Bytes file = ReadWholeFile(path);
    ASSERT_EQ(4096u, file.size());
    const HeaderPage h = unmarshalHeader(file);
    EXPECT_TRUE(ValidateHeader(h).ok());
    // Page 2 is already assigned to the catalog, so 3 is the next number to hand out, although the
    // file still ends after the 4096-byte header.
    EXPECT_EQ(3u, h.NextFreePage);
    EXPECT_EQ(2u, h.TablePage);
    EXPECT_EQ(0u, h.FreePageStart);
    EXPECT_EQ("vsmr", BytesToString(h.Comment));
    EXPECT_TRUE((*db)->Close().ok());
  }
}

TEST(DBOpen, ForeignFilesAreRefusedAndLeftUntouched) {
  TempDir dir;
  // Longer than the 4096-byte header, so its length alone cannot be the reason for refusal, unlike
  // the 4000-byte case.
  Bytes foreign(20000, 'x');
  Bytes short4000(4000, 0);
  Bytes wildFreeList = marshalHeaderRecord([] {
    HeaderPage h = *newHeader("vsmr");
    h.NextFreePage = 3;
    h.TablePage = 2;
    h.FreePageStart = 0x7FFFFFFF;
    return h;
  }());
  Bytes wrongVersion = marshalHeaderRecord([] {
    HeaderPage h = *newHeader("vsmr");
    h.NextFreePage = 3;
    h.Version = 7;
    return h;
  }());
  struct Case {
    const char* what;
    Bytes content;
  } cases[] = {{"foreign bytes", foreign},
               {"4000-byte file", short4000},
               {"wild FreePageStart", wildFreeList},
               {"other version", wrongVersion}};
  const size_t fdsBefore = OpenDescriptors();
  for (const Case& c : cases) {
    // The path is reused, which works because WriteWholeFile truncates: the 4000-byte case would
    // otherwise keep the tail of the 20000-byte one.
    const std::string path = dir.File("f.db");
    WriteWholeFile(path, c.content);
    auto db = DB::Open(path);
    ASSERT_FALSE(db.ok()) << c.what;
    EXPECT_EQ(ErrorCode::kNotADatabase, db.error().code()) << c.what;
    EXPECT_EQ(c.content, ReadWholeFile(path)) << c.what << ": the file must not change";
  }
  EXPECT_EQ(fdsBefore, OpenDescriptors()) << "a failed open must release its file handle";
}

TEST(DBOpen, FailedReadOfTheHeaderReleasesTheHandle) {
  auto disk = SimDisk::Create();
  disk->SetContents(marshalHeaderRecord(*newHeader("vsmr")));
  int opened = 0;
  OpenOptions options;
  // Capturing disk by reference adds no owner, so the use_count check below sees only the test's
  // own reference and that of a leaked handle.
  options.opener = [&](const std::string& p) {
    ++opened;
    return disk->Opener()(p);
  };
  // Only reads fail, so the error strikes after the opener has already produced a handle to
  // release.
  disk->SetHook([](testing::SimOp op, uint64_t, size_t) {
    return op == testing::SimOp::kRead ? testing::SimFault{testing::SimFault::kFail}
                                       : testing::SimFault{};
  });
  auto db = DB::Open("x", options);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(ErrorCode::kInjected, db.error().code());
  EXPECT_EQ(1, opened);
  EXPECT_EQ(1, disk.use_count()) << "the failed open still holds a file handle";
}

TEST(DBOpen, ReopenKeepsTheHeader) {
  TempDir dir;
  const std::string path = dir.File("r.db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  auto db = DB::Open(path);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ(2u, (*db)->header().TablePage);
  EXPECT_EQ(3u, (*db)->header().NextFreePage);
}

}  // namespace
}  // namespace harbor::core
