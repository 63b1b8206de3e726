#include "core/db/db.h"

#include <algorithm>

#include "core/db/integrity_check.h"
#include "core/page/page_checksum.h"
#include "core/storage/file_open.h"
#include "core/storage/overlay_file.h"
#include "core/util/errors.h"
#include "core/wal/wal_recovery.h"

namespace harbor::core {

DB::DB(std::unique_ptr<File> file) : file_(std::move(file)) {}

// A destructor has no caller to report to; a program that wants the final
// commit's error calls Close itself.
DB::~DB() { (void)Close(); }

DB::OpScope::~OpScope() {
  // What the timer or the dirty threshold asked for during the operation
  // runs now that the operation's pages are all written; a commit's error is
  // kept for the next Commit or Close. An open transaction holds both back
  // until it ends.
  if (db_.currentTxn_ != nullptr || db_.closed_) return;
  if (db_.commitDue_.exchange(false)) {
    db_.keepBackgroundError(db_.commitLocked());
  } else if (db_.thresholdReached_.exchange(false)) {
    db_.relieveLocked();
  }
}

Error InFile(const std::string& path, const std::string& what, const Error& err) {
  std::string text = err.message();
  const std::string prefix = path + ": ";
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  if (err.code() != ErrorCode::kCorrupt) return Error(err.code(), what + text);
  return Error(ErrorCode::kCorrupt, prefix + what + text);
}

Error DB::NamingFile(Error err) const {
  if (err.code() != ErrorCode::kCorrupt) return err;
  return InFile(file_->path(), "", err);
}

namespace {

// A new file: the header record and the first, empty table catalog page it
// names, so that from its first moment the file holds every page its header
// counts.
Error initialiseDatabaseFile(OsFile& os, bool checksums) {
  Result<HeaderPage> header = newHeader("vsmr");
  if (!header.ok()) return header.error();
  constexpr uint32_t kFirstCatalogPage = 2;
  header->TablePage = kFirstCatalogPage;
  header->NextFreePage = kFirstCatalogPage + 1;
  if (checksums) header->GlobalFlags |= GlobalFlagPageChecksums;
  if (Error err = os.WriteAt(0, marshalHeaderRecord(*header)); !err.ok()) return err;
  HandleDb direct;
  direct.SavePage = [&os, checksums](uint32_t n, ByteView b) {
    Result<uint64_t> off = PageOffset(n);
    if (!off.ok()) return off.error();
    Bytes image(b.begin(), b.end());
    if (checksums) StampPageChecksum(n, image);
    return os.WriteAt(*off, image);
  };
  TablePage catalog(direct);
  Result<Bytes> page = catalog.InitHeader(kFirstCatalogPage);
  return page.ok() ? Error() : page.error();
}

}  // namespace

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const OpenOptions& options) {
  const std::shared_ptr<OsFileSystem> fs = options.fs ? options.fs : PosixFileSystem();
  Result<std::unique_ptr<OsFile>> opened = OpenLockedFile(
      *fs, path, options.readOnly,
      [&options](OsFile& os) { return initialiseDatabaseFile(os, options.pageChecksums); });
  if (!opened.ok()) return opened.error();
  std::unique_ptr<OsFile> os = std::move(opened).value();
  if (options.readOnly) {
    // A writer makes such a file a new database; a reader may not write, and
    // there is nothing in it to read. Said as it is: the file is not foreign.
    Result<bool> empty = HoldsNothingYet(*os, PageSize4K);
    if (!empty.ok()) return empty.error();
    if (*empty) {
      return Error(ErrorCode::kNotADatabase,
                   path +
                       ": an empty file, no database yet: opening it for writing would make "
                       "it a new database");
    }
  }
  // A reader's recovery runs as a writer's does, into memory.
  if (options.readOnly) os = std::make_unique<OverlayFile>(std::move(os));
  std::unique_ptr<DB> db(new DB(std::make_unique<File>(std::move(os))));
  db->fs_ = fs;
  db->readOnly_ = options.readOnly;
  // Until Open has finished there is nothing to commit: a failure only
  // releases the file (and its lock), through the DB's destructor.
  db->closed_ = true;
  File& file = *db->file_;
  file.SetPath(path);

  file.InitBufferPool(DefaultBufferPoolCapacity);
  file.InitPageCache(options.cacheBytes);
  db->autoCommitDelay_ = options.autoCommitDelay.count();
  db->newPagesFirst_ = options.newPagesFirst;
  db->backupChunkPages_ = std::max<uint32_t>(options.backupChunkPages, 1);
  db->dirtyThreshold_ = options.dirtyPageThreshold;
  auto size = file.Size();
  if (!size.ok()) return size.error();
  // An existing file must be one of ours before anything is written to it:
  // opening the wrong path must never damage somebody else's file.
  if (*size < PageSize4K) {
    return Error(ErrorCode::kNotADatabase,
                 path + ": not a harbor database: the file is shorter than its header (" +
                     std::to_string(*size) + " bytes)");
  }
  // A damaged header is refused by a writer; a reader goes on with it as
  // read, so the damage can be looked at.
  // A file that is not ours at all is told apart from a damaged one first.
  Error headerDamage;
  auto header = file.ReadHeader(&headerDamage);
  if (!header.ok()) return header.error();
  if (Error err = ValidateHeader(*header); !err.ok()) {
    return err.code() == ErrorCode::kCorrupt ? InFile(path, "", err)
                                             : Error(err.code(), path + ": " + err.message());
  }
  if (!headerDamage.ok()) {
    if (!options.readOnly) return headerDamage;
    db->damageAtOpen_.push_back(headerDamage);
    db->catalogDamage_ = headerDamage;
  }
  db->header_ = *header;
  // Replayed pages are stamped if the file has checksums.
  file.SetPageChecksums(db->header_.HasPageChecksums());
  // Settle a log left by a crash before anything reads a page, so every
  // object built below describes the replayed file.
  db->logAtOpen_.first = db->header_.FirstWALPage;
  db->logAtOpen_.last = db->header_.LastWALPage;
  if (Error err = RecoverWAL(file, db->header_, &db->logAtOpen_.replayed); !err.ok()) return err;
  if (Error err = SettleFileEnd(file, db->header_); !err.ok()) return err;
  file.SetPageChecksums(db->header_.HasPageChecksums());
  if (Error err = db->checkFileLength(); !err.ok()) return err;

  db->bindHandle();
  if (Error err = db->loadCatalog(); !err.ok()) return err;

  // A writer that waits for room would hold the database lock that the
  // commit making room needs. The threshold commit at the end of each
  // operation keeps the pool small instead.
  file.pool()->SetCapacityWait(false);
  file.pool()->SetDirtyThreshold(options.dirtyPageThreshold,
                                 [raw = db.get()] { raw->thresholdReached_.store(true); });
  file.pool()->SetOnPageWriteCallback(
      [raw = db.get()](uint32_t page) { return raw->onPageWrite(page); });
  db->closed_ = false;
  return db;
}

