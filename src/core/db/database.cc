/*
 * Adapts the engine's DB, Table and Transaction to the public harbor interfaces. A table change
 * opens an OpScope, which locks the database, asks whether the change is refused, runs the
 * engine's method and passes the outcome through checked(). Database-wide calls go straight to the
 * engine object without a lock taken here. That object is held by shared_ptr, so table handles and
 * iterators can share it, while closing the file stays tied to the Database object.
 */
#include "core/db/database.h"

#include <mutex>
#include <unordered_map>

#include "core/db/db_scan.h"
#include "core/util/errors.h"
#include "core/util/names.h"

namespace harbor::core {
namespace {

const Error ErrClosedDB{ErrorCode::kClosed, "database is closed"};

// The refusal of a change, or ok: a read-only database takes none.
Error changeRefusal(const DB& db, const DB::OpScope& op, const core::Table& table) {
  // Refusal comes first, so a closed database or a dropped table is reported as such even on a
  // read-only handle.
  if (Error err = Refusal(op, table); !err.ok()) return err;
  return db.readOnly() ? ErrReadOnly : Error();
}

// An operation's own result, unless a transaction refused one of its page
// writes: then the operation failed, even where the layer that wrote the
// page did not pass that on.
template <typename R>
R checked(const DB& db, const DB::OpScope& op, R result) {
  // The operation's own error wins; the fault only replaces a success. OpScope's constructor
  // clears the fault, so one left by an earlier operation cannot fail this one.
  if (result.ok() && !op.writeFault().ok()) return op.writeFault();
  return db.NamingFile(std::move(result));
}

class TableFacade final : public harbor::Table {
 public:
  // db_ is bound from owner_, not from the parameter, which is null once moved from. This relies
  // on owner_ being declared before db_.
  TableFacade(std::shared_ptr<DB> owner, core::Table& table)
      : owner_(std::move(owner)), db_(*owner_), table_(table) {}

  Result<uint64_t> InsertRow(const std::vector<FieldValue>& values) override {
    // Taken before any check, so the table's flags are read under the lock. The scope ends after
    // the result is built: a commit its destructor runs cannot change that result, and its error
    // waits for the next Commit or Close.
    DB::OpScope op(db_);
    if (Error err = changeRefusal(db_, op, table_); !err.ok()) return err;
    return checked(db_, op, table_.InsertRow(values));
  }
  Result<ByteString> IndexKey(std::string_view indexName,
                              const std::vector<Value>& values) override {
    DB::OpScope op(db_);
    if (Error err = Refusal(op, table_); !err.ok()) return err;
    return table_.IndexKey(indexName, values);
  }
  Result<std::vector<FieldValue>> SearchByIndex(std::string_view indexName,
                                                std::span<const uint8_t> key) override {
    DB::OpScope op(db_);
    // Reads ask Refusal alone, so they work on a read-only handle.
    if (Error err = Refusal(op, table_); !err.ok()) return err;
    return db_.NamingFile(table_.SearchByIndex(indexName, key));
  }
  Error UpdateRow(std::string_view indexName, std::span<const uint8_t> key,
                  const std::vector<FieldValue>& values) override {
    DB::OpScope op(db_);
    if (Error err = changeRefusal(db_, op, table_); !err.ok()) return err;
    return checked(db_, op, table_.UpdateRow(indexName, key, values));
  }
  Error PatchRow(std::string_view indexName, std::span<const uint8_t> key,
                 const std::vector<FieldValue>& values) override {
    DB::OpScope op(db_);
    if (Error err = changeRefusal(db_, op, table_); !err.ok()) return err;
    return checked(db_, op, table_.PatchRow(indexName, key, values));
  }
  Error DeleteRow(std::string_view indexName, std::span<const uint8_t> key) override {
    DB::OpScope op(db_);
    if (Error err = changeRefusal(db_, op, table_); !err.ok()) return err;
    return checked(db_, op, table_.DeleteRow(indexName, key));
  }
  using harbor::Table::CreateIndex;
  Error CreateIndex(std::string_view indexName, uint8_t indexType,
                    const std::vector<uint8_t>& fieldIDs, const IndexOptions& options) override {
    DB::OpScope op(db_);
    if (Error err = changeRefusal(db_, op, table_); !err.ok()) return err;
    // The new index's IndexMeta is dropped here; the caller learns only success or the error.
    Result<IndexMeta> meta = table_.CreateIndex(indexName, indexType, fieldIDs, options.unique);
    return checked(db_, op, meta.ok() ? Error() : meta.error());
  }
  Error DropIndex(std::string_view indexName) override {
    DB::OpScope op(db_);
    if (Error err = changeRefusal(db_, op, table_); !err.ok()) return err;
    // op already holds the database mutex, which is not recursive, so DB::DropIndex must not open
    // an OpScope of its own.
    return checked(db_, op, db_.DropIndex(table_, indexName));
  }
  Error AddField(const FieldInfo& field) override {
    DB::OpScope op(db_);
    if (Error err = changeRefusal(db_, op, table_); !err.ok()) return err;
    return schemaChanged(op, table_.AddField(field));
  }
  Error DropField(std::string_view name) override {
    DB::OpScope op(db_);
    if (Error err = changeRefusal(db_, op, table_); !err.ok()) return err;
    return schemaChanged(op, table_.DropField(name));
  }
  uint64_t TotalRows() override {
    DB::OpScope op(db_);
    // There is no way to return an error here, so a retired table counts as 0 rows.
    return table_.retired ? 0 : table_.TotalRows();
  }
  using harbor::Table::Scan;
  Result<std::unique_ptr<RowIterator>> Scan(const ScanOptions& options) override {
    return NewRowIterator(owner_, table_, options);
  }

