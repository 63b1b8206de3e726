// harbor against SQLite (WAL mode, synchronous=FULL), workload by workload,
// in one run, printed as a table of absolute figures and ratios.
//
//   cmake --workflow --preset compare          200 000 rows
//   cmake --workflow --preset compare-quick    20 000 rows, a quick check
//   build/bench/bench/harbor_compare [rows] [--repeat R] [--secondary-rows N]
//
// Then the workloads of tables with secondary indexes (compare_secondary.cc),
// on N rows, five times `rows` unless given.
//
// Rows are an 8-byte unsigned ID (the primary key), a 32-byte name and a
// 16-bit age; SQLite stores the same 32 name bytes as a blob. Keys are the
// even numbers 2 .. 2 x rows, so odd keys miss. Both stores run with their
// default options; every workload that is one commit runs inside one
// transaction.
//
// Each store runs in a child process of its own, so that peak memory is its
// own and neither warms the other's caches; the figures come back through a
// pipe. With --repeat R each store runs R times and every figure is the best
// of its R runs (this machine is shared and noisy). Device flushes and writes
// are counted below each store's file layer: a counting file for harbor, a
// counting VFS for SQLite.
#include <sqlite3.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compare_secondary.h"
#include "compare_support.h"
#include "core/db/database.h"
#include "core/storage/os_file.h"
#include "harbor/db.h"

namespace {

using namespace compare;

// ---------------------------------------------------------------- setup ----

struct Config {
  uint64_t rows = 200000;
  uint64_t changes = 20000;  // rows updated, and rows deleted, in one transaction
  uint64_t lookups = 200000;
  uint64_t commits = 200;
  int repeat = 1;
  SecondaryConfig secondary;
};

int16_t AgeOf(uint64_t id, uint64_t salt) { return static_cast<int16_t>((id + salt) % 100); }

// What a workload sequence measures. Plain doubles, so that the struct can
// cross the pipe as bytes.
struct Figures {
  double loadOrdered = 0;  // seconds
  double loadRandom = 0;   // seconds
  double lookup = 0;       // seconds per lookup
  double miss = 0;         // seconds per lookup
  double update = 0;       // seconds, for all the changed rows
  double del = 0;          // seconds
  double commit = 0;       // seconds per durable one-row commit
  double flushesPerCommit = 0;
  double writesPerCommit = 0;
  double kibPerCommit = 0;
  double bytesPerRowOrdered = 0;
  double bytesPerRowRandom = 0;
  double peakLoadMiB = 0;   // above the resident size before the load
  double peakAfterMiB = 0;  // lookups, changes and commits on the loaded table
};

// Keys: the even numbers 2 .. 2 x rows, in key order and in a fixed random
// order; the rows changed and deleted; the lookup sequence.
struct Keys {
  std::vector<uint64_t> ordered, shuffled, lookups, updates, deletes;
  explicit Keys(const Config& c) {
    for (uint64_t i = 1; i <= c.rows; ++i) ordered.push_back(2 * i);
    std::mt19937_64 rng(20260101);
    shuffled = ordered;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<uint64_t> pick = ordered;
    std::shuffle(pick.begin(), pick.end(), rng);
    updates.assign(pick.begin(), pick.begin() + static_cast<ptrdiff_t>(c.changes));
    deletes.assign(pick.begin() + static_cast<ptrdiff_t>(c.changes),
                   pick.begin() + static_cast<ptrdiff_t>(2 * c.changes));
    for (uint64_t i = 0; i < c.lookups; ++i) lookups.push_back(ordered[rng() % ordered.size()]);
  }
};

// I/O counts below a store's file layer, shared by both stores' seams.
struct IoCounts {
  std::atomic<uint64_t> syncs{0}, writes{0}, bytes{0};
};
IoCounts g_io;

// ---------------------------------------------------------------- harbor ----

// Counts the flushes and writes that reach the operating system.
class CountingFile final : public harbor::core::OsFile {
 public:
  explicit CountingFile(std::unique_ptr<harbor::core::OsFile> inner) : inner_(std::move(inner)) {}
  harbor::Error ReadAt(uint64_t off, harbor::core::MutableByteView buf) override {
    return inner_->ReadAt(off, buf);
  }
  harbor::Error WriteAt(uint64_t off, harbor::core::ByteView buf) override {
    ++g_io.writes;
    g_io.bytes += buf.size();
    return inner_->WriteAt(off, buf);
  }
  harbor::Result<uint64_t> Size() override { return inner_->Size(); }
  harbor::Error Truncate(uint64_t size) override { return inner_->Truncate(size); }
  harbor::Error Sync() override {
    ++g_io.syncs;
    return inner_->Sync();
  }
  harbor::Error TryLock(harbor::core::LockMode mode) override { return inner_->TryLock(mode); }
  harbor::Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<harbor::core::OsFile> inner_;
};

// The operating system's files, each wrapped in a CountingFile.
class CountingFileSystem final : public harbor::core::OsFileSystem {
 public:
  harbor::Result<std::unique_ptr<harbor::core::OsFile>> Open(const std::string& path,
                                                             bool readOnly) override {
    return wrap(inner_->Open(path, readOnly));
  }
  harbor::Result<NewFile> CreateTemporary(const std::string& path) override {
    auto created = inner_->CreateTemporary(path);
    if (!created.ok()) return created.error();
    NewFile out = std::move(created).value();
    out.file = std::make_unique<CountingFile>(std::move(out.file));
    return out;
  }
  harbor::Error MoveNoReplace(const std::string& from, const std::string& to) override {
    return inner_->MoveNoReplace(from, to);
  }
  harbor::Error Remove(const std::string& path) override { return inner_->Remove(path); }
  harbor::Error SyncDirectory(const std::string& path) override {
    return inner_->SyncDirectory(path);
  }

