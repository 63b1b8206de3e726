#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/db/db.h"
#include "core/util/errors.h"
#include "support/db_fixture.h"
#include "support/sim_disk.h"
#include "support/temp_dir.h"
#include "support/whole_file.h"

namespace harbor::core {
namespace {

using testing::ReadWholeFile;
using testing::SimDisk;
using testing::SimFault;
using testing::SimOp;
using testing::TempDir;
using testing::WriteWholeFile;

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator{}));
}

TEST(DBOpen, NewFileHoldsTheHeaderAndItsEmptyCatalogPage) {
  // Whether the file is missing, empty, or a header's worth of zeros (a
  // creation cut short), it is laid out the same way: every page the header
  // counts is there.
  TempDir dir;
  for (size_t zeros : {size_t{0}, size_t{100}, size_t{4096}}) {
    for (bool preexisting : {false, true}) {
      if (!preexisting && zeros != 0) continue;
      const std::string path = dir.File("new" + std::to_string(zeros) + ".db");
      if (preexisting) WriteWholeFile(path, Bytes(zeros, 0));
      const std::string what = preexisting ? std::to_string(zeros) + " zero bytes" : "no file";
      auto db = DB::Open(path);
      ASSERT_TRUE(db.ok()) << what << ": " << db.error().message();
      const Bytes file = ReadWholeFile(path);
      ASSERT_EQ(36864u, file.size()) << what;
      const HeaderPage h = unmarshalHeader(file);
      EXPECT_TRUE(ValidateHeader(h).ok()) << what;
      EXPECT_EQ(3u, h.NextFreePage) << what;
      EXPECT_EQ(2u, h.TablePage) << what;
      EXPECT_EQ(0u, h.FreePageStart) << what;
      EXPECT_EQ(0u, h.TableCount) << what;
      EXPECT_EQ("vsmr", BytesToString(h.Comment)) << what;
      const PageHdr catalog = PageHdr::Read(ByteView(file).subspan(*PageOffset(2)));
      EXPECT_EQ(TableIndex, catalog.Type) << what;
      EXPECT_EQ(2u, catalog.PageID) << what;
      EXPECT_EQ(PageHdrSize, catalog.UseSize) << what;
      EXPECT_TRUE((*db)->Close().ok());
    }
  }
}

TEST(DBOpen, ForeignFilesAreRefusedAndLeftUntouched) {
  TempDir dir;
  Bytes foreign(20000, 'x');
  Bytes short4000(4000, 0);
  short4000[3999] = 1;  // not all zeros: not a creation cut short
  Bytes zeros4097(4097, 0);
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
               {"zeros past one header", zeros4097},
               {"wild FreePageStart", wildFreeList},
               {"other version", wrongVersion}};
  const size_t fdsBefore = OpenDescriptors();
  for (const Case& c : cases) {
    const std::string path = dir.File("f.db");
    WriteWholeFile(path, c.content);
    auto db = DB::Open(path);
    ASSERT_FALSE(db.ok()) << c.what;
    EXPECT_EQ(ErrorCode::kNotADatabase, db.error().code()) << c.what;
    EXPECT_EQ(0u, db.error().message().find(path + ": ")) << db.error().message();
    EXPECT_EQ(c.content, ReadWholeFile(path)) << c.what << ": the file must not change";
  }
  EXPECT_EQ(fdsBefore, OpenDescriptors()) << "a failed open must release its file handle";
}

TEST(DBOpen, FailedReadOfTheHeaderReleasesTheHandle) {
  auto disk = SimDisk::Create();
  disk->SetContents(marshalHeaderRecord(*newHeader("vsmr")));
  disk->SetHook([](testing::SimOp op, uint64_t, size_t) {
    return op == testing::SimOp::kRead ? testing::SimFault{testing::SimFault::kFail}
                                       : testing::SimFault{};
  });
  auto db = DB::Open("x", testing::SimOptions(disk));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(ErrorCode::kInjected, db.error().code());
  EXPECT_EQ(1, disk.use_count()) << "the failed open still holds a file handle";
  disk->SetHook(nullptr);
  auto again = DB::Open("x", testing::SimOptions(disk));
  EXPECT_TRUE(again.ok()) << "the failed open kept its lock: " << again.error().message();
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
  Bytes catalog = NewPageBuffer();
  ASSERT_TRUE((*db)->file().readPageDisk(2, catalog).ok()) << "Close committed the catalog page";
  EXPECT_EQ(TableIndex, catalog[0]);
}

