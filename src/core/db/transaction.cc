#include "core/db/transaction.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "core/db/db.h"
#include "core/index/datapage/data_page.h"
#include "core/page/page.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

// One row of a data page image, viewed in place.
struct rowInfo {
  uint64_t id = 0;
  ByteView storeRow;
  bool deleted = false;
};

// The rows of a data page image by the shared slot walk, one per id (the
// later of two rows with one id replacing the earlier), in ascending id
// order.
std::vector<rowInfo> parseRows(ByteView image) {
  std::vector<rowInfo> rows;
  if (image.size() < dphdr::kSlots) return rows;
  for (const DataSlot& s : DataSlots(image)) {
    if (s.rowLen < 8) continue;
    rows.push_back({LoadBE64(image, s.rowStart), image.subspan(s.rowStart, s.rowLen), s.deleted});
  }
  const auto byID = [](const rowInfo& a, const rowInfo& b) { return a.id < b.id; };
  // Rows appended in key order (a load in key order) are sorted already.
  if (!std::is_sorted(rows.begin(), rows.end(), byID)) {
    std::stable_sort(rows.begin(), rows.end(), byID);
  }
  // Keep the last row of each run of equal ids: the one appended last.
  std::vector<rowInfo> unique;
  unique.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i + 1 < rows.size() && rows[i + 1].id == rows[i].id) continue;
    unique.push_back(rows[i]);
  }
  return unique;
}

Error wrap(const Error& err, const std::string& text) {
  return Error(err.code(), text + err.message());
}

}  // namespace