 private:
  static harbor::Result<std::unique_ptr<harbor::core::OsFile>> wrap(
      harbor::Result<std::unique_ptr<harbor::core::OsFile>> opened) {
    if (!opened.ok()) return opened.error();
    return std::unique_ptr<harbor::core::OsFile>(
        std::make_unique<CountingFile>(std::move(opened).value()));
  }
  std::shared_ptr<harbor::core::OsFileSystem> inner_ = harbor::core::PosixFileSystem();
};

// How the harbor runs open their file: the default, or (to show what page
// checksums cost) a file created without them, and a cache of 1 MiB so
// that lookups read pages from the file, where they are checked.
struct HarborVariant {
  bool checksums = true;
  bool smallCache = false;
};
HarborVariant g_variant;

std::unique_ptr<harbor::DB> OpenHarbor(const std::string& path) {
  harbor::core::OpenOptions options;
  options.fs = std::make_shared<CountingFileSystem>();
  options.pageChecksums = g_variant.checksums;
  if (g_variant.smallCache) options.cacheBytes = int64_t{1} << 20;
  auto db = harbor::core::OpenDatabase(path, options);
  Check(db.ok(), "harbor open");
  return std::move(db).value();
}

std::vector<harbor::FieldValue> HarborRow(uint64_t id, uint64_t salt) {
  return {{"ID", id}, {"Name", NameOf(id, salt)}, {"Age", AgeOf(id, salt)}};
}

class HarborStore {
 public:
  static constexpr const char* kName = "harbor";

  void Create(const std::string& path) {
    path_ = path;
    db_ = OpenHarbor(path);
    auto t = db_->CreateTable("T", {{harbor::FieldType_8byte, "ID"},
                                    {harbor::FieldType_32byte, "Name"},
                                    {harbor::FieldType_2byte, "Age"}});
    Check(t.ok(), "harbor create table");
    table_ = *t;
    Check(table_->CreateIndex("pk", harbor::kIndexPrimary, {0}).ok(), "harbor create index");
    Check(db_->Commit().ok(), "harbor commit");
  }
  void Reopen() {
    Close();
    db_ = OpenHarbor(path_);
    table_ = db_->FindTable("T");
    Check(table_ != nullptr, "harbor find table");
  }
  void Close() {
    if (db_) Check(db_->Close().ok(), "harbor close");
    db_.reset();
    table_ = nullptr;
  }
  uint64_t FileBytes() const { return FileSize(path_); }

  void Begin() {
    auto txn = db_->BeginTransaction();
    Check(txn.ok(), "harbor begin");
    txn_ = std::move(txn).value();
  }
  void End() {
    Check(txn_->Commit().ok(), "harbor transaction commit");
    txn_.reset();
  }
  void Commit() { Check(db_->Commit().ok(), "harbor commit"); }