TEST(DBOpen, CatalogPageThatNeverReachedTheFileIsLaidOutAgain) {
  const std::vector<FieldInfo> fields = {{FieldType_8byte, "ID"}};
  // Crash points inside the first commit: before anything (the file ends at
  // the header) and after its first log page (page 2 is a hole of zeros).
  for (uint64_t crashAt : {0, 1, 2}) {
    auto disk = SimDisk::Create();
    {
      auto db = DB::Open("x", testing::SimOptions(disk));
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE((*db)->CreateTable("early", fields).ok());
      disk->CrashAtMutation(crashAt);
      EXPECT_FALSE((*db)->Commit().ok());
    }
    disk->RestartProcess();
    {
      auto db = DB::Open("x", testing::SimOptions(disk));
      ASSERT_TRUE(db.ok()) << crashAt;
      EXPECT_EQ(nullptr, (*db)->FindTable("early")) << crashAt;
      ASSERT_TRUE((*db)->CreateTable("Users", fields).ok()) << crashAt;
      ASSERT_TRUE((*db)->Close().ok());
    }
    auto db = DB::Open("x", testing::SimOptions(disk));
    ASSERT_TRUE(db.ok());
    EXPECT_NE(nullptr, (*db)->FindTable("Users")) << crashAt;
  }
}

}  // namespace
}  // namespace harbor::core

namespace harbor::core {
namespace {

TEST(DBTables, TableWithIndexesSurvivesCloseAndReopen) {
  TempDir dir;
  const std::string path = dir.File("t.db");
  const std::vector<FieldInfo> fields = {
      {FieldType_8byte, "ID"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}};
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok());
    auto t = (*db)->CreateTable("Users", fields);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->CreateIndex("pk_id", IndexTypePrimary, std::vector<uint8_t>{0}).ok());
    // A record of a kind this build drives no handler for, as a newer
    // build would leave it: the catalog keeps it all the same.
    ASSERT_TRUE(
        (*t)->indexMeta->CreateIndex("by_age", IndexTypeBTree, std::vector<uint8_t>{2, 0}).ok());
    EXPECT_EQ(ErrTableExists, (*db)->CreateTable("Users", fields).error());
    EXPECT_EQ(1u, (*db)->header().TableCount);
    ASSERT_TRUE((*db)->Close().ok());
  }
  auto db = DB::Open(path);
  ASSERT_TRUE(db.ok());
  Table* t = (*db)->FindTable("Users");
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(3u, t->Field.size());
  EXPECT_EQ("Name", t->Field[1].FieldName);
  EXPECT_EQ(FieldType_2byte, t->Field[2].FieldType);
  EXPECT_EQ(1, t->activeVersion);
  ASSERT_EQ(1u, t->versions.size());
  ASSERT_EQ(2u, t->indexMeta->metas().size());
  EXPECT_EQ("by_age", t->indexMeta->metas()[1].Name());
  EXPECT_TRUE(static_cast<bool>(t->onWrite)) << "FindTable binds the auto-commit hook";
  EXPECT_EQ(nullptr, (*db)->FindTable("users")) << "names compare byte for byte";
}

}  // namespace
}  // namespace harbor::core

