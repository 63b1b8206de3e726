// Commit and auto-commit of the database handle.
#include <algorithm>
#include <unordered_set>

#include "core/db/db.h"
#include "core/util/errors.h"
#include "core/wal/wal.h"
#include "core/wal/wal_recovery.h"

namespace harbor::core {

Error DB::Commit() {
  OpScope scope(*this);
  if (closed_) return Error(ErrorCode::kClosed, "database is closed");
  if (currentTxn_ != nullptr) return ErrTxnOpenNoCommit;
  return commitLocked();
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
  if (header_.FirstWALPage != 0) {
    if (Error err = RecoverWAL(*file_, header_); !err.ok()) return err;
  }

  std::vector<DirtyPage> dirty = file_->pool()->CollectDirty();
  if (!pendingFree_.empty()) {
    // A page given back in this commit window needs no image: nothing will
    // read it again, and its home copy stays as committed until the commit
    // that frees it is durable.
    const std::unordered_set<uint32_t> freed(pendingFree_.begin(), pendingFree_.end());
    std::erase_if(dirty, [&](const DirtyPage& d) { return freed.count(d.PageID) != 0; });
  }
  if (dirty.empty() && pendingFree_.empty()) return Error();

  WALWriter writer(header_.NextTxnID++, *file_, header_);
  for (const DirtyPage& d : dirty) writer.RecordPage(d.PageID, d.Data);
  const Bytes headerImage = marshalHeader(header_);
  writer.RecordPage(0, headerImage);
  if (txn != nullptr) txn->recordRowChanges(writer, dirty);
  writer.SetPagesToFree(pendingFree_);

  Error err = writer.Commit();
  if (reachedMark != nullptr) *reachedMark = writer.markAttempted();
  if (writer.homeDurable()) {
    if (writer.freesApplied()) pendingFree_.clear();
    return err;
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
  // No caller to report to: the changes stay pending and the next commit
  // (explicit, threshold or close) reports a failure that persists.
  (void)commitLocked();
}

}  // namespace harbor::core