  void Insert(uint64_t id) { Check(table_->InsertRow(HarborRow(id, 0)).ok(), "harbor insert"); }
  bool Lookup(uint64_t id) {
    const harbor::ByteString key = harbor::EncodeKey(id);
    return table_->SearchByIndex("pk", key).ok();
  }
  void Update(uint64_t id, uint64_t salt) {
    const harbor::ByteString key = harbor::EncodeKey(id);
    Check(table_->UpdateRow("pk", key, HarborRow(id, salt)).ok(), "harbor update");
  }
  void Delete(uint64_t id) {
    const harbor::ByteString key = harbor::EncodeKey(id);
    Check(table_->DeleteRow("pk", key).ok(), "harbor delete");
  }

 private:
  std::string path_;
  std::unique_ptr<harbor::DB> db_;
  harbor::Table* table_ = nullptr;
  std::unique_ptr<harbor::Transaction> txn_;
};

// ---------------------------------------------------------------- SQLite ----

// A VFS over the default one that counts xSync and xWrite on every file
// (database, WAL and shared-memory index alike).
struct CountingSqliteFile {
  sqlite3_file base;
  sqlite3_file* real;  // the underlying file, allocated right behind this struct
};
sqlite3_vfs* g_realVfs = nullptr;

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<CountingSqliteFile*>(f)->real; }

int cClose(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int cRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return Real(f)->pMethods->xRead(Real(f), b, n, o);
}
int cWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  ++g_io.writes;
  g_io.bytes += static_cast<uint64_t>(n);
  return Real(f)->pMethods->xWrite(Real(f), b, n, o);
}
int cTruncate(sqlite3_file* f, sqlite3_int64 n) { return Real(f)->pMethods->xTruncate(Real(f), n); }
int cSync(sqlite3_file* f, int flags) {
  ++g_io.syncs;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int cFileSize(sqlite3_file* f, sqlite3_int64* n) {
  return Real(f)->pMethods->xFileSize(Real(f), n);
}
int cLock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
int cUnlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int cCheckReserved(sqlite3_file* f, int* r) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), r);
}
int cFileControl(sqlite3_file* f, int op, void* a) {
  return Real(f)->pMethods->xFileControl(Real(f), op, a);
}
int cSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int cDevChars(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int cShmMap(sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
  return Real(f)->pMethods->xShmMap(Real(f), pg, sz, ext, p);
}
int cShmLock(sqlite3_file* f, int off, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), off, n, flags);
}
void cShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int cShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }
int cFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return Real(f)->pMethods->xFetch(Real(f), o, n, p);
}
int cUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), o, p);
}

const sqlite3_io_methods kCountingMethods = {
    3,        cClose,      cRead,          cWrite,       cTruncate,   cSync,     cFileSize,
    cLock,    cUnlock,     cCheckReserved, cFileControl, cSectorSize, cDevChars, cShmMap,
    cShmLock, cShmBarrier, cShmUnmap,      cFetch,       cUnfetch};

int cOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  auto* cf = reinterpret_cast<CountingSqliteFile*>(f);
  cf->real = reinterpret_cast<sqlite3_file*>(cf + 1);
  const int rc = g_realVfs->xOpen(g_realVfs, name, cf->real, flags, outFlags);
  // A file the real VFS did not open has no methods to forward to.
  cf->base.pMethods = cf->real->pMethods != nullptr ? &kCountingMethods : nullptr;
  (void)vfs;
  return rc;
}

void RegisterCountingVfs() {
  static sqlite3_vfs vfs;
  g_realVfs = sqlite3_vfs_find(nullptr);
  vfs = *g_realVfs;
  vfs.zName = "counting";
  vfs.szOsFile = static_cast<int>(sizeof(CountingSqliteFile)) + g_realVfs->szOsFile;
  vfs.xOpen = cOpen;
  vfs.pAppData = nullptr;
  Check(sqlite3_vfs_register(&vfs, /*makeDflt=*/0) == SQLITE_OK, "register VFS");
}

class SqliteStore {
 public:
  static constexpr const char* kName = "SQLite";

