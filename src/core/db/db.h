// An open database: the header record, the table catalog, the file with its
// buffer pool, and the commit machinery.
//
// Locking: one database-wide mutex serialises every public operation and
// every commit (explicit, timer, dirty threshold, close). Between collecting
// the dirty pages and writing them home the file still holds old images, so
// nothing may read or write pages while a commit runs; the lock gives that.
// A dirty threshold reached inside an operation only raises a flag; what it
// asks for runs when the operation ends, never in its middle.
//
// The dirty threshold and memory. Outside a transaction, once the pool holds
// `dirtyPageThreshold` changed pages, the operation that got there ends by
// writing the least recently used of them to their places in the file, down
// to three quarters of the threshold, without a commit. Only pages that no
// commit has counted yet qualify (new pages past the last commit's end): the
// file's header does not name them, so a crash before the next commit
// leaves them as space past the committed pages, which the next open cuts
// off, and that commit flushes them before its log can make anything name
// them. Each such page is written once per time it leaves the pool, never
// through the log. Only when the changed pages left are mostly pages of
// earlier commits (which must reach the file through the log) does the
// operation end with a commit instead. So outside a transaction the page
// images held are at most the clean-page cache (`cacheBytes`) plus
// `dirtyPageThreshold` changed pages, plus the pages one operation adds
// before it ends, plus 4 bytes of bookkeeping for each page written ahead
// of its commit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/db/auto_commit_timer.h"
#include "core/db/integrity_check.h"
#include "core/db/transaction.h"
#include "core/page/page.h"
#include "core/storage/file.h"
#include "core/storage/header_page.h"
#include "core/storage/os_file.h"
#include "core/table/table_page.h"
#include "harbor/db.h"
#include "harbor/error.h"
#include "harbor/field.h"
#include "harbor/integrity.h"

namespace harbor::core {

inline constexpr int64_t DefaultBufferPoolCapacity = 1000;
// 64 MiB of changed pages: room for the leaves of a few secondary indexes
// over a million random keys, so a load writes each page about once.
inline constexpr int64_t DefaultDirtyThreshold = 4096;
inline constexpr int64_t DefaultCacheBytes = int64_t{16} << 20;
inline constexpr std::chrono::nanoseconds DefaultAutoCommitDelay = std::chrono::seconds(1);
inline constexpr int64_t DefaultNewPagesFirst = 32;
// Pages a backup copies per hold of the database lock: what a writer waits
// for at most while a backup runs (about 16 MiB read and written).
inline constexpr uint32_t DefaultBackupChunkPages = 1000;

struct OpenOptions {
  // Opened without writing anything: no file is created, a log left by a
  // crash is applied in memory only, and changes are refused. A shared lock
  // lets readers share the file while no writer has it.
  bool readOnly = false;
  // Where the file lives; the operating system's files when empty.
  std::shared_ptr<OsFileSystem> fs;
  // See harbor::OpenOptions.
  int64_t cacheBytes = DefaultCacheBytes;
  int64_t dirtyPageThreshold = DefaultDirtyThreshold;
  std::chrono::nanoseconds autoCommitDelay = DefaultAutoCommitDelay;
  // A commit that adds at least this many pages past the end of the last
  // commit's pages writes them to their places and flushes before it writes
  // its log, which then leaves them out: each is written once instead of
  // twice, for one more flush. Zero or less: every page goes through the log.
  int64_t newPagesFirst = DefaultNewPagesFirst;
  // See DefaultBackupChunkPages; tests make it small, so that commits fall
  // between the steps of a small database's backup.
  uint32_t backupChunkPages = DefaultBackupChunkPages;
  // Whether a file this open creates carries page checksums. Off only to
  // build files as earlier versions wrote them, for tests and tools.
  bool pageChecksums = true;
};

// `err` with `what` in front; a kCorrupt error also names the file first
// (once, whether or not the layer below already did).
Error InFile(const std::string& path, const std::string& what, const Error& err);

class DB {
 public:
  static Result<std::unique_ptr<DB>> Open(const std::string& path, const OpenOptions& options = {});

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Rolls back a transaction still open, then commits and closes; the file
  // is released whatever it returns.
  Error Close();
  // Makes every change so far durable through one log commit. Refused while
  // a transaction is open: its changes must not reach the file before its
  // own commit. A failed commit started in the background (by the timer or
  // the dirty threshold) since the last call is reported here, wrapped, even
  // if this one worked.
  Error Commit();
  // Row changes arm a timer that commits once nothing changed for `delay`;
  // zero or less switches it off and cancels a pending commit.
  void SetAutoCommitDelay(std::chrono::nanoseconds delay);
  // Called after every row change: re-arms the auto-commit timer.
  void NotifyWrite();