namespace harbor::core {
namespace {

const std::vector<FieldInfo> kOneField = {{FieldType_8byte, "ID"}};

// Counts every call that changes the disk or its directory and crashes at
// the n-th; returns the number seen through `count`. A page write torn by
// the crash keeps 100 bytes; the header record keeps its first sector, as a
// disk writes a sector whole or not at all.
void CrashAtChange(SimDisk& disk, uint64_t n, std::shared_ptr<uint64_t> count) {
  disk.SetHook([n, count](testing::SimOp op, uint64_t offset, size_t) {
    using testing::SimOp;
    const bool change = testing::IsMutation(op) || op == SimOp::kCreate || op == SimOp::kMove ||
                        op == SimOp::kRemove || op == SimOp::kSyncDir;
    if (!change) return testing::SimFault{};
    const size_t keep = offset < PageSize4K ? 512 : 100;
    return (*count)++ == n ? testing::SimFault{testing::SimFault::kCrash, keep}
                           : testing::SimFault{};
  });
}

// Creates a database, then a table in its first commit, and closes it;
// false once a call failed.
bool CreateAndCommit(const std::shared_ptr<SimDisk>& disk) {
  auto db = DB::Open("x", testing::SimOptions(disk));
  return db.ok() && (*db)->CreateTable("T", kOneField).ok() && (*db)->Commit().ok() &&
         (*db)->Close().ok();
}

TEST(DBCreate, CrashAtAnyStepLeavesNoFileOrAWholeOne) {
  // Crash points run through the creation and on into the first commit: a
  // new file whose content was not flushed before its name was would show
  // there.
  uint64_t total = 0;
  {
    auto disk = SimDisk::Create();
    auto count = std::make_shared<uint64_t>(0);
    CrashAtChange(*disk, UINT64_MAX, count);
    ASSERT_TRUE(CreateAndCommit(disk));
    total = *count;
  }
  ASSERT_GE(total, 10u);
  for (uint64_t crashAt = 0; crashAt < total; ++crashAt) {
    for (int reboot = 0; reboot < 5; ++reboot) {
      const std::string where =
          "crash at change " + std::to_string(crashAt) + ", reboot " + std::to_string(reboot);
      auto disk = SimDisk::Create();
      CrashAtChange(*disk, crashAt, std::make_shared<uint64_t>(0));
      EXPECT_FALSE(CreateAndCommit(disk)) << where;
      if (reboot == 0) {
        disk->RestartProcess();
      } else {
        disk->PowerLoss(SimDisk::RandomFates(crashAt * 10 + static_cast<uint64_t>(reboot)));
      }
      if (disk->Exists()) {
        const Bytes file = disk->Contents();
        ASSERT_GE(file.size(), PageSize4K) << where << ": a file cut short kept its name";
        EXPECT_TRUE(ValidateHeader(unmarshalHeader(file)).ok()) << where;
      }
      auto db = DB::Open("x", testing::SimOptions(disk));
      ASSERT_TRUE(db.ok()) << where << ": " << db.error().message();
      if ((*db)->FindTable("T") == nullptr) {
        ASSERT_TRUE((*db)->CreateTable("T", kOneField).ok()) << where;
      }
      ASSERT_TRUE((*db)->Close().ok()) << where;
    }
  }
}

TEST(DBCreate, CommittedTableOfANewFileSurvivesAPowerLoss) {
  // The new name is durable, not only the content behind it.
  auto disk = SimDisk::Create();
  {
    auto db = DB::Open("x", testing::SimOptions(disk));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->CreateTable("T", kOneField).ok());
    ASSERT_TRUE((*db)->Commit().ok());
    disk->CrashAtMutation(0);
  }
  disk->PowerLoss();
  ASSERT_TRUE(disk->Exists());
  auto db = DB::Open("x", testing::SimOptions(disk));
  ASSERT_TRUE(db.ok());
  EXPECT_NE(nullptr, (*db)->FindTable("T"));
}

TEST(DBCreate, FileThatAppearsWhileCreatingIsOpenedAndTheTemporaryDropped) {
  // Another process creates the file between our failed open and our move.
  auto disk = SimDisk::Create();
  Bytes theirs;
  {
    auto other = SimDisk::Create();
    auto db = DB::Open("x", testing::SimOptions(other));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->CreateTable("Theirs", kOneField).ok());
    ASSERT_TRUE((*db)->Close().ok());
    theirs = other->Contents();
  }
  struct Racing : OsFileSystem {
    std::shared_ptr<SimDisk> disk;
    std::shared_ptr<OsFileSystem> fs;
    Bytes theirs;
    Result<std::unique_ptr<OsFile>> Open(const std::string& p, bool ro) override {
      return fs->Open(p, ro);
    }
    Result<NewFile> CreateTemporary(const std::string& p) override {
      Result<NewFile> made = fs->CreateTemporary(p);
      disk->SetContents(theirs);  // the other creator wins the race
      return made;
    }
    Error MoveNoReplace(const std::string& a, const std::string& b) override {
      return fs->MoveNoReplace(a, b);
    }
    Error Remove(const std::string& p) override { return fs->Remove(p); }
    Error SyncDirectory(const std::string& p) override { return fs->SyncDirectory(p); }
  };
  auto racing = std::make_shared<Racing>();
  racing->disk = disk;
  racing->fs = disk->FileSystem();
  racing->theirs = theirs;
  OpenOptions options;
  options.fs = racing;
  auto db = DB::Open("x", options);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_NE(nullptr, (*db)->FindTable("Theirs"));
  EXPECT_EQ(0u, disk->TemporaryFiles());
}