  void Create(const std::string& path) {
    path_ = path;
    open();
    exec("CREATE TABLE T(ID INTEGER PRIMARY KEY, Name BLOB, Age INTEGER)");
  }
  void Reopen() {
    Close();
    open();
  }
  void Close() {
    for (sqlite3_stmt* s : {insert_, select_, update_, delete_}) sqlite3_finalize(s);
    insert_ = select_ = update_ = delete_ = nullptr;
    if (db_ != nullptr) Check(sqlite3_close(db_) == SQLITE_OK, "sqlite close");
    db_ = nullptr;
  }
  // After a close the WAL has been checkpointed into the database and removed.
  uint64_t FileBytes() const { return FileSize(path_) + FileSize(path_ + "-wal"); }

  void Begin() { exec("BEGIN"); }
  void End() { exec("COMMIT"); }
  void Commit() {}  // every statement outside BEGIN .. COMMIT is its own durable commit

  void Insert(uint64_t id) {
    const std::vector<uint8_t> name = NameOf(id, 0);
    sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(id));
    sqlite3_bind_blob(insert_, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert_, 3, AgeOf(id, 0));
    step(insert_, "sqlite insert");
  }
  bool Lookup(uint64_t id) {
    sqlite3_bind_int64(select_, 1, static_cast<sqlite3_int64>(id));
    const int rc = sqlite3_step(select_);
    bool found = false;
    if (rc == SQLITE_ROW) {
      // Read the values out, as harbor's lookup decodes its row.
      found = sqlite3_column_int64(select_, 0) == static_cast<sqlite3_int64>(id) &&
              sqlite3_column_bytes(select_, 1) == 32 &&
              sqlite3_column_blob(select_, 1) != nullptr && sqlite3_column_int(select_, 2) >= 0;
    } else {
      Check(rc == SQLITE_DONE, "sqlite lookup");
    }
    sqlite3_reset(select_);
    return found;
  }
  void Update(uint64_t id, uint64_t salt) {
    const std::vector<uint8_t> name = NameOf(id, salt);
    sqlite3_bind_blob(update_, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(update_, 2, AgeOf(id, salt));
    sqlite3_bind_int64(update_, 3, static_cast<sqlite3_int64>(id));
    step(update_, "sqlite update");
    Check(sqlite3_changes(db_) == 1, "sqlite update changed one row");
  }
  void Delete(uint64_t id) {
    sqlite3_bind_int64(delete_, 1, static_cast<sqlite3_int64>(id));
    step(delete_, "sqlite delete");
    Check(sqlite3_changes(db_) == 1, "sqlite delete changed one row");
  }

 private:
  // Statements that name the table are prepared again once it exists.
  void open() {
    db_ = SqliteOpen(path_, "counting");
    insert_ = SqlitePrepare(db_, "INSERT INTO T VALUES(?,?,?)");
    select_ = SqlitePrepare(db_, "SELECT ID, Name, Age FROM T WHERE ID=?");
    update_ = SqlitePrepare(db_, "UPDATE T SET Name=?, Age=? WHERE ID=?");
    delete_ = SqlitePrepare(db_, "DELETE FROM T WHERE ID=?");
  }
  void exec(const char* sql) { SqliteExec(db_, sql); }
  static void step(sqlite3_stmt* st, const char* what) { SqliteStep(st, what); }

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
};

// -------------------------------------------------------------- workloads ----

// Loads `keys` in one transaction into a new table; returns the seconds.
template <typename Store>
double Load(Store& s, const std::vector<uint64_t>& keys) {
  const Clock::time_point t0 = Clock::now();
  s.Begin();
  for (uint64_t k : keys) s.Insert(k);
  s.End();
  return Since(t0);
}