  // Starts a transaction (see transaction.h). One at a time: a second one
  // while one is open is refused. Changes pending from before stay pending;
  // the transaction's commit makes them durable too, its rollback keeps them.
  Result<std::shared_ptr<Transaction>> BeginTransaction();

  // Walks the database as it stands (uncommitted changes included); with
  // `owners`, also says which structure uses each page.
  IntegrityReport CheckIntegrity(PageOwners* owners = nullptr);

  // The log the file's header named when it was opened, and what became of
  // it: replayed (it carried its commit mark) or discarded. For a read-only
  // handle both happened in memory only; the file still names the log.
  struct LogAtOpen {
    uint32_t first = 0;  // 0: the header named no log
    uint32_t last = 0;
    bool replayed = false;
  };
  const LogAtOpen& logAtOpen() const { return logAtOpen_; }
  // What a read-only open found damaged and read past (a writable open
  // refuses such a file): the header record's checksum, the catalogs.
  const std::vector<Error>& damageAtOpen() const { return damageAtOpen_; }

  // Adds a table; see TablePage::Create for what is refused.
  Result<Table*> CreateTable(std::string_view name, std::span<const FieldInfo> fields);
  // The live table of that name, or nullptr.
  Table* FindTable(std::string_view name);
  // Schema changes (db_schema.cc). Each is one change of the catalog and its
  // pages: it reaches the file with one commit, or is undone whole by a
  // rollback, and a crash leaves the state before or after it. Pages a drop
  // gives back return to the free list with that commit.
  //
  // Drops the live table `name`: its record is marked deleted, every page it
  // owns is given back, the name is free, and its handles are refused with
  // kTableNotFound. kTableNotFound when no live table has the name.
  Error DropTable(std::string_view name);
  // Drops the index `name` of `table` the same way; kIndexNotFound when the
  // table has none of that name. The index that stores the table's rows is
  // refused (kInvalidArgument): dropping the table drops it.
  Error DropIndex(Table& table, std::string_view name);
  // Every live table as the catalog describes it, in creation order
  // (db_scan.cc).
  Result<std::vector<TableDescription>> Tables();
  // A copy of the last commit in a new file at `path` (see harbor::DB::Backup;
  // backup.cc), made in `fs`, the database's own file system when null.
  Error Backup(const std::string& path, OsFileSystem* fs = nullptr);
  // The last commit, packed into a new file at `path` (see
  // harbor::DB::CompactTo; compact.cc).
  Error CompactTo(const std::string& path, CompactStats* stats = nullptr);
  // For tests: called between two steps of every backup, the lock free.
  void SetBackupStepHook(std::function<void()> hook) { backupStepHook_ = std::move(hook); }
  // The file system the database file lives in.
  const std::shared_ptr<OsFileSystem>& fileSystem() const { return fs_; }

  // Page writes the file has taken so far: a scan that kept pages between
  // two steps under the lock knows them current while this stays the same.
  uint64_t pageWrites() const { return file_->pageWrites(); }
  // Damage found below the database names the page; the user also needs the
  // file. A kCorrupt error comes back led by the file's path, others as
  // they are.
  Error NamingFile(Error err) const;
  template <typename T>
  Result<T> NamingFile(Result<T> r) const {
    if (r.ok()) return r;
    return NamingFile(r.error());
  }