// A new file is built under a temporary name beside the one asked for; a
// failure to create it is told under the name the caller gave.
TEST(DBCreate, FailureToCreateIsReportedUnderThePathGiven) {
  TempDir dir;
  const std::string path = dir.File("no_such_dir") + "/x.db";
  auto db = DB::Open(path);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(ErrorCode::kFileMissing, db.error().code());
  EXPECT_EQ("create " + path + ": no directory " + dir.File("no_such_dir") + " to create it in",
            db.error().message());
  EXPECT_FALSE(std::filesystem::exists(dir.File("no_such_dir")));
}

// The commit triggers an open can tune: the dirty-page threshold and the
// auto-commit delay, each of which can also be switched off.
TEST(DBOpen, OptionsSetTheDirtyPageThresholdAndTheAutoCommitDelay) {
  struct Case {
    const char* name;
    int64_t threshold;
    std::chrono::nanoseconds delay;
    bool writesBeforeClose;  // pages reach the file before Close
  };
  const Case cases[] = {
      {"threshold of 2 pages", 2, std::chrono::nanoseconds(0), true},
      {"delay of 1 ms", 0, std::chrono::milliseconds(1), true},
      {"both off", 0, std::chrono::nanoseconds(0), false},
  };
  for (const Case& c : cases) {
    auto disk = SimDisk::Create();
    OpenOptions options = testing::SimOptions(disk);
    options.dirtyPageThreshold = c.threshold;
    options.autoCommitDelay = c.delay;
    auto db = DB::Open("db", options);
    ASSERT_TRUE(db.ok()) << c.name;
    auto writes = std::make_shared<std::atomic<int>>(0);
    disk->SetHook([writes](SimOp op, uint64_t, size_t) {
      if (op == SimOp::kWrite) ++*writes;
      return SimFault{};
    });
    auto t = (*db)->CreateTable("T", std::vector<FieldInfo>{{FieldType_8byte, "ID"}});
    ASSERT_TRUE(t.ok()) << c.name;
    ASSERT_TRUE((*t)->CreateIndex("pk", IndexTypePrimary, std::vector<uint8_t>{0}).ok()) << c.name;
    // A table's first row writes its data page and its catalog page.
    ASSERT_TRUE((*t)->InsertRow(std::vector<FieldValue>{{"ID", uint64_t{1}}}).ok()) << c.name;
    ASSERT_TRUE((*t)->InsertRow(std::vector<FieldValue>{{"ID", uint64_t{2}}}).ok()) << c.name;
    // A timer commit on a loaded machine may take a while; give it plenty.
    for (int i = 0; i < 500 && *writes == 0 && c.writesBeforeClose; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!c.writesBeforeClose) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(c.writesBeforeClose, *writes > 0) << c.name;
    disk->SetHook(nullptr);
    ASSERT_TRUE((*db)->Close().ok()) << c.name;
  }
}

}  // namespace
}  // namespace harbor::core