template <typename Store>
Figures RunAll(const Config& c, const Keys& keys) {
  Figures f;
  Store s;

  // Bulk load in key order, then the file size once the store has closed it.
  s.Create(Scratch(std::string(Store::kName) + "_ordered.db"));
  s.Reopen();  // statements prepared against the new table
  ResetPeak();
  const uint64_t rssBefore = StatusKiB("VmRSS:");
  f.loadOrdered = Load(s, keys.ordered);
  f.peakLoadMiB = PeakAboveMiB(rssBefore);
  s.Close();
  f.bytesPerRowOrdered = static_cast<double>(s.FileBytes()) / static_cast<double>(c.rows);

  // Lookups on the reopened file: one untimed pass over every key warms the
  // caches, then the timed ones. Misses ask for the odd key after a present
  // one.
  s.Reopen();
  ResetPeak();
  const uint64_t rssOpen = StatusKiB("VmRSS:");
  for (uint64_t k : keys.shuffled) Check(s.Lookup(k), "warm-up lookup");
  Clock::time_point t0 = Clock::now();
  for (uint64_t k : keys.lookups) Check(s.Lookup(k), "lookup");
  f.lookup = Since(t0) / static_cast<double>(keys.lookups.size());
  t0 = Clock::now();
  for (uint64_t k : keys.lookups) Check(!s.Lookup(k + 1), "miss");
  f.miss = Since(t0) / static_cast<double>(keys.lookups.size());

  // Changes of many rows, each set in one transaction.
  t0 = Clock::now();
  s.Begin();
  for (uint64_t k : keys.updates) s.Update(k, 1);
  s.End();
  f.update = Since(t0);
  t0 = Clock::now();
  s.Begin();
  for (uint64_t k : keys.deletes) s.Delete(k);
  s.End();
  f.del = Since(t0);

  // Durable one-row commits, with what each costs the device.
  g_io.syncs = g_io.writes = g_io.bytes = 0;
  t0 = Clock::now();
  for (uint64_t i = 0; i < c.commits; ++i) {
    s.Update(keys.updates[i % keys.updates.size()], 2 + i);
    s.Commit();
  }
  const double n = static_cast<double>(c.commits);
  f.commit = Since(t0) / n;
  f.flushesPerCommit = static_cast<double>(g_io.syncs.load()) / n;
  f.writesPerCommit = static_cast<double>(g_io.writes.load()) / n;
  f.kibPerCommit = static_cast<double>(g_io.bytes.load()) / 1024.0 / n;
  f.peakAfterMiB = PeakAboveMiB(rssOpen);
  s.Close();

  // Bulk load in random key order into a new file.
  s.Create(Scratch(std::string(Store::kName) + "_random.db"));
  s.Reopen();
  f.loadRandom = Load(s, keys.shuffled);
  s.Close();
  f.bytesPerRowRandom = static_cast<double>(s.FileBytes()) / static_cast<double>(c.rows);
  return f;
}

// --------------------------------------------------------------- report ----

std::string Machine() {
  std::string cpu = "unknown CPU";
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  uname(&u);
  return cpu + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, " + u.sysname + " " +
         u.release;
}

// What page checksums cost: harbor with them against a file without them,
// with the default cache and with a 1 MiB one (lookups then read most pages
// from the file, and check each).
void PrintChecksumCost(const Figures& on, const Figures& off, const Figures& onSmall,
                       const Figures& offSmall) {
  std::printf("\nwhat page checksums cost (harbor, a file with them and one without)\n\n");
  PrintTable(
      {
          {"bulk load in key order + commit", on.loadOrdered, off.loadOrdered, 1e3, "ms"},
          {"bulk load in random order + commit", on.loadRandom, off.loadRandom, 1e3, "ms"},
          {"point lookup, warm", on.lookup, off.lookup, 1e6, "us"},
          {"point lookup, 1 MiB cache", onSmall.lookup, offSmall.lookup, 1e6, "us"},
          {"update, one transaction", on.update, off.update, 1e3, "ms"},
          {"update, one transaction, 1 MiB cache", onSmall.update, offSmall.update, 1e3, "ms"},
          {"delete, one transaction", on.del, off.del, 1e3, "ms"},
          {"durable one-row commit", on.commit, off.commit, 1e6, "us"},
      },
      {.left = "checksums", .right = "none", .width = 14, .must = false});
}