 private:
  // A schema change is a change to commit, as a row change is.
  Error schemaChanged(const DB::OpScope& op, Error err) {
    // onWrite is attached by DB::CreateTable or DB::FindTable and may still be empty, and calling
    // an empty std::function throws. A failed change does not call it.
    if (err.ok() && table_.onWrite) table_.onWrite();
    return checked(db_, op, std::move(err));
  }

  std::shared_ptr<DB> owner_;  // iterators share it
  DB& db_;
  core::Table& table_;
};

// The engine keeps its own shared reference to the open transaction, so closing the database can
// end it while this handle still exists.
class TransactionFacade final : public harbor::Transaction {
 public:
  explicit TransactionFacade(std::shared_ptr<core::Transaction> txn) : txn_(std::move(txn)) {}
  ~TransactionFacade() override {
    // Scoped: an open transaction that goes out of scope is undone.
    if (txn_->open()) (void)txn_->Rollback();
  }
  Error Commit() override { return txn_->Commit(); }
  Error Rollback() override { return txn_->Rollback(); }
  bool IsOpen() const override { return txn_->isOpen(); }

 private:
  std::shared_ptr<core::Transaction> txn_;
};

class Database final : public harbor::DB {
 public:
  explicit Database(std::unique_ptr<core::DB> db) : db_(std::move(db)) {}
  // Iterators may keep the engine's object alive; the file is closed here
  // all the same, and they then report a closed database.
  ~Database() override { (void)db_->Close(); }

  // A second close returns ok, so the destructor's call after an explicit Close does nothing more.
  Error Close() override { return db_->Close(); }
  IntegrityReport CheckIntegrity() override { return db_->CheckIntegrity(); }
  Error Commit() override { return db_->Commit(); }
  void SetAutoCommitDelay(std::chrono::nanoseconds delay) override {
    db_->SetAutoCommitDelay(delay);
  }
  Result<std::unique_ptr<harbor::Transaction>> BeginTransaction() override {
    Result<std::shared_ptr<core::Transaction>> txn = db_->BeginTransaction();
    if (!txn.ok()) return txn.error();
    return std::unique_ptr<harbor::Transaction>(
        std::make_unique<TransactionFacade>(std::move(txn).value()));
  }
  Result<harbor::Table*> CreateTable(std::string_view name,
                                     const std::vector<FieldInfo>& fields) override {
    Result<core::Table*> table = db_->CreateTable(name, fields);
    if (!table.ok()) return table.error();
    // The engine's lock is already released here, so it is never held together with mu_.
    return facadeOf(*table);
  }
  harbor::Table* FindTable(std::string_view name) override {
    core::Table* table = db_->FindTable(name);
    // Null stands for a closed database as well as for an unknown name.
    return table == nullptr ? nullptr : facadeOf(table);
  }
  Result<std::vector<TableDescription>> Tables() override { return db_->Tables(); }
  Error DropTable(std::string_view name) override { return db_->DropTable(name); }
  Error Backup(const std::string& path) override { return db_->Backup(path); }
  Error CompactTo(const std::string& path, CompactStats* stats) override {
    return db_->CompactTo(path, stats);
  }

