// A live backup: a copy of the last commit written to a new file while other
// threads go on committing.
//
// The committed state is the header of the last commit and the pages it
// counts, [2, NextFreePage), as the file holds them at their places: a
// commit writes its pages home before it returns, and pages written ahead
// of a commit (the dirty threshold) and the log lie past that end. So the
// copy is taken from the file, never from the pool, whose changed pages are
// not committed yet. A chunk of pages is copied under the database lock,
// which no commit holds meanwhile; between chunks the lock is let go, and a
// commit may then overwrite a page the copy has not reached. The file calls
// back before every page write (File::SetBeforePageWrite), and the backup
// takes such a page's old image first: the copy stays the state of the
// commit it started from, whatever commits after it.
#include <algorithm>
#include <thread>

#include "core/db/db.h"
#include "core/storage/file_open.h"
#include "core/util/errors.h"

namespace harbor::core {

namespace {

// The first page a header counts: the header region takes the file's first
// 4 KiB, and the page slot behind it is never handed out.
constexpr uint32_t kFirstPage = 2;

}  // namespace

struct DB::PageSnapshot {
  File* out = nullptr;
  uint32_t end = 0;          // the copied state is pages [kFirstPage, end)
  uint64_t sourceBytes = 0;  // the file's size when the state was taken
  std::vector<bool> taken;   // pages already in the copy (or never written)
  Error err;                 // the first failure, which ends the backup
};

void DB::copySnapshotPages(PageSnapshot& snap, uint32_t first, uint32_t end) {
  Bytes image = NewPageBuffer();
  for (uint32_t n = first; n < end && snap.err.ok(); ++n) {
    if (snap.taken[n]) continue;
    snap.taken[n] = true;
    // A page past the file's end was never written (the first catalog page
    // of a new file before its first commit, or a hole in a file without
    // checksums): the copy leaves it out too, as the next open expects.
    const Result<uint64_t> off = PageOffset(n);
    if (!off.ok()) {
      snap.err = off.error();
    } else if (*off + kPageSize <= snap.sourceBytes) {
      snap.err = file_->readPageDisk(n, image);
      if (snap.err.ok()) snap.err = snap.out->writePageDisk(n, image);
    }
  }
}

Error DB::backupInto(File& out, HeaderPage& header) {
  PageSnapshot snap;
  snap.out = &out;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error(ErrorCode::kClosed, "database is closed");
    // A failed handle's file may hold what this handle cannot see.
    if (!failure_.ok()) return failure_;
    if (!file_->committedHeader()) {
      return Error(ErrorCode::kTxnState, "no commit of " + file_->path() + " is known to copy");
    }
    header = *file_->committedHeader();
    header.FirstWALPage = 0;
    header.LastWALPage = 0;
    Result<uint64_t> size = file_->Size();
    if (!size.ok()) return size.error();
    snap.sourceBytes = *size;
    snap.end = std::max<uint32_t>(header.NextFreePage, kFirstPage);
    snap.taken.assign(snap.end, false);
    std::fill_n(snap.taken.begin(), kFirstPage, true);
    out.SetPageChecksums(header.HasPageChecksums());
    if (Error err = out.WriteHeader(header); !err.ok()) return err;
    snapshots_.push_back(&snap);
    if (snapshots_.size() == 1) {
      file_->SetBeforePageWrite([this](uint32_t n) {
        for (PageSnapshot* s : snapshots_) {
          if (n < s->end && !s->taken[n]) copySnapshotPages(*s, n, n + 1);
        }
      });
    }
  }
  // Leaves the list however the copy ends; the lock is free here.
  struct Unregister {
    DB& db;
    PageSnapshot& snap;
    ~Unregister() {
      std::lock_guard lock(db.mu_);
      std::erase(db.snapshots_, &snap);
      if (db.snapshots_.empty() && db.file_) db.file_->SetBeforePageWrite(nullptr);
    }
  } unregister{*this, snap};

  const uint32_t chunk = backupChunkPages_;
  for (uint32_t first = kFirstPage; first < snap.end; first += std::min(chunk, snap.end - first)) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error(ErrorCode::kClosed, "database is closed");
      copySnapshotPages(snap, first, first + std::min(chunk, snap.end - first));
      if (!snap.err.ok()) return NamingFile(snap.err);
    }
    // A writer waiting for the lock gets it before the next chunk.
    if (backupStepHook_) backupStepHook_();
    std::this_thread::yield();
  }
  std::lock_guard lock(mu_);
  return NamingFile(snap.err);
}

Result<std::string> DB::backupToTemporary(OsFileSystem& fs, const std::string& beside,
                                          const std::string& shownAs) {
  Result<OsFileSystem::NewFile> made = fs.CreateTemporary(beside);
  if (!made.ok()) return made.error();
  const std::string temp = made->path;
  Error err;
  {
    File out(std::move(made->file));
    out.SetPath(shownAs.empty() ? temp : shownAs);
    HeaderPage header;
    err = backupInto(out, header);
    if (err.ok()) err = out.sync();
    if (Error closed = out.Close(); err.ok()) err = closed;
  }
  if (!err.ok()) {
    // Reporting the failure matters more than the cleanup: a temporary file
    // left behind holds no name anyone opens.
    (void)fs.Remove(temp);
    return err;
  }
  return temp;
}

Error DB::Backup(const std::string& path, OsFileSystem* target) {
  OsFileSystem& fs = target != nullptr ? *target : *fs_;
  if (Error err = RequireNoFile(fs, path, "a backup"); !err.ok()) return err;
  Result<std::string> temp = backupToTemporary(fs, path, path);
  if (!temp.ok()) return temp.error();
  return PublishNewFile(fs, *temp, path);
}

}  // namespace harbor::core