  // Holds the database lock for one public operation. A commit that the
  // dirty threshold asked for runs when the operation's work is done, before
  // the lock is released.
  class OpScope {
   public:
    explicit OpScope(DB& db) : db_(db), lock_(db.mu_) { db_.writeFault_ = Error(); }
    ~OpScope();
    OpScope(const OpScope&) = delete;
    OpScope& operator=(const OpScope&) = delete;
    bool closed() const { return db_.closed_; }
    // The first page write that an open transaction refused during this
    // operation (ok when none): the operation must fail with it even where
    // the layer below did not pass the write's error on.
    const Error& writeFault() const { return db_.writeFault_; }

   private:
    DB& db_;
    std::unique_lock<std::mutex> lock_;
  };

  // For tests and tools: a copy of the in-memory header (taken under the
  // database lock, since a timer commit may be changing it) and the page
  // callbacks.
  HeaderPage header();
  const HandleDb& handle() const { return handle_; }
  File& file() { return *file_; }
  bool readOnly() const { return readOnly_; }
  // For the upgrade to page checksums (db_upgrade.h): `flags` join the
  // header's GlobalFlags in memory and reach the file with the next commit,
  // in one piece with the pages that commit writes.
  void AddGlobalFlags(uint64_t flags);

 private:
  friend class Transaction;
  explicit DB(std::unique_ptr<File> file);

  void bindHandle();
  Error loadCatalog();
  // Refuses (a writer) or notes (a reader) a file with checksums that is
  // shorter than the pages its header counts.
  Error checkFileLength();
  void updateTime();
  // What refuses a schema change before any work: a closed, read-only or
  // failed handle, or an open transaction's refused page write.
  Error schemaChangeRefusal() const;

  // The one place where every commit starts; the database lock is held.
  // With `txn`, its row changes join the log. `durable` (when given) tells
  // whether the commit is durable whatever it returns: its marked log was
  // flushed by a flush that worked. A commit that fails before that leaves
  // the file at the last commit and its changes pending, or fails the
  // handle (see failure_).
  Error commitLocked(const Transaction* txn = nullptr, bool* durable = nullptr);
  // The dirty threshold was reached outside a transaction: writes cold new
  // pages to their places, or commits when that cannot bring the pool back
  // under the threshold (see the top of this file).
  void relieveLocked();
  // Which pool pages writePagesEarly may take: past the last commit's end,
  // not where the last commit's log lies while a crash could still replay
  // it, and not given back (only a commit settles those, dropping their
  // images, and only a commit lets them be used again).
  struct EarlyEligible {
    uint32_t end = 0;  // 0: none
    uint32_t guardFirst = 0, guardLast = 0;
    const std::unordered_set<uint32_t>* freed = nullptr;
    bool operator()(uint32_t p) const {
      return end != 0 && p >= end && !(p >= guardFirst && p <= guardLast) &&
             (freed == nullptr || freed->count(p) == 0);
    }
  };
  EarlyEligible earlyEligible(const std::unordered_set<uint32_t>* freed) const;
  // Takes up to `count` of the least recently used changed pages that
  // `eligible` allows out of the pool and writes them to their places.
  Error writePagesEarly(int64_t count, const EarlyEligible& eligible);
  // Before a commit's log: makes the pages written early durable, writing
  // them again (from what reads return) after a flush that failed.
  Error flushPagesWrittenEarly();
  // After a commit failed before its log was durable: puts the last
  // commit's header back and flushes it (see db_commit.cc).
  Error dropFailedLog();
  // Makes the handle refuse every change from now on, for `why`.
  Error fail(const std::string& why);
  // Keeps the error of a commit nobody waits for, and hands it to the next
  // Commit or Close, wrapped around what that commit itself returned.
  void keepBackgroundError(const Error& err);
  Error withBackgroundError(Error err);
  // Transactions (transaction.cc); the database lock is held.
  Error onPageWrite(uint32_t page);  // the pool's page-write hook
  Error commitTransactionLocked(Transaction& txn);
  Error rollbackLocked(Transaction& txn);
  // How a transaction ends: committed, rolled back, or cut off by a handle
  // that failed or closed before its outcome was known.
  enum class TxnEnd { kCommitted, kRolledBack, kUnsettled };
  void endTransaction(Transaction& txn, TxnEnd end);
  // A table changed a row; the database lock is held (see db_commit.cc).
  void rowChanged();
  void stopAutoCommit();  // stops and drops the timer, waiting for a running callback
  void onTimer();

