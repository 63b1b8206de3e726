// Explicit transactions: the changes made between BeginTransaction and the
// transaction's Commit reach the file in one log commit, or none of them do.
//
// While a transaction is open the database holds back every other commit
// (timer and dirty threshold wait, an explicit DB::Commit is refused), so
// nothing the transaction wrote can reach the file before its own commit.
// Before a page's first write inside the transaction, the page-write hook
// keeps the page's current image: the pool's copy when the pool holds one
// (changes made before the transaction began, not committed yet), else the
// file's. Rollback writes those images back into the pool, so work that was
// not the transaction's survives it. A page handed out inside the
// transaction needs no image: after a rollback nothing names it, and it is
// given back through the database's deferred free.
//
// The transaction's commit logs every dirty page as an image, the header,
// and for each changed data page the row changes found by comparing the kept
// image with the new one row by row.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/pool/buffer_pool.h"
#include "core/util/bytes.h"
#include "core/wal/wal.h"
#include "harbor/error.h"

namespace harbor::core {

class DB;

// One row change of a data page. `storeRow` views one of the two images
// compared: for an insert or an update the new stored row, for a delete the
// 8-byte row id at the start of the old row.
struct RowChange {
  uint8_t opType = 0;  // WALOpInsert, WALOpDelete, WALOpUpdate
  ByteView storeRow;
};

// The row changes that turn data page image `saved` into `current`: a delete
// for each live row of `saved` whose id has no live row in `current`, an
// update for each live row whose bytes differ, then an insert for each live
// row of `current` whose id `saved` does not hold at all (live or deleted).
// Rows shorter than 8 bytes are passed over; of two rows with the same id on
// one image the later counts. Each group comes in ascending id order. The
// views stay valid while both images do.
std::vector<RowChange> diffDataPages(ByteView saved, ByteView current);

// Same length and same bytes.
bool bytesEqual(ByteView a, ByteView b);

inline const Error ErrTxnCommitted{ErrorCode::kTxnState, "transaction already committed"};
inline const Error ErrTxnRolledBack{ErrorCode::kTxnState, "transaction already rolled back"};
inline const Error ErrTxnCommittedNoRollback{ErrorCode::kTxnState,
                                             "transaction already committed, cannot rollback"};
inline const Error ErrTxnAlreadyOpen{ErrorCode::kTxnOpen,
                                     "a transaction is already open: commit or roll it back first"};
inline const Error ErrTxnOpenNoCommit{
    ErrorCode::kTxnOpen,
    "cannot commit the database while a transaction is open: end the transaction first"};

class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Makes the transaction's changes durable. A failure before its log is
  // durable leaves the transaction open with its pages back in the pool and
  // the file at the last commit, so a retry commits them and a rollback
  // undoes them for good; a failure after that counts as committed (the
  // next open completes it if this handle cannot) and is returned as
  // "WAL commit failed: ..." so the caller hears of the fault. A handle that
  // failed (see DB::failure_) refuses both, and the next open settles it.
  Error Commit();
  // Puts every page the transaction wrote back as it was at its first write
  // and brings the in-memory catalog into line with the restored pages.
  Error Rollback();

  // Keeps the current image of `page` before its first write inside the
  // transaction. An image that cannot be read refuses the write: Rollback
  // could not restore the page otherwise.
  Error cacheOriginalPage(uint32_t page);

  bool committed() const { return committed_; }
  bool rolledBack() const { return rolledBack_; }
  // Still attached to an open database and neither committed nor rolled back.
  bool open() const { return db_ != nullptr; }
  // Open, and on a handle that can still commit or roll it back: after a
  // failure that fails the handle its outcome is for the next open to tell,
  // so it no longer counts as open. Takes the database lock.
  bool isOpen() const;
  const std::unordered_map<uint32_t, PageBytes>& originalPages() const { return originalPages_; }

 private:
  friend class DB;
  explicit Transaction(DB& db) : db_(&db) {}

  // Adds the row changes of every dirty data page with a kept image.
  void recordRowChanges(WALWriter& writer, const std::vector<DirtyPage>& dirty) const;
  // The error for a transaction that has ended, for Commit or Rollback.
  Error endedError(bool forRollback) const;

  DB* db_;  // null once the transaction has ended or its database closed
  std::unordered_map<uint32_t, PageBytes> originalPages_;
  std::unordered_set<uint32_t> allocated_;  // pages handed out inside the transaction
  // What Rollback puts back in the database's own records.
  std::vector<uint32_t> pendingFreeAtBegin_;
  uint32_t tableCountAtBegin_ = 0;
  bool committed_ = false;
  bool rolledBack_ = false;
  bool timerArmed_ = false;  // a row change in it has armed the auto-commit timer
};

}  // namespace harbor::core
