// Commit and auto-commit of the database handle.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/db/db.h"
#include "core/db/transaction.h"
#include "core/util/errors.h"
#include "core/wal/wal.h"

namespace harbor::core {

Error DB::Commit() {
  OpScope scope(*this);
  if (closed_) return Error(ErrorCode::kClosed, "database is closed");
  if (readOnly_) return Error();
  if (currentTxn_ != nullptr) return ErrTxnOpenNoCommit;
  return withBackgroundError(commitLocked());
}

void DB::keepBackgroundError(const Error& err) {
  // The first failure is the one worth reporting; later ones are usually
  // its echo.
  if (!err.ok() && backgroundError_.ok()) backgroundError_ = err;
}

Error DB::withBackgroundError(Error err) {
  if (backgroundError_.ok()) return err;
  std::string text = "background commit failed: " + backgroundError_.message();
  if (!err.ok()) text += "; then: " + err.message();
  Error wrapped(backgroundError_.code(), std::move(text));
  backgroundError_ = Error();
  return wrapped;
}

Error DB::fail(const std::string& why) {
  failure_ = Error(ErrorCode::kNeedsReopen, "the database must be reopened: " + why);
  return failure_;
}

Error DB::dropFailedLog() {
  // Part of the failed commit's log may be on the disk, or all of it with
  // the header naming it: a failed flush drops what it covered, yet not
  // necessarily all of it. The last commit's header goes back over that
  // header, and is flushed before anything else is written, so no open can
  // replay the log and a retry or a rollback starts from the last commit.
  const std::optional<HeaderPage>& committed = file_->committedHeader();
  if (!committed) return IOError("the header of the last commit is not known");
  if (Error err = file_->WriteHeader(*committed); !err.ok()) return err;
  return file_->sync();
}

Error DB::commitLocked(const Transaction* txn, bool* durable) {
  if (durable != nullptr) *durable = false;
  if (!failure_.ok()) return failure_;
  {
    // Stopped but kept: the next row change re-arms it.
    std::lock_guard lock(autoCommitMu_);
    if (autoCommitTimer_) autoCommitTimer_->Stop();
  }
  thresholdReached_ = false;
  commitDue_ = false;

  // Row counts kept in memory join this commit.
  if (Error err = tables_->SaveCounters(); !err.ok()) return err;
  // Nothing is collected yet, so a failure here leaves every change pending.
  if (Error err = flushPagesWrittenEarly(); !err.ok()) return err;
  std::vector<DirtyPage> dirty = file_->pool()->CollectDirty();
  if (!pendingFree_.empty()) {
    // A page given back in this commit window needs no image of its own
    // content: nothing will read it again, and the commit logs its free-list
    // image instead.
    const std::unordered_set<uint32_t> freed(pendingFree_.begin(), pendingFree_.end());
    std::erase_if(dirty, [&](const DirtyPage& d) { return freed.count(d.PageID) != 0; });
  }
  if (dirty.empty() && pendingFree_.empty() && writtenEarly_.empty()) return Error();
  // Only a commit that writes something moves the modify time; it reaches
  // the file in the header this commit writes.
  updateTime();

  WALWriter writer(header_.NextTxnID++, *file_, header_);
  if (!writtenEarly_.empty()) writer.SetHeaderOnly();
  for (DirtyPage& d : dirty) writer.RecordPage(d.PageID, d.Data);
  if (txn != nullptr) txn->recordRowChanges(writer, dirty);
  writer.SetPagesToFree(pendingFree_);
  writer.SetNewPagesFirst(newPagesFirst_);

  const Error err = writer.Commit();
  if (writer.logDurable()) {
    // The commit is durable whatever failed after its log: the header in
    // memory is its header, and the pages it gave back are on its free list.
    if (durable != nullptr) *durable = true;
    pendingFree_.clear();
    writtenEarly_.clear();
    if (writer.homeDurable()) {
      // The file now holds these images: they become the clean-page cache's
      // without a copy (the writer is done with them).
      file_->AdoptCleanImages(dirty);
      return err;
    }
    // Its home pages could not be written, twice: only the log, which the
    // file's header names, holds them. The log must stay named, so nothing
    // more is written; the next open replays it. The pool keeps the images
    // for reads meanwhile.
    file_->pool()->PutBackDirty(std::move(dirty));
    return fail("the commit is durable, but its pages could not be written to their places (" +
                err.message() + "); the next open writes them from its log");
  }
  // Not durable: the pages go back to the pool so reads still see them and
  // the next commit writes them again.
  file_->pool()->PutBackDirty(std::move(dirty));
  if (writer.markAttempted()) {
    if (Error undo = dropFailedLog(); !undo.ok()) {
      return fail("a commit failed (" + err.message() +
                  ") and its log could not be made unreplayable (" + undo.message() +
                  "); the next open settles whether it is durable");
    }
  }
  return err;
}

DB::EarlyEligible DB::earlyEligible(const std::unordered_set<uint32_t>* freed) const {
  EarlyEligible e;
  e.freed = freed;
  const std::optional<HeaderPage>& committed = file_->committedHeader();
  if (!committed || readOnly_ || !failure_.ok()) return e;
  e.end = committed->NextFreePage;
  // Until the header after the last commit is durable, a crash may still
  // find that commit's log named and replay it: its pages stay untouched.
  if (const auto& last = file_->lastLog(); last && !file_->headerDurable()) {
    e.guardFirst = last->first;
    e.guardLast = last->last;
  }
  return e;
}

void DB::relieveLocked() {
  BufferPool& pool = *file_->pool();
  const int64_t dirty = pool.DirtyCount();
  if (dirtyThreshold_ <= 0 || !failure_.ok()) return;
  if (dirty < dirtyThreshold_) {
    // Reached by clean entries: only a commit empties the pool of those.
    if (pool.Size() >= dirtyThreshold_) keepBackgroundError(commitLocked());
    return;
  }
  // Down to three quarters, so the writes come in batches rather than a
  // page or two after every operation.
  const int64_t keep = dirtyThreshold_ - (dirtyThreshold_ + 3) / 4;
  // The last commit's log lies where the first pages added since then lie.
  // One flush of the header that stops naming it (already written) frees
  // them: no crash can replay that log afterwards.
  if (file_->lastLog() && !file_->headerDurable() && file_->committedHeader()) {
    (void)file_->SyncHeader(*file_->committedHeader());
  }
  const std::unordered_set<uint32_t> freed(pendingFree_.begin(), pendingFree_.end());
  const EarlyEligible eligible = earlyEligible(&freed);
  if (dirty - pool.CountDirty(eligible) <= keep) {
    if (writePagesEarly(dirty - keep, eligible).ok() && pool.DirtyCount() < dirtyThreshold_) return;
  }
  // Pages of earlier commits reach the file only through a commit.
  keepBackgroundError(commitLocked());
}

Error DB::writePagesEarly(int64_t count, const EarlyEligible& eligible) {
  if (count <= 0) return Error();
  std::vector<DirtyPage> pages = file_->pool()->TakeColdDirty(static_cast<size_t>(count), eligible);
  // In page order, so the writes sweep the file.
  std::sort(pages.begin(), pages.end(),
            [](const DirtyPage& a, const DirtyPage& b) { return a.PageID < b.PageID; });
  for (size_t i = 0; i < pages.size(); ++i) {
    DirtyPage& p = pages[i];
    // A short image stands for the whole page, zeros behind it.
    if (p.Data.size() < kPageSize) p.Data = CopyToPageBytes(p.Data, kPageSize);
    if (Error err = file_->WritePageUncached(p.PageID, p.Data); !err.ok()) {
      // The file may now hold any part of that write: the pages not written
      // stay in memory, and reach the file with the commit.
      writtenEarly_.erase(p.PageID);
      std::vector<DirtyPage> rest(
          std::make_move_iterator(pages.begin() + static_cast<ptrdiff_t>(i)),
          std::make_move_iterator(pages.end()));
      pages.resize(i);
      file_->AdoptCleanImages(pages);
      file_->pool()->PutBackDirty(std::move(rest));
      return err;
    }
    writtenEarly_.insert(p.PageID);
  }
  // The file holds these images now: reading one back costs a copy.
  file_->AdoptCleanImages(pages);
  return Error();
}

Error DB::flushPagesWrittenEarly() {
  if (writtenEarly_.empty()) return Error();
  const Error err = file_->sync();
  if (err.ok()) return Error();
  // A failed flush may have dropped what it covered for good, while reads
  // still return it: the pages are written again from those reads, and
  // only a flush that works after that counts.
  Bytes image = NewPageBuffer();
  for (uint32_t p : writtenEarly_) {
    if (!file_->readPageDisk(p, image).ok() || !file_->writePageDisk(p, image).ok()) return err;
  }
  return file_->sync().ok() ? Error() : err;
}

void DB::SetAutoCommitDelay(std::chrono::nanoseconds delay) {
  autoCommitDelay_ = delay.count();
  stopAutoCommit();
}

void DB::NotifyWrite() {
  const int64_t delay = autoCommitDelay_.load();
  if (delay <= 0 || closing_) return;
  std::lock_guard lock(autoCommitMu_);
  if (!autoCommitTimer_)
    autoCommitTimer_ = std::make_unique<AutoCommitTimer>([this] { onTimer(); });
  autoCommitTimer_->Reset(std::chrono::nanoseconds(delay));
}

void DB::rowChanged() {
  if (currentTxn_ != nullptr) {
    // A timer firing inside a transaction only asks for a commit when the
    // transaction ends, so its first row change arms it and the rest need
    // not push it back: that would cost two locks and a clock read per row.
    if (currentTxn_->timerArmed_) return;
    currentTxn_->timerArmed_ = true;
  }
  NotifyWrite();
}

void DB::stopAutoCommit() {
  std::unique_ptr<AutoCommitTimer> timer;
  {
    std::lock_guard lock(autoCommitMu_);
    timer = std::move(autoCommitTimer_);
  }
  // Destroying the timer waits for a callback already running; neither lock
  // is held here, so that callback can finish its commit.
  timer.reset();
}

void DB::onTimer() {
  if (closing_) return;
  std::lock_guard lock(mu_);
  if (closed_ || closing_) return;
  if (currentTxn_ != nullptr) {
    commitDue_ = true;  // commits when the transaction ends
    return;
  }
  // No caller waits: the error is kept for the next Commit or Close.
  keepBackgroundError(commitLocked());
}

}  // namespace harbor::core