void DB::bindHandle() {
  handle_.NewPage = [this] {
    // The header changes in memory only: it reaches the file with the
    // commit that writes the page, so a crash before that leaks nothing.
    // While a failed commit's log is unsettled the free list stays as it
    // is, since that commit may still turn out to have pushed onto it.
    const bool listSettled = !file_->logHeader();
    const uint32_t page =
        header_.newPageWithReader([this, listSettled](uint32_t n, MutableByteView b) {
          return listSettled ? file_->readPageDisk(n, b) : IOError("free list unsettled");
        });
    if (currentTxn_ != nullptr) currentTxn_->allocated_.insert(page);
    return page;
  };
  handle_.FreePage = [this](uint32_t n) { pendingFree_.push_back(n); };
  handle_.SavePage = [this](uint32_t n, ByteView b) { return file_->WritePage(n, b); };
  handle_.ReadPage = [this](uint32_t n, MutableByteView b) { return file_->ReadPage(n, b); };
  handle_.ViewPage = [this](uint32_t n, FunctionRef<void(ByteView)> visit) {
    return file_->ViewPage(n, visit);
  };
  handle_.ModifyPage = [this](uint32_t n, FunctionRef<bool(MutableByteView)> change) {
    return file_->ModifyPage(n, change);
  };
}

Error DB::loadCatalog() {
  tables_ = std::make_unique<TablePage>(handle_);
  if (header_.TablePage == 0) {
    header_.TablePage = header_.newPage();
    if (Result<Bytes> page = tables_->InitHeader(header_.TablePage); !page.ok()) {
      return page.error();
    }
  } else {
    // The first catalog page of a new file reaches the file only with the
    // first commit, while the header names it at once. After a crash before
    // that commit the page was never written: past the end of the file, or
    // (in a file without checksums, whose pages may be holes) a page of
    // zeros. It is laid out again, as for a new file. Not once the header
    // counts a table: a catalog page of zeros is then damage, and laying it
    // out again would lose every table.
    Bytes page = NewPageBuffer();
    const Error err = file_->readPageRaw(header_.TablePage, page);
    const bool zeros =
        err.ok() && std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0; });
    const bool neverWritten = header_.TableCount == 0 && (err.code() == ErrorCode::kEndOfFile ||
                                                          (zeros && !header_.HasPageChecksums()));
    if (neverWritten) {
      if (Result<Bytes> fresh = tables_->InitHeader(header_.TablePage); !fresh.ok()) {
        return fresh.error();
      }
    }
  }
  // A damaged catalog would make tables silently disappear, and a program
  // that creates a table it does not find would then build a new one over
  // the lost one's pages: a writer refuses the file. A reader keeps what
  // loads, so the damage can be looked at and the rows saved.
  if (Error err = tables_->Init(header_.TablePage); !err.ok()) {
    err = InFile(file_->path(), "table catalog: ", err);
    if (!readOnly_) return err;
    damageAtOpen_.push_back(err);
    if (catalogDamage_.ok()) catalogDamage_ = err;
    for (const std::unique_ptr<Table>& t : tables_->tables()) {
      if (!t->indexCatalogDamage.ok()) {
        t->indexCatalogDamage = InFile(file_->path(), "", t->indexCatalogDamage);
      }
    }
  }
  return Error();
}