void Print(const Config& c, const Figures& h, const Figures& s) {
  char date[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
  std::printf("harbor vs SQLite %s (WAL, synchronous=FULL), %llu rows, best of %d, %s\n",
              sqlite3_libversion(), static_cast<unsigned long long>(c.rows), c.repeat, date);
  std::printf("machine: %s\n\n", Machine().c_str());

  const std::string changed = std::to_string(c.changes);
  const std::string upd = "update " + changed + " rows, one transaction";
  const std::string del = "delete " + changed + " rows, one transaction";
  PrintTable({
      {"bulk load in key order + commit", h.loadOrdered, s.loadOrdered, 1e3, "ms",
       RatioAtMost(h.loadOrdered, s.loadOrdered, 1.5)},
      {"bulk load in random order + commit", h.loadRandom, s.loadRandom, 1e3, "ms",
       RatioAtMost(h.loadRandom, s.loadRandom, 1.5)},
      {"point lookup, warm", h.lookup, s.lookup, 1e6, "us", RatioAtMost(h.lookup, s.lookup, 1.0)},
      {"lookup miss", h.miss, s.miss, 1e6, "us", RatioAtMost(h.miss, s.miss, 1.0)},
      {upd, h.update, s.update, 1e3, "ms", RatioAtMost(h.update, s.update, 1.5)},
      {del, h.del, s.del, 1e3, "ms", RatioAtMost(h.del, s.del, 1.5)},
      {"durable one-row commit", h.commit, s.commit, 1e6, "us"},
      {"  device flushes per commit", h.flushesPerCommit, s.flushesPerCommit, 1, ""},
      {"  writes per commit", h.writesPerCommit, s.writesPerCommit, 1, ""},
      {"  KiB written per commit", h.kibPerCommit, s.kibPerCommit, 1, "KiB"},
      {"bytes per row, key-order load", h.bytesPerRowOrdered, s.bytesPerRowOrdered, 1, "B",
       RatioAtMost(h.bytesPerRowOrdered, s.bytesPerRowOrdered, 1.7)},
      {"bytes per row, random-order load", h.bytesPerRowRandom, s.bytesPerRowRandom, 1, "B"},
      {"peak memory above start, load", h.peakLoadMiB, s.peakLoadMiB, 1, "MiB"},
      {"peak memory above start, after load", h.peakAfterMiB, s.peakAfterMiB, 1, "MiB"},
  });
}

Config ParseArgs(int argc, char** argv) {
  Config c;
  uint64_t secondaryRows = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--repeat" && i + 1 < argc) {
      c.repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--secondary-rows" && i + 1 < argc) {
      secondaryRows = std::strtoull(argv[++i], nullptr, 10);
    } else if (!a.empty() && a[0] != '-') {
      c.rows = std::max<uint64_t>(100, std::strtoull(a.c_str(), nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [rows] [--repeat R] [--secondary-rows N]\n", argv[0]);
      std::exit(2);
    }
  }
  // The changed rows are a tenth of the table, as 20 000 are of 200 000.
  c.changes = c.rows / 10;
  c.lookups = c.rows;
  // The tables with secondary indexes are five times larger: 1 000 000 rows
  // beside 200 000.
  c.secondary = SecondaryConfig::For(secondaryRows != 0 ? secondaryRows : 5 * c.rows);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const Config c = ParseArgs(argc, argv);
  RegisterCountingVfs();
  const Keys keys(c);
  std::vector<Figures> h, s, off, onSmall, offSmall;
  for (int r = 0; r < c.repeat; ++r) {
    // Alternating, so that a slow spell of the machine does not fall on one
    // store only.
    g_variant = {};
    h.push_back(InChild<Figures>("harbor", [&] { return RunAll<HarborStore>(c, keys); }));
    s.push_back(InChild<Figures>("SQLite", [&] { return RunAll<SqliteStore>(c, keys); }));
    g_variant = {.checksums = false};
    off.push_back(InChild<Figures>("harbor", [&] { return RunAll<HarborStore>(c, keys); }));
    g_variant = {.checksums = true, .smallCache = true};
    onSmall.push_back(InChild<Figures>("harbor", [&] { return RunAll<HarborStore>(c, keys); }));
    g_variant = {.checksums = false, .smallCache = true};
    offSmall.push_back(InChild<Figures>("harbor", [&] { return RunAll<HarborStore>(c, keys); }));
  }
  Print(c, Best(h), Best(s));
  PrintChecksumCost(Best(h), Best(off), Best(onSmall), Best(offSmall));
  std::fflush(stdout);
  RunSecondaryWorkloads(c.secondary, c.repeat);
  return 0;
}
