/*
 * Serves row reads and the table listing, holding an OpScope for each call but not between calls.
 * NewRowIterator opens a TableScan and pairs it with a shared reference to the database; each
 * later Next or Seek asks Refusal again before it touches the scan. Tables instead copies the live
 * catalog entries in one locked pass.
 */
#include "core/db/db_scan.h"

#include <string>
#include <utility>

#include "core/db/database.h"
#include "core/table/table_scan.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

const Error errClosed{ErrorCode::kClosed, "database is closed"};

class LockedRowIterator final : public harbor::RowIterator {
 public:
  LockedRowIterator(std::shared_ptr<DB> db, std::unique_ptr<TableScan> scan)
      : db_(std::move(db)), scan_(std::move(scan)) {}

  Result<std::optional<Row>> Next() override {
    DB::OpScope op(*db_);
    // Checked on every step, since the database may have been closed after the previous one
    // released the lock.
    if (Error err = Refusal(op, scan_->table()); !err.ok()) return err;
    return db_->NamingFile(scan_->next(db_->pageWrites()));
  }
  Error Seek(std::span<const uint8_t> key) override {
    DB::OpScope op(*db_);
    if (Error err = Refusal(op, scan_->table()); !err.ok()) return err;
    return db_->NamingFile(scan_->seek(key));
  }

 private:
  // Declared before scan_, so it is destroyed after it: the scan never outlives this reference to
  // the database.
  std::shared_ptr<DB> db_;
  std::unique_ptr<TableScan> scan_;
};

}  // namespace

Result<std::unique_ptr<harbor::RowIterator>> NewRowIterator(const std::shared_ptr<DB>& db,
                                                            Table& table,
                                                            const ScanOptions& options) {
  DB::OpScope op(*db);
  if (Error err = Refusal(op, table); !err.ok()) return err;
  Result<std::unique_ptr<TableScan>> scan = TableScan::Open(table, options);
  if (!scan.ok()) return scan.error();
  return std::unique_ptr<harbor::RowIterator>(
      std::make_unique<LockedRowIterator>(db, std::move(scan).value()));
}

Result<std::vector<TableDescription>> DB::Tables() {
  OpScope op(*this);
  if (closed_) return errClosed;
  // A damaged catalog fails the whole call rather than yielding a partial list.
  if (!catalogDamage_.ok()) return catalogDamage_;
  std::vector<TableDescription> out;
  for (const std::unique_ptr<Table>& t : tables_->tables()) {
    if (t->info.IsDeleted()) continue;
    TableDescription d;
    d.name = std::string(t->info.name());
    d.fields = t->Field;
    d.rows = t->TotalRows();
    for (const IndexMeta& m : t->indexMeta->metas()) {
      if (m.IsDeleted()) continue;
      // Only a view; the bytes are copied below, so the description stays valid once the lock is
      // released.
      const std::span<const uint8_t> f = m.Fields();
      d.indexes.push_back(
          {std::string(m.Name()), m.IndexType, {f.begin(), f.end()}, IsUniqueIndex(m)});
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace harbor::core