Error DB::checkFileLength() {
  if (!header_.HasPageChecksums()) return Error();
  Result<uint64_t> size = file_->Size();
  if (!size.ok()) return size.error();
  Result<uint64_t> need = PageOffset(std::max<uint32_t>(header_.NextFreePage, 1));
  if (!need.ok()) return need.error();
  // A new file whose first catalog page never reached it holds only its
  // header; loadCatalog lays that page out again.
  const bool headerOnly =
      *size == PageSize4K && header_.NextFreePage == 3 && header_.TablePage == 2;
  if (*size >= *need || headerOnly) return Error();
  Error err(ErrorCode::kCorrupt, file_->path() + ": the file is " + std::to_string(*size) +
                                     " bytes, shorter than the " + std::to_string(*need) +
                                     " its header's pages take: it was cut short");
  if (!readOnly_) return err;
  damageAtOpen_.push_back(err);
  return Error();
}

Result<Table*> DB::CreateTable(std::string_view name, std::span<const FieldInfo> fields) {
  OpScope scope(*this);
  if (closed_) return Error(ErrorCode::kClosed, "database is closed");
  if (readOnly_) return ErrReadOnly;
  Result<Table*> table = tables_->Create(name, fields);
  if (!table.ok()) return table.error();
  (*table)->onWrite = [this] { rowChanged(); };
  // Both reach the file with the commit that writes the table's record.
  ++header_.TableCount;
  updateTime();
  return table;
}

Table* DB::FindTable(std::string_view name) {
  OpScope scope(*this);
  if (closed_) return nullptr;
  Table* table = tables_->Find(name);
  if (table != nullptr && !table->onWrite) table->onWrite = [this] { rowChanged(); };
  return table;
}

IntegrityReport DB::CheckIntegrity(PageOwners* owners) {
  std::lock_guard lock(mu_);
  if (closed_) {
    IntegrityReport report;
    report.problems.push_back("database is closed");
    return report;
  }
  // The check reads row counts from the catalog records.
  if (Error err = tables_->SaveCounters(); !err.ok()) {
    IntegrityReport report;
    report.problems.push_back("row counts could not be written: " + err.message());
    return report;
  }
  IntegrityInput in;
  in.pages = handle_;
  in.header = header_;
  in.pendingFree = pendingFree_;
  Result<uint64_t> size = file_->Size();
  in.fileSize = size.ok() ? *size : 0;
  in.fileEndPage = file_->logEnd();
  for (const Error& e : damageAtOpen_) in.damage.push_back(e.message());
  return RunIntegrityCheck(in, owners);
}

HeaderPage DB::header() {
  std::lock_guard lock(mu_);
  return header_;
}

void DB::AddGlobalFlags(uint64_t flags) {
  std::lock_guard lock(mu_);
  header_.GlobalFlags |= flags;
}

void DB::updateTime() {
  // Two commits within one clock tick, or a clock set back, still leave a
  // later commit with a later time, so "changed since" compares hold.
  header_.ModifyTime = std::max(NowNanos(), header_.ModifyTime + 1);
}

Error DB::Close() {
  closing_ = true;
  stopAutoCommit();
  std::lock_guard lock(mu_);
  if (closed_) return Error();
  closed_ = true;
  if (!failure_.ok()) {
    // A failed handle writes nothing more: the file keeps whatever its header
    // names, a log included, for the next open to settle. A transaction left
    // open may be in that log, so it is not reported rolled back.
    if (currentTxn_ != nullptr) endTransaction(*currentTxn_, TxnEnd::kUnsettled);
    (void)file_->Close();
    return withBackgroundError(failure_);
  }
  if (currentTxn_ != nullptr) {
    // A transaction left open is not committed behind its owner's back.
    const std::shared_ptr<Transaction> txn = currentTxn_;
    if (Error err = rollbackLocked(*txn); !err.ok()) {
      // Not restored: nothing may be committed now, and dropping the pool
      // leaves the file at its last commit, without the transaction.
      endTransaction(*txn, TxnEnd::kRolledBack);
      (void)file_->Close();
      return err;
    }
  }
  Error err;
  if (!readOnly_) {
    // Dirty pages reach the file only through a commit; if it fails they
    // are dropped and the file stays at its last good commit.
    err = commitLocked();
    // The log pages behind the committed ones go only once the header that
    // stops naming them is durable: a failed flush may have dropped it while
    // reads still return it, and the disk's header may name them still. A
    // handle that failed in that commit leaves them for the next open.
    if (failure_.ok() && file_->committedHeader()) {
      Error settled = file_->SyncHeader(*file_->committedHeader());
      if (settled.ok()) settled = SettleFileEnd(*file_, *file_->committedHeader());
      if (err.ok()) err = settled;
    }
    err = withBackgroundError(err);
  }
  // Closing the handle releases the lock, whatever happened above.
  Error closeErr = file_->Close();
  return err.ok() ? closeErr : err;
}

}  // namespace harbor::core
