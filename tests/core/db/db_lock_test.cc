// One writer per file: a second open of an open database, from this process
// or another, is refused at once and writes nothing; readers share a file
// while no writer has it; the lock goes with the handle whatever ends it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/db/database.h"
#include "core/db/db.h"
#include "core/storage/os_file.h"
#include "support/db_fixture.h"
#include "support/temp_dir.h"
#include "support/whole_file.h"

namespace harbor::core {
namespace {

using testing::ReadWholeFile;
using testing::SimDisk;
using testing::SimOptions;
using testing::TempDir;

OpenOptions ReadOnly() {
  OpenOptions o;
  o.readOnly = true;
  return o;
}

const std::vector<FieldInfo> kFields = {{FieldType_8byte, "ID"}, {FieldType_2byte, "Age"}};

// A database at `path` with one table of `rows` rows, closed.
void MakeDatabase(const std::string& path, int rows) {
  // Closed before returning, so the callers start with the lock free. Age is stored as int16_t,
  // which limits rows to 32767.
  auto db = OpenDatabase(path, {});
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto t = (*db)->CreateTable("T", kFields);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
  for (int i = 1; i <= rows; ++i) {
    ASSERT_TRUE((*t)->InsertRow({{"ID", uint64_t(i)}, {"Age", int16_t(i)}}).ok());
  }
  ASSERT_TRUE((*db)->Close().ok());
}

TEST(DBLock, SecondOpenInTheSameProcessIsRefusedAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  MakeDatabase(path, 3);
  auto first = DB::Open(path);
  ASSERT_TRUE(first.ok());
  const Bytes before = ReadWholeFile(path);
  // The first handle is a writer, so even a reader must be turned away.
  for (bool readOnly : {false, true}) {
    OpenOptions o;
    o.readOnly = readOnly;
    auto second = DB::Open(path, o);
    ASSERT_FALSE(second.ok()) << (readOnly ? "reader" : "writer");
    EXPECT_EQ(ErrorCode::kLocked, second.error().code());
    EXPECT_EQ("database is locked: " + path, second.error().message());
  }
  // Compared while the first handle is still open, so nothing its Close might write can blur the
  // result.
  EXPECT_EQ(before, ReadWholeFile(path));
  ASSERT_TRUE((*first)->Close().ok());
  auto third = DB::Open(path);
  EXPECT_TRUE(third.ok()) << "Close released the lock: " << third.error().message();
}

TEST(DBLock, AnotherProcessIsRefusedWhileTheFileIsOpen) {
  TempDir dir;
  const std::string path = dir.File("b.db");
  MakeDatabase(path, 1);
  auto held = DB::Open(path, ReadOnly());
  ASSERT_TRUE(held.ok());
  // Tries the open in a child process and hands the outcome back as the exit status: 0 for opened,
  // 1 for locked, 2 for another error, and -1 if the child did not exit normally. The child leaves
  // through _exit, which skips the exit handlers and the buffered output it inherited from the
  // test.
  const auto childSees = [&](bool readOnly) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      OpenOptions o;
      o.readOnly = readOnly;
      auto db = DB::Open(path, o);
      ::_exit(db.ok() ? 0 : db.error().code() == ErrorCode::kLocked ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // A reader holds it: another reader shares, a writer is locked out.
  EXPECT_EQ(0, childSees(true));
  EXPECT_EQ(1, childSees(false));
  // Assigning an error destroys the held reader without a call to Close; the writer below can open
  // only if that alone gives up the lock.
  held = Error();
  auto writer = DB::Open(path);
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(1, childSees(true));
  EXPECT_EQ(1, childSees(false));
}

TEST(DBLock, TheLockFollowsTheFileNotItsName) {
  // A file removed while open keeps its lock; a new file under the same name
  // is a different file and opens.
  TempDir dir;
  const std::string path = dir.File("c.db");
  auto first = DB::Open(path);
  ASSERT_TRUE(first.ok());
  // Only the name goes away: the first handle still has the old file open, and the next open
  // creates a new one under the same path.
  std::filesystem::remove(path);
  auto second = DB::Open(path);
  ASSERT_TRUE(second.ok()) << second.error().message();
  // The second handle's file moves to d.db with its lock, so opening that name meets the second
  // handle, not the first.
  std::filesystem::rename(path, dir.File("d.db"));
  auto third = DB::Open(dir.File("d.db"));
  ASSERT_FALSE(third.ok()) << "the renamed file is still the open one";
  EXPECT_EQ(ErrorCode::kLocked, third.error().code());
}

TEST(DBLock, FailedOpenReleasesTheLock) {
  TempDir dir;
  const std::string path = dir.File("e.db");
  {
    std::ofstream out(path, std::ios::binary);
    // 5000 bytes of one letter give the open a file that is there and can be read but is no
    // database. The stream's block ends first, so the bytes are written out before the open.
    out << std::string(5000, 'z');
  }
  auto db = DB::Open(path);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(ErrorCode::kNotADatabase, db.error().code());
  // Another DB::Open would stumble over the same contents, so the lock is tried directly on the
  // file. An exclusive lock is granted only if the failed open kept none.
  auto handle = PosixFileSystem()->Open(path, false);
  ASSERT_TRUE(handle.ok());
  EXPECT_TRUE((*handle)->TryLock(LockMode::kExclusive).ok());
}

TEST(DBLock, CloseReleasesTheLockEvenWhenItsCommitFails) {
  auto disk = SimDisk::Create();
  auto db = DB::Open("db", SimOptions(disk));
  ASSERT_TRUE(db.ok());
  // The new table is left uncommitted, which gives Close something to write and so a way to fail.
  ASSERT_TRUE((*db)->CreateTable("T", kFields).ok());
  disk->SetHook([](testing::SimOp op, uint64_t, size_t) {
    return op == testing::SimOp::kWrite ? testing::SimFault{testing::SimFault::kFail}
                                        : testing::SimFault{};
  });
  // The handle object lives on to the end of the test, so the lock must be released by Close
  // itself and not by the destructor.
  EXPECT_FALSE((*db)->Close().ok());
  // Writes must work again before the second open, or it could fail for a reason other than the
  // lock.
  disk->SetHook(nullptr);
  auto again = DB::Open("db", SimOptions(disk));
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST(DBReadOnly, NeitherCreatesNorWritesAndRefusesChanges) {
  TempDir dir;
  const std::string missing = dir.File("missing.db");
  // A writer would create the missing file; a reader must report it and leave the directory as it
  // was.
  auto none = harbor::DB::Open(missing, {.readOnly = true});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(ErrorCode::kFileMissing, none.error().code());
  EXPECT_FALSE(std::filesystem::exists(missing));

  const std::string path = dir.File("r.db");
  MakeDatabase(path, 5);
  const Bytes before = ReadWholeFile(path);
  auto db = harbor::DB::Open(path, {.readOnly = true});
  ASSERT_TRUE(db.ok()) << db.error().message();
  harbor::Table* t = (*db)->FindTable("T");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(5u, t->TotalRows());
  EXPECT_TRUE(t->SearchByIndex("pk", EncodeKey(4)).ok());
  // Each kind of change is tried on its own, since each must refuse by itself. The key 4 exists,
  // so the update and the delete cannot fail merely for want of a row.
  EXPECT_EQ(ErrorCode::kReadOnly, t->InsertRow({{"ID", uint64_t(9)}}).error().code());
  EXPECT_EQ(ErrorCode::kReadOnly, t->UpdateRow("pk", EncodeKey(4), {{"ID", uint64_t(4)}}).code());
  EXPECT_EQ(ErrorCode::kReadOnly, t->DeleteRow("pk", EncodeKey(4)).code());
  EXPECT_EQ(ErrorCode::kReadOnly, t->CreateIndex("x", kIndexPrimary, {1}).code());
  EXPECT_EQ(ErrorCode::kReadOnly, (*db)->CreateTable("U", kFields).error().code());
  // With every change refused there is nothing to commit, and both Commit and Close succeed on a
  // reader.
  EXPECT_TRUE((*db)->Commit().ok());
  EXPECT_TRUE((*db)->Close().ok());
  EXPECT_EQ(before, ReadWholeFile(path));
}

TEST(DBReadOnly, CommittedLogLeftByACrashIsAppliedInMemoryOnly) {
  // Crash a commit right after its mark is durable: the rows are committed,
  // but only the log holds them.
  auto disk = SimDisk::Create();
  {
    auto db = OpenDatabase("db", SimOptions(disk));
    ASSERT_TRUE(db.ok());
    auto t = (*db)->CreateTable("T", kFields);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
    for (int i = 1; i <= 20; ++i) ASSERT_TRUE((*t)->InsertRow({{"ID", uint64_t(i)}}).ok());
    // Shared with the hook by value: the counter is declared after the database and so is
    // destroyed before it, while the hook may still be called as the handle goes away.
    auto syncs = std::make_shared<int>(0);
    disk->SetHook([syncs](testing::SimOp op, uint64_t, size_t) {
      if (op == testing::SimOp::kSync) ++*syncs;
      // Writes pass until two flushes have been seen; the first write after the second flush
      // crashes, before any page of the commit is written home.
      if (op == testing::SimOp::kWrite && *syncs == 2) {
        return testing::SimFault{testing::SimFault::kCrash};
      }
      return testing::SimFault{};
    });
    EXPECT_FALSE((*db)->Commit().ok());
  }
  disk->PowerLoss();
  const Bytes crashed = disk->Contents();
  // Makes sure the crash fell where intended. A header with 0 here would name no log, and the
  // readers below would have nothing to replay.
  ASSERT_NE(0u, unmarshalHeader(crashed).FirstWALPage) << "the file names a log";
  // The second reader must find the same log and replay it again, which fails if the first one
  // settled or cleared it.
  for (int round = 0; round < 2; ++round) {
    auto db = OpenDatabase("db", SimOptions(disk, /*readOnly=*/true));
    ASSERT_TRUE(db.ok()) << db.error().message();
    harbor::Table* t = (*db)->FindTable("T");
    ASSERT_NE(nullptr, t) << "the reader sees the replayed commit";
    EXPECT_EQ(20u, t->TotalRows());
    EXPECT_TRUE(t->SearchByIndex("pk", EncodeKey(17)).ok());
    EXPECT_TRUE((*db)->Close().ok());
    EXPECT_EQ(crashed, disk->Contents()) << "a reader wrote to the file";
    // Equal contents are not enough: the reader must not leave a write waiting for a flush either.
    EXPECT_EQ(0u, disk->UnflushedChanges());
  }
  auto writer = OpenDatabase("db", SimOptions(disk));
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(20u, (*writer)->FindTable("T")->TotalRows());
  // The writer has changed no row and is still open, so the difference comes from its open, which
  // applied the log to the file.
  EXPECT_NE(crashed, disk->Contents()) << "the writer settles the log in the file";
}

}  // namespace
}  // namespace harbor::core