  core::DB& engine() { return *db_; }

 private:
  // Handles are kept per core::Table address until the Database is destroyed: finding one table
  // twice gives the same pointer, and a handle held across a drop stays valid and is refused by
  // Refusal. The engine must therefore keep a dropped table's object allocated, or its address
  // could match a later table.
  harbor::Table* facadeOf(core::Table* table) {
    std::lock_guard lock(mu_);
    // operator[] inserts an empty pointer for a new table, which the next test fills. The handle
    // sits behind a unique_ptr, so a rehash does not move it.
    auto& facade = facades_[table];
    if (!facade) facade = std::make_unique<TableFacade>(db_, *table);
    return facade.get();
  }

  std::shared_ptr<core::DB> db_;
  std::mutex mu_;  // guards facades_
  std::unordered_map<core::Table*, std::unique_ptr<TableFacade>> facades_;
};

}  // namespace

// The caller passes its OpScope because these flags may be read only under the database lock. A
// table both dropped and retired is reported as dropped.
Error Refusal(const DB::OpScope& op, const Table& table) {
  if (op.closed()) return ErrClosedDB;
  if (table.dropped) {
    return Error(ErrorCode::kTableNotFound,
                 "table " + Quoted(table.info.name()) + " no longer exists: it was dropped");
  }
  if (table.retired) {
    return Error(ErrorCode::kTableNotFound,
                 "table " + Quoted(table.info.name()) +
                     " no longer exists: the transaction that created it was rolled back");
  }
  return table.indexCatalogDamage;
}

Result<std::unique_ptr<harbor::DB>> OpenDatabase(const std::string& path,
                                                 const OpenOptions& options) {
  Result<std::unique_ptr<DB>> db = DB::Open(path, options);
  if (!db.ok()) return db.error();
  return std::unique_ptr<harbor::DB>(std::make_unique<Database>(std::move(db).value()));
}

IntegrityReport CheckFileIntegrity(const std::string& path, OpenOptions options) {
  // options is a by-value copy, so the caller's stays unchanged. Read-only also means that a log
  // left by a crash is replayed in memory, not into the file being checked.
  options.readOnly = true;
  Result<std::unique_ptr<DB>> db = DB::Open(path, options);
  if (!db.ok()) {
    IntegrityReport report;
    // An open that fails becomes a report with one problem, so callers have a single result to
    // look at.
    report.problems.push_back("the file cannot be opened: " + db.error().message());
    return report;
  }
  return (*db)->CheckIntegrity();
}

// The cast is unchecked: db must come from OpenDatabase, as any other harbor::DB implementation
// would be undefined behaviour.
DB& EngineOf(harbor::DB& db) { return static_cast<Database&>(db).engine(); }

}  // namespace harbor::core

namespace harbor {

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const OpenOptions& options) {
  // Engine settings not copied below keep their defaults; fs stays null, which DB::Open takes as
  // the POSIX file system.
  core::OpenOptions engine;
  engine.readOnly = options.readOnly;
  engine.cacheBytes = options.cacheBytes;
  engine.dirtyPageThreshold = options.dirtyPageThreshold;
  engine.autoCommitDelay = options.autoCommitDelay;
  return core::OpenDatabase(path, engine);
}

IntegrityReport CheckIntegrity(const std::string& path) {
  return core::CheckFileIntegrity(path, core::OpenOptions{});
}

Error Table::Scan(const ScanOptions& options, const RowVisitor& visit) {
  Result<std::unique_ptr<RowIterator>> it = Scan(options);
  if (!it.ok()) return it.error();
  for (;;) {
    // An error here can follow rows already visited; those visits are not undone.
    Result<std::optional<Row>> row = (*it)->Next();
    if (!row.ok()) return row.error();
    // Running out of rows and a visitor returning false both end with ok: if it returns false on
    // the third of ten rows, it has seen three. The row lives for one pass of the loop, so a
    // visitor must copy what it wants to keep.
    if (!*row || !visit(**row)) return Error();
  }
}

}  // namespace harbor
