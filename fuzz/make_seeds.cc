// Writes the fuzzer's seed corpus: small database files, each built through
// the engine in memory, that between them reach every page kind the engine
// writes, a free list, and a committed log left by a crash.
//
//   harbor_fuzz_seeds <directory>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "core/db/database.h"
#include "core/storage/mem_file.h"

namespace {

using harbor::FieldInfo;
using harbor::FieldValue;
using harbor::core::Bytes;
using harbor::core::ByteView;
using harbor::core::MemFileSystem;
using harbor::core::OsFile;
using harbor::core::OsFileSystem;

// A file whose writes start failing after `syncs` flushes: a commit stopped
// right after its mark, as by a crash.
class StopAfterSyncs final : public OsFile {
 public:
  StopAfterSyncs(std::unique_ptr<OsFile> base, int syncs) : base_(std::move(base)), left_(syncs) {}
  harbor::Error ReadAt(uint64_t o, harbor::core::MutableByteView b) override {
    return base_->ReadAt(o, b);
  }
  harbor::Error WriteAt(uint64_t o, ByteView b) override {
    // Writes pass until the count of flushes runs out. With 2, all writes before the second flush
    // reach the base file and every write after it fails, while reads, flushes and truncation
    // still go through.
    return left_ > 0 ? base_->WriteAt(o, b) : harbor::Error(harbor::ErrorCode::kIO, "stopped");
  }
  harbor::Result<uint64_t> Size() override { return base_->Size(); }
  harbor::Error Truncate(uint64_t s) override { return base_->Truncate(s); }
  harbor::Error Sync() override {
    // The count drops before the base flush runs, so a flush that fails uses up one as well. It
    // may go below zero, which WriteAt treats like zero.
    --left_;
    return base_->Sync();
  }
  harbor::Error TryLock(harbor::core::LockMode m) override { return base_->TryLock(m); }
  harbor::Error Close() override { return base_->Close(); }

 private:
  std::unique_ptr<OsFile> base_;
  int left_;
};

// Shares the in-memory file system it wraps, so what gets written before the stop can be read back
// through the caller's own pointer to it.
class StoppingFs final : public OsFileSystem {
 public:
  StoppingFs(std::shared_ptr<MemFileSystem> fs, int syncs) : fs_(std::move(fs)), syncs_(syncs) {}
  harbor::Result<std::unique_ptr<OsFile>> Open(const std::string& p, bool ro) override {
    auto f = fs_->Open(p, ro);
    if (!f.ok()) return f.error();
    // Each Open starts a fresh count: the flushes of one handle do not shorten the run of the
    // next.
    return std::unique_ptr<OsFile>(std::make_unique<StopAfterSyncs>(std::move(*f), syncs_));
  }
  harbor::Result<NewFile> CreateTemporary(const std::string& p) override {
    // Temporary files are passed on unwrapped, so their writes are not stopped.
    return fs_->CreateTemporary(p);
  }
  harbor::Error MoveNoReplace(const std::string& a, const std::string& b) override {
    return fs_->MoveNoReplace(a, b);
  }
  harbor::Error Remove(const std::string& p) override { return fs_->Remove(p); }
  harbor::Error SyncDirectory(const std::string& p) override { return fs_->SyncDirectory(p); }