  // A backup's copy of the last commit (backup.cc): the pages it has not
  // taken yet, which a commit must hand it before overwriting them.
  struct PageSnapshot;
  // Writes the last commit into `out`, an empty file no one else knows,
  // chunk by chunk (see harbor::DB::Backup); `header` gets the copy's
  // header. The database lock must not be held.
  Error backupInto(File& out, HeaderPage& header);
  // A backup into a new temporary file beside `beside` (errors name it
  // `shownAs`, or its own name when that is empty): its path once it is
  // complete and flushed; on failure nothing is left behind.
  Result<std::string> backupToTemporary(OsFileSystem& fs, const std::string& beside,
                                        const std::string& shownAs);
  // Copies the pages in [first, end) that `snap` still lacks; the database
  // lock is held.
  void copySnapshotPages(PageSnapshot& snap, uint32_t first, uint32_t end);
  // Every page write of the file first goes by these; guarded by mu_.
  std::vector<PageSnapshot*> snapshots_;
  uint32_t backupChunkPages_ = DefaultBackupChunkPages;
  std::function<void()> backupStepHook_;

  HeaderPage header_;
  std::shared_ptr<OsFileSystem> fs_;
  std::unique_ptr<File> file_;
  HandleDb handle_;
  std::unique_ptr<TablePage> tables_;

  // Pages given back since the last commit. They reach the free list only
  // after a commit that stops using them is durable, so a crash can never
  // hand out a page that committed data still holds.
  std::vector<uint32_t> pendingFree_;
  // Pages written to their places ahead of the commit that counts them
  // (writePagesEarly), since the last durable commit.
  std::unordered_set<uint32_t> writtenEarly_;
  int64_t dirtyThreshold_ = DefaultDirtyThreshold;  // see OpenOptions
  bool readOnly_ = false;
  int64_t newPagesFirst_ = DefaultNewPagesFirst;  // see OpenOptions
  LogAtOpen logAtOpen_;
  std::vector<Error> damageAtOpen_;
  // The damage among those that leaves the list of tables and indexes in
  // doubt (header, catalogs): Tables() returns it rather than a list that
  // may lack some.
  Error catalogDamage_;
  Error backgroundError_;  // guarded by mu_
  // Set when a failed write or flush could not be repaired: the file may
  // hold what this handle cannot see (a log it could not make unreplayable,
  // home pages it could not write). From then on every change and commit is
  // refused with it, Close writes nothing, and the next open settles the
  // file as after a crash.
  Error failure_;

  std::mutex mu_;  // the database-wide lock
  // The dirty threshold was reached; relieveLocked runs when the operation
  // (or the transaction) ends.
  std::atomic<bool> thresholdReached_{false};
  // The timer fired while a transaction held commits back: a commit runs
  // when the transaction ends.
  std::atomic<bool> commitDue_{false};
  std::shared_ptr<Transaction> currentTxn_;  // the open transaction, or null
  Error writeFault_;                         // see OpScope::writeFault
  bool closed_ = false;
  std::atomic<bool> closing_{false};  // Close has begun: timer callbacks do nothing

  std::mutex autoCommitMu_;  // guards autoCommitTimer_
  std::atomic<int64_t> autoCommitDelay_{DefaultAutoCommitDelay.count()};
  std::unique_ptr<AutoCommitTimer> autoCommitTimer_;
};

}  // namespace harbor::core