bool bytesEqual(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::vector<RowChange> diffDataPages(ByteView saved, ByteView current) {
  const std::vector<rowInfo> before = parseRows(saved);
  const std::vector<rowInfo> after = parseRows(current);
  std::vector<RowChange> changes;
  std::vector<RowChange> inserts;
  size_t i = 0, j = 0;
  while (i < before.size() || j < after.size()) {
    if (j == after.size() || (i < before.size() && before[i].id < after[j].id)) {
      if (!before[i].deleted) changes.push_back({WALOpDelete, before[i].storeRow.first(8)});
      ++i;
    } else if (i == before.size() || after[j].id < before[i].id) {
      if (!after[j].deleted) inserts.push_back({WALOpInsert, after[j].storeRow});
      ++j;
    } else {
      const rowInfo& old = before[i++];
      const rowInfo& now = after[j++];
      // A row that was deleted before stays out of the log whatever became
      // of its id: the page image carries the truth.
      if (old.deleted) continue;
      if (now.deleted) {
        changes.push_back({WALOpDelete, old.storeRow.first(8)});
      } else if (!bytesEqual(old.storeRow, now.storeRow)) {
        changes.push_back({WALOpUpdate, now.storeRow});
      }
    }
  }
  changes.insert(changes.end(), inserts.begin(), inserts.end());
  return changes;
}

Error Transaction::cacheOriginalPage(uint32_t page) {
  if (db_ == nullptr) return Error();
  if (originalPages_.count(page) != 0 || allocated_.count(page) != 0) return Error();
  // Through the pool: a change made before the transaction began and still
  // pending is part of the image to restore, not something to undo. Copied
  // once from where it lies, a short image padded with zeros.
  PageBytes image;
  if (Error err = db_->file_->ViewPage(
          page,
          [&image](ByteView current) {
            image = CopyToPageBytes(current.first(std::min<size_t>(current.size(), kPageSize)),
                                    kPageSize);
          });
      !err.ok()) {
    return InFile(db_->file_->path(),
                  "failed to read page " + std::to_string(page) + " for rollback cache: ", err);
  }
  originalPages_.emplace(page, std::move(image));
  return Error();
}

void Transaction::recordRowChanges(WALWriter& writer, const std::vector<DirtyPage>& dirty) const {
  for (const DirtyPage& d : dirty) {
    const auto it = originalPages_.find(d.PageID);
    if (it == originalPages_.end()) continue;
    const PageBytes& saved = it->second;
    if (saved.size() < 18 || saved[hdr::kType] != DataIndex) continue;
    for (const RowChange& c : diffDataPages(saved, d.Data)) {
      writer.RecordRowChange(d.PageID, c.opType, c.storeRow);
    }
  }
}

Error Transaction::endedError(bool forRollback) const {
  if (committed_) return forRollback ? ErrTxnCommittedNoRollback : ErrTxnCommitted;
  if (rolledBack_) return ErrTxnRolledBack;
  // Cut off by a handle that failed: the next open tells what became of it.
  return Error(ErrorCode::kClosed, "database is closed");
}

bool Transaction::isOpen() const {
  if (db_ == nullptr) return false;
  std::lock_guard lock(db_->mu_);
  // Ended under the lock by another thread's Close, or cut off by a failure.
  return db_ != nullptr && db_->failure_.ok();
}

Error Transaction::Commit() {
  if (db_ == nullptr) return endedError(false);
  DB::OpScope scope(*db_);
  return db_->commitTransactionLocked(*this);
}

Error Transaction::Rollback() {
  if (db_ == nullptr) return endedError(true);
  DB::OpScope scope(*db_);
  return db_->rollbackLocked(*this);
}

Result<std::shared_ptr<Transaction>> DB::BeginTransaction() {
  OpScope scope(*this);
  if (closed_) return Error(ErrorCode::kClosed, "database is closed");
  if (readOnly_) return ErrReadOnly;
  if (!failure_.ok()) return failure_;
  // A second transaction would take over the hook, and the first one's
  // rollback would then revert work the second one committed.
  if (currentTxn_ != nullptr) return ErrTxnAlreadyOpen;
  // A rollback reloads the row counts from the catalog pages: they must
  // hold the counts of before the transaction.
  if (Error err = tables_->SaveCounters(); !err.ok()) return err;
  std::shared_ptr<Transaction> txn(new Transaction(*this));
  txn->pendingFreeAtBegin_ = pendingFree_;
  txn->tableCountAtBegin_ = header_.TableCount;
  currentTxn_ = txn;
  return txn;
}

Error DB::onPageWrite(uint32_t page) {
  // Every change of a page passes here, so a failed handle refuses them all.
  if (!failure_.ok()) {
    if (writeFault_.ok()) writeFault_ = failure_;
    return failure_;
  }
  if (currentTxn_ == nullptr) return Error();
  Error err = currentTxn_->cacheOriginalPage(page);
  if (!err.ok() && writeFault_.ok()) writeFault_ = err;
  return err;
}

void DB::endTransaction(Transaction& txn, TxnEnd end) {
  txn.committed_ = end == TxnEnd::kCommitted;
  txn.rolledBack_ = end == TxnEnd::kRolledBack;
  txn.db_ = nullptr;
  txn.originalPages_.clear();
  txn.allocated_.clear();
  txn.pendingFreeAtBegin_.clear();
  if (currentTxn_.get() == &txn) currentTxn_.reset();
}

Error DB::commitTransactionLocked(Transaction& txn) {
  bool durable = false;
  const Error err = commitLocked(&txn, &durable);
  if (!err.ok() && !durable) {
    // Not durable, and the file is back at the last commit: the pages are
    // back in the pool and the transaction stays open, to be committed again
    // or rolled back. (If the handle failed instead, it refuses both, and
    // the next open settles the outcome.)
    return wrap(err, "WAL commit failed: ");
  }
  endTransaction(txn, TxnEnd::kCommitted);
  return err.ok() ? Error() : wrap(err, "WAL commit failed: ");
}

Error DB::rollbackLocked(Transaction& txn) {
  // A failed handle may have left this transaction's log named by the file:
  // a rollback it reported done could come back at the next open.
  if (!failure_.ok()) return failure_;
  for (const auto& [page, image] : txn.originalPages_) {
    if (Error err = file_->WritePage(page, image); !err.ok()) {
      return wrap(err, "failed to rollback page " + std::to_string(page) + ": ");
    }
  }
  // Pages the transaction stopped using are in use again; pages it was
  // handed are used by nothing now and go back with the next commit.
  std::vector<uint32_t> allocated(txn.allocated_.begin(), txn.allocated_.end());
  std::sort(allocated.begin(), allocated.end());
  pendingFree_ = txn.pendingFreeAtBegin_;
  pendingFree_.insert(pendingFree_.end(), allocated.begin(), allocated.end());
  // The header reaches the file with the next commit.
  header_.TableCount = txn.tableCountAtBegin_;
  // Every in-memory object read from a restored page is read again. A
  // damaged catalog loads up to the damage, as at open.
  (void)tables_->Reload();
  endTransaction(txn, TxnEnd::kRolledBack);
  return Error();
}

}  // namespace harbor::core