 private:
  std::shared_ptr<MemFileSystem> fs_;
  int syncs_;
};

// Passes the outcome through, so a call can be reported and tested in one condition.
bool ok(const harbor::Error& e, const char* what) {
  if (!e.ok()) std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  return e.ok();
}

// Runs `fill` on a new database and returns the file it leaves.
Bytes Build(const std::function<bool(harbor::DB&)>& fill) {
  // Held here as well as in the options, because the file is read from it after the database has
  // closed.
  auto fs = MemFileSystem::Create();
  harbor::core::OpenOptions options;
  options.fs = fs;
  auto db = harbor::core::OpenDatabase("db", options);
  if (!db.ok()) return {};
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  // Close commits what `fill` left pending, so the bytes must be taken after it. An empty result
  // stands for failure, and Write turns it into an error.
  if (!fill(**db) || !ok((*db)->Close(), "close")) return {};
  return fs->File("db");
}

// The table belongs to `db`, so the pointer must not be used after that object is gone. Any
// refused step gives nullptr.
harbor::Table* People(harbor::DB& db, int rows) {
  auto t = db.CreateTable("People", {{harbor::FieldType_8byte, "ID"},
                                     {harbor::FieldType_32byte, "Name"},
                                     {harbor::FieldType_2byte, "Age"}});
  if (!t.ok() || !ok((*t)->CreateIndex("pk_id", harbor::kIndexPrimary, {0}), "index")) {
    return nullptr;
  }
  // Ids start at 1 because a primary key of 0 asks the table to pick the next free id.
  for (int i = 1; i <= rows; ++i) {
    const std::vector<FieldValue> row = {{"ID", uint64_t(i)},
                                         {"Name", harbor::ToBytes("p" + std::to_string(i))},
                                         {"Age", int16_t(i % 90)}};
    if (!(*t)->InsertRow(row).ok()) return nullptr;
  }
  return *t;
}

bool Write(const std::string& dir, const std::string& name, const Bytes& file) {
  // Even a database without tables has bytes in its file, so an empty buffer can only mean that
  // Build gave up.
  if (file.empty()) {
    std::fprintf(stderr, "%s: building failed\n", name.c_str());
    return false;
  }
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // The results are joined with &=, which does not short-circuit: after one seed fails the others
  // are still built and written.
  bool good = Write(dir, "empty.db", Build([](harbor::DB&) { return true; }));

  good &= Write(dir, "rows.db", Build([](harbor::DB& db) {
                  harbor::Table* t = People(db, 60);
                  if (t == nullptr) return false;
                  // Removes ids 10 to 19, leaving 50 of the 60 rows.
                  for (uint64_t id = 10; id < 20; ++id)
                    (void)t->DeleteRow("pk_id", harbor::EncodeKey(id));
                  // UpdateRow builds the row from these values alone, so row 30 keeps its key,
                  // gets age 1 and has its name reset to zeros.
                  return t
                      ->UpdateRow("pk_id", harbor::EncodeKey(30),
                                  {{"ID", uint64_t{30}}, {"Age", int16_t{1}}})
                      .ok();
                }));

  // Two leaves merged back into one, and data pages emptied onto the free
  // list.
  good &= Write(dir, "freed.db", Build([](harbor::DB& db) {
                  auto t = db.CreateTable(
                      "N", {{harbor::FieldType_8byte, "ID"}, {harbor::FieldType_2byte, "Age"}});
                  if (!t.ok() || !(*t)->CreateIndex("pk", harbor::kIndexPrimary, {0}).ok()) {
                    return false;
                  }
                  for (uint64_t id = 1; id <= 1600; ++id) {
                    if (!(*t)->InsertRow({{"ID", id}, {"Age", int16_t(1)}}).ok()) return false;
                  }
                  // Committing here makes the 1600 rows part of an earlier commit, so the deletes
                  // below change pages that already belong to the file's committed state.
                  if (!db.Commit().ok()) return false;
                  // Deletes from the low end of the key range, leaving ids 901 to 1600, that is
                  // 700 rows.
                  for (uint64_t id = 1; id <= 900; ++id) {
                    if (!(*t)->DeleteRow("pk", harbor::EncodeKey(id)).ok()) return false;
                  }
                  return true;
                }));

  good &= Write(
      dir, "kinds.db", Build([](harbor::DB& db) {
        std::vector<FieldInfo> fields;
        // One field for each type code from 1 to 10; the field named f4 has code 4 and sits at
        // position 3.
        for (uint8_t type = 1; type <= 10; ++type) {
          fields.push_back({type, "f" + std::to_string(type)});
        }
        auto t = db.CreateTable("Kinds", fields);
        // Positions count from zero, so {3} picks f4, which receives the 64-bit id a primary index
        // needs as its key.
        if (!t.ok() || !(*t)->CreateIndex("by4", harbor::kIndexPrimary, {3}).ok()) {
          return false;
        }
        for (uint64_t id = 1; id <= 20; ++id) {
          // The seven fields not named here are stored as zeros.
          if (!(*t)->InsertRow({{"f4", id}, {"f1", uint8_t(id)}, {"f9", harbor::ToBytes("x")}})
                   .ok()) {
            return false;
          }
        }
        return true;
      }));

  // A commit stopped right after its mark: the file names a committed log
  // whose home pages were never written.
  {
    auto fs = MemFileSystem::Create();
    harbor::core::OpenOptions options;
    options.fs = fs;
    {
      // The inner scope destroys this handle before the next open, since one handle at a time may
      // write a file.
      auto db = harbor::core::OpenDatabase("db", options);
      good &= db.ok() && People(**db, 40) != nullptr && (*db)->Close().ok();
    }
    // The same files, now behind a limit of two flushes counted from the coming open. The 40 rows
    // above were committed without any limit.
    options.fs = std::make_shared<StoppingFs>(fs, 2);
    {
      auto db = harbor::core::OpenDatabase("db", options);
      harbor::Table* t = db.ok() ? (*db)->FindTable("People") : nullptr;
      good &= t != nullptr;
      if (t != nullptr) {
        (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
        // Ids 100 to 109 lie beyond the 40 existing rows, so none of them meets a taken key.
        for (uint64_t id = 100; id < 110; ++id) (void)t->InsertRow({{"ID", id}});
        (void)t->DeleteRow("pk_id", harbor::EncodeKey(3));
        // Here the commit has to fail. Success would mean its pages had reached their places, and
        // the seed would not hold the state it is meant to show.
        good &= !(*db)->Commit().ok();
      }
    }
    // Read once the second handle is gone. Its writes stay refused to the end, because the count
    // never goes up again, so destroying it cannot write the missing pages.
    good &= Write(dir, "pending_log.db", fs->File("db"));
  }
  // Exit status 1 means at least one seed was not produced as intended; 2 is kept for wrong usage.
  return good ? 0 : 1;
}
