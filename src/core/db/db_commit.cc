// Commit and auto-commit of the database handle.
#include <algorithm>
#include <unordered_set>

#include "core/db/db.h"
#include "core/db/transaction.h"
#include "core/util/errors.h"
#include "core/wal/wal.h"
#include "core/wal/wal_recovery.h"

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

Error DB::settleLog(bool* replayed) {
  *replayed = false;
  HeaderPage settled = *file_->logHeader();
  if (Error err = RecoverWAL(*file_, settled, replayed); !err.ok()) return err;
  if (*replayed) {
    // The commit that failed is durable after all, and so are the pages it
    // gave back. Nothing was popped off the free list meanwhile, so its
    // list is the list; what was allocated since lies above its pages.
    header_.FreePageStart = settled.FreePageStart;
    header_.FreePageCount = settled.FreePageCount;
    header_.NextFreePage = std::max(header_.NextFreePage, settled.NextFreePage);
    header_.NextTxnID = std::max(header_.NextTxnID, settled.NextTxnID);
    const std::unordered_set<uint32_t> done(inFlightFrees_.begin(), inFlightFrees_.end());
    std::erase_if(pendingFree_, [&](uint32_t p) { return done.count(p) != 0; });
  }
  inFlightFrees_.clear();
  return Error();
}

Error DB::commitLocked(const Transaction* txn, bool* reachedMark) {
  if (reachedMark != nullptr) *reachedMark = false;
  {
    // Stopped but kept: the next row change re-arms it.
    std::lock_guard lock(autoCommitMu_);
    if (autoCommitTimer_) autoCommitTimer_->Stop();
  }
  thresholdReached_ = false;
  // A log left by a failed commit is settled the way a reopen would settle
  // it: replayed if its mark reached the disk, discarded otherwise.
  if (file_->logHeader()) {
    bool replayed = false;
    if (Error err = settleLog(&replayed); !err.ok()) return err;
  }

  // Row counts kept in memory join this commit.
  if (Error err = tables_->SaveCounters(); !err.ok()) return err;
  std::vector<DirtyPage> dirty = file_->pool()->CollectDirty();
  if (!pendingFree_.empty()) {
    // A page given back in this commit window needs no image of its own
    // content: nothing will read it again, and the commit logs its free-list
    // image instead.
    const std::unordered_set<uint32_t> freed(pendingFree_.begin(), pendingFree_.end());
    std::erase_if(dirty, [&](const DirtyPage& d) { return freed.count(d.PageID) != 0; });
  }
  if (dirty.empty() && pendingFree_.empty()) return Error();

  WALWriter writer(header_.NextTxnID++, *file_, header_);
  for (DirtyPage& d : dirty) writer.RecordPage(d.PageID, d.Data);
  if (txn != nullptr) txn->recordRowChanges(writer, dirty);
  writer.SetPagesToFree(pendingFree_);
  writer.SetNewPagesFirst(newPagesFirst_);
  inFlightFrees_ = pendingFree_;

  Error err = writer.Commit();
  if (reachedMark != nullptr) *reachedMark = writer.markAttempted();
  if (writer.homeDurable()) {
    pendingFree_.clear();
    inFlightFrees_.clear();
    // The file now holds these images: they become the clean-page cache's
    // without a copy (the writer is done with them).
    file_->AdoptCleanImages(dirty);
    return err;
  }
  // The commit failed. If its log may be named by the file's header, find
  // out now what became of it.
  if (file_->logHeader()) {
    bool replayed = false;
    if (settleLog(&replayed).ok()) {
      if (replayed) return err;
      // Discarded: nothing of this commit can turn up later.
      if (reachedMark != nullptr) *reachedMark = false;
    }
  }
  // Not durable (or not known to be): the pages go back to the pool so reads
  // still see them and the next commit writes them again.
  file_->pool()->PutBackDirty(std::move(dirty));
  return err;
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
    thresholdReached_ = true;  // commits when the transaction ends
    return;
  }
  // No caller waits: the error is kept for the next Commit or Close.
  keepBackgroundError(commitLocked());
}

}  // namespace harbor::core
