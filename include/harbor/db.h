// The store's public interface: open a database file, create and find tables,
// insert, find, update and delete rows through a table's indexes, read them
// back in key order, and group changes in transactions.
//
// Threads. One DB handle may be shared by any number of threads. Every call
// on it, on its tables, transactions and row iterators takes the database's
// one lock for its whole length, so calls are serialised: they never overlap
// inside the engine, and each one sees everything the calls before it did.
// A scan takes the lock for one row at a time (see Table::Scan). The store
// runs one thread of its own, the auto-commit timer, which commits under the
// same lock between calls, never in the middle of one. A RowIterator object
// is for one thread at a time; two iterators may run on two threads.
//
// Lifetimes.
//  - A Table* that CreateTable or FindTable gave stays valid as long as its
//    DB object exists, after Close too; the same table always gives the same
//    pointer. Destroying the DB object (its unique_ptr) ends every Table*.
//  - After Close every call that can fail returns "database is closed"
//    (ErrorCode::kClosed) and FindTable gives nullptr; a second Close
//    returns ok.
//  - A row iterator and a transaction may outlive their DB object: the
//    iterator then returns "database is closed", the transaction does
//    nothing.
//  - Closing (or destroying) the DB object releases the file; a process that
//    dies releases it too.
//
// Failed writes and flushes. A write of the file may fail (an I/O error, a
// full disk), and so may a flush; a failed flush may have dropped for good
// what it covered, while reads still return it (the system reports such a
// failure once, and later flushes work). So the store counts only on what a
// flush that worked has covered, and what a caller is told holds after a
// power loss:
//  - A commit (Commit, Transaction::Commit, the automatic ones, Close's) is
//    durable once its log is flushed. If it fails before, the file is put
//    back at the last commit, even where the failed log reached the disk, and
//    the changes are kept: those of the database stay pending for the next
//    commit (Close drops them), a transaction stays open, to be committed
//    again or rolled back, and neither can come back by itself. A write or flush that fails after
//    that point is done again; Commit returns ok when that worked, and
//    otherwise an error although the changes are durable (a transaction has
//    then ended as committed). So after a failed Commit, call Commit again:
//    once it returns ok every change before it is durable.
//  - Close makes the header of the last commit durable before it releases the
//    file, writing it again after a failed flush. If it cannot, it returns the
//    error; the file still holds the state of a commit, which the next Open
//    finds.
//  - Where the store cannot undo or finish a failed commit by writing again
//    (putting the last commit back fails too, or a durable commit's pages
//    cannot be written to their places), the handle fails: every change,
//    BeginTransaction, Commit, and a transaction's Commit and Rollback return
//    ErrorCode::kNeedsReopen, naming the failure; reads still work, and Close
//    releases the file without writing anything more. Close the handle and
//    open the database again: as after a crash, the file then holds the last
//    commit, or the one that failed if its log reached the disk, and a
//    transaction whose commit failed this way turns out committed or not
//    committed at that open.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harbor/error.h"
#include "harbor/field.h"
#include "harbor/integrity.h"
#include "harbor/scan.h"

namespace harbor {

// Index kind codes a table accepts in CreateIndex. A table keeps its rows in
// one row-storing index (a primary or a time index); its other indexes map
// their key to a row id and find the row through the row-storing one. An
// index's key is its first listed field, compared as the field's stored
// bytes (integers big-endian, so unsigned order).
//
// Time index: stores the rows, in data pages chosen by the key field (8 bytes
// or more, for example a 64-bit time): a row goes to the page of the latest
// time not after its own. A lookup by time starts at the page its time
// picks; a lookup by row id visits every data page. Its rows are given
// increasing row ids as they are inserted.
inline constexpr uint8_t kIndexTime = 1;
// Primary index: stores the rows; its key field is a 64-bit unsigned integer
// (FieldType_8byte) that is the row id itself, unique among live rows. A
// B-tree over row ids finds a row in one descent.
inline constexpr uint8_t kIndexPrimary = 2;
// Secondary B-tree: maps each key to the row ids holding it; keys may repeat.
// A lookup is one descent of its tree, O(log n) page reads, plus the lookup
// of the row in the row-storing index; never a scan of the table.
inline constexpr uint8_t kIndexSecondary = 3;
// Compose chain: maps each key to the row ids holding it, in a chain of
// pages each sorted on its own; a lookup reads the chain's pages in turn
// (linear in the number of keys), then the row. Keys may repeat.
inline constexpr uint8_t kIndexCompose = 4;

// How CreateIndex declares an index, beyond its kind and fields.
struct IndexOptions {
  // No two rows of the table share the index's key: an insert or update
  // that would give a row a key another row has is refused with
  // ErrorCode::kKeyExists, naming the index, and changes nothing (inside a
  // transaction, which stays open). Creating it over rows that already
  // repeat a key is refused the same way, and leaves no index behind. Only
  // a secondary B-tree (kIndexSecondary) can be unique: asked of another
  // kind, kInvalidArgument. The mark is kept in the file; a file from before
  // unique indexes has none, and a reader from before them sees an ordinary
  // index.
  bool unique = false;
};

// A table of an open database, owned by its DB (see the lifetimes above). A
// table created inside a transaction that is rolled back stays a valid
// object, but every operation on it is refused with ErrorCode::kTableNotFound
// and TotalRows reads 0. So is every operation on a dropped table's, until a
// rollback of the drop brings it back.
//
// What the row operations answer when the thing they look for is missing:
// an index the table does not have, ErrorCode::kIndexNotFound; a key no live
// row has, ErrorCode::kNotFound ("key not found"); a value for a field the
// table does not have, ErrorCode::kFieldNotFound. Each message names the
// table and the index or field.
class Table {
 public:
  virtual ~Table() = default;

  // Stores a row given as named values and returns its row id. Fields without
  // a value are stored as zeros. In a table with a primary index the row id is
  // the row's key; a key of 0 (or none given) takes the next free id, which is
  // stored in the key field. A key another row has is refused with
  // ErrorCode::kKeyExists ("key already exists"). A value for a field the
  // table does not have (kFieldNotFound), a field given twice, a value of the
  // wrong kind and a byte string longer than its field are refused naming
  // the field; nothing is written then.
  virtual Result<uint64_t> InsertRow(const std::vector<FieldValue>& values) = 0;
  // The key `indexName` compares, built from typed values, to give to
  // SearchByIndex, UpdateRow, DeleteRow, a scan's bounds and Seek: exactly
  // one value, for the index's key field (the first field it lists). A byte
  // string is padded with zero bytes to the field's width; an integer must
  // be the field's own kind (see Value) and is encoded as rows store it,
  // big-endian two's complement (scans still read a signed key numerically:
  // see ScanOptions). Refused with ErrorCode::kInvalidArgument, naming the index
  // and field: another count of values, a value of another kind, a byte
  // string longer than the field. An index the table does not have gives
  // ErrorCode::kIndexNotFound, as SearchByIndex answers it.
  virtual Result<ByteString> IndexKey(std::string_view indexName,
                                      const std::vector<Value>& values) = 0;
  // The row whose indexed field equals `key` (the field's stored bytes, for
  // example 8 big-endian bytes for a 64-bit field; a key of another width is
  // refused, kInvalidArgument). Where several rows share the key, the one
  // with the smallest row id (in a secondary index written by an older
  // version, one of them). Strings come back without the zero bytes that pad
  // them (see Value). No such row: kNotFound; no such index: kIndexNotFound.
  virtual Result<std::vector<FieldValue>> SearchByIndex(std::string_view indexName,
                                                        std::span<const uint8_t> key) = 0;
  // Replaces that row with one built from `values` alone. A primary key of 0
  // (or none given) keeps the row's key; another key moves the row to it,
  // unless another row has it (kKeyExists). Every index of the table follows
  // the new values. No such row: kNotFound; no such index: kIndexNotFound;
  // both change nothing.
  virtual Error UpdateRow(std::string_view indexName, std::span<const uint8_t> key,
                          const std::vector<FieldValue>& values) = 0;
  // Changes only the fields `values` names in that row and keeps the others
  // as they are; otherwise as UpdateRow: a primary key of 0 keeps the row's
  // key, another moves the row unless another row has it (kKeyExists), every
  // index follows, and a refusal (a unique index's key taken, a field the
  // table does not have, a value of the wrong kind, no such row or index)
  // changes nothing.
  virtual Error PatchRow(std::string_view indexName, std::span<const uint8_t> key,
                         const std::vector<FieldValue>& values) = 0;
  // Deletes that row from every index of the table. No such row: kNotFound;
  // no such index: kIndexNotFound; both change nothing.
  virtual Error DeleteRow(std::string_view indexName, std::span<const uint8_t> key) = 0;
  // Declares an index of a kind above over the given field positions; the
  // first one is the key. A table has one index that stores its rows; a
  // primary index's key field is a 64-bit unsigned integer (FieldType_8byte),
  // a time index's at least 8 bytes wide. An index created on a table that
  // already has rows finds all of them from the start. The name is 1 to 24
  // bytes without a zero byte (kInvalidArgument otherwise, never cut short)
  // and no other index of the table has it (kIndexExists, "索引已存在").
  Error CreateIndex(std::string_view indexName, uint8_t indexType,
                    const std::vector<uint8_t>& fieldIDs) {
    return CreateIndex(indexName, indexType, fieldIDs, IndexOptions{});
  }
  // The same, with the options above (a unique index, for one).
  virtual Error CreateIndex(std::string_view indexName, uint8_t indexType,
                            const std::vector<uint8_t>& fieldIDs, const IndexOptions& options) = 0;
  // Number of rows the table holds.
  virtual uint64_t TotalRows() = 0;

  // Schema changes. Each is all or nothing: inside a transaction it is part
  // of it (a rollback undoes it, the handles included), outside one it is
  // committed like a row change, and a crash leaves the table as it was
  // before or after it.
  //
  // Drops the index `indexName`: its pages go back to the free list and its
  // name can be used again. Refused: an index the table does not have
  // (ErrorCode::kIndexNotFound), and the index that stores the table's rows
  // (kInvalidArgument: drop the table instead).
  virtual Error DropIndex(std::string_view indexName) = 0;
  // Adds a field after the others. A new schema version lists the old
  // fields and this one: rows written before read it as zero (a string
  // field as an all-zero one), and keep their old layout until a change
  // rewrites them. Every index keeps working, and one can be created on the
  // new field (rows written before enter it with the zero key). Refused,
  // changing nothing: a name that is empty, holds a zero byte, is longer
  // than 255 bytes or is already a field's (kInvalidArgument,
  // kFieldNameTooLong); a type code that is not a FieldType; a table of 254
  // fields (dropped ones count); a row that would no longer fit a data page
  // (kRowTooLarge); a table that has had 255 schema versions.
  virtual Error AddField(const FieldInfo& field) = 0;
  // Drops a field: rows no longer hold it, its name can be given to a new
  // field. Rows written before keep its bytes until a change rewrites them.
  // Refused: no field of that name (kFieldNotFound); the primary key, a
  // field any index uses (drop the index first) and the table's last field
  // (kInvalidArgument); a table that has had 255 schema versions.
  virtual Error DropField(std::string_view name) = 0;

  // Reads the rows back in key order (see ScanOptions), from an iterator or
  // through a visitor; every index kind scans. Refused: an index the table
  // does not have, a bound of the wrong width, and a default scan of a table
  // with neither a primary nor a time index.
  //
  // A scan holds the database lock for one row at a time, never between
  // rows: the code reading it may call the database, this very table
  // included, and other threads' calls run between its steps. What it sees
  // when rows change meanwhile:
  //  - each row is returned as it is at the step that returns it;
  //  - keys only go forwards: each step carries on after the last key
  //    returned (for an index whose keys repeat, after that key and row id),
  //    so no row is returned twice under one key, and a Seek starts afresh;
  //  - a row deleted before the scan reaches it is not returned; one
  //    inserted ahead of the scan's position is, one inserted behind it is
  //    not (where keys repeat, "ahead" within the current key means a larger
  //    row id); a row whose key changes is met again if its new key lies
  //    ahead;
  //  - every row present and unchanged in key for the whole scan is
  //    returned exactly once.
  // A reverse scan (ScanOptions::reverse) holds to the mirror of each: keys
  // only go backwards, each step carrying on before the last key (and row
  // id) returned, and "ahead" means a smaller key (a smaller row id within
  // the current key).
  // What a scan holds between steps, by the kind of index it reads:
  //  - a primary index: never more than a page or two of the table;
  //  - a secondary B-tree: that, and the row ids of the key it is in (8 bytes
  //    for each row with that key), to return them in order. When rows
  //    change between steps, the next step reads that key's entries again;
  //  - a reverse scan of a primary index keeps as well the way down to its
  //    leaf (8 bytes a level), to step back to the leaf before;
  //  - a compose chain or a time index (and the default scan of a table whose
  //    rows a time index stores): neither keeps its keys in one sorted run
  //    (a chain's pages are each sorted on their own, a time index's data
  //    pages keep rows in the order they came), so the scan reads the whole
  //    index to gather the next entries in order: about 64 KiB of them (key,
  //    row id and where the row lies; twice that while gathering), returned
  //    one by one, plus 4 bytes per data page of a time index while it
  //    gathers. Once they are used up, or when rows changed between steps,
  //    the next step reads the whole index again from its position. A step
  //    through a time index so costs up to one read of every live row;
  //    through a chain, one read of each of its pages, then of the row.
  virtual Result<std::unique_ptr<RowIterator>> Scan(const ScanOptions& options = {}) = 0;
  // Calls `visit` for each row until it returns false. Returns the first
  // error met; rows visited before it stay visited.
  Error Scan(const ScanOptions& options, const RowVisitor& visit);
};

// A table as the catalog describes it.
struct IndexDescription {
  std::string name;
  uint8_t kind = 0;             // the index kind code given to CreateIndex
  std::vector<uint8_t> fields;  // field positions; the first is the key
  bool unique = false;          // see IndexOptions
};
struct TableDescription {
  std::string name;
  // In stored order; a dropped field keeps its place (index field positions
  // count it) with bit 7 of its type code set.
  std::vector<FieldInfo> fields;
  std::vector<IndexDescription> indexes;  // in creation order
  uint64_t rows = 0;
};

// How a database is opened.
struct OpenOptions {
  // Read without writing: no file is created, a change left half-done by a
  // crash is settled in memory only, and every change is refused with
  // "database is opened read-only" (transactions included). Any number of
  // readers may share a file while no writer has it open.
  bool readOnly = false;
  // Memory kept for clean page images (pages as the file holds them), so a
  // page read again costs no system call. Whole 16 KiB pages: less than one
  // page's worth keeps none. Pages changed and not yet committed are held
  // apart from it (see dirtyPageThreshold).
  int64_t cacheBytes = int64_t{16} << 20;
  // Changed pages (16 KiB each) kept in memory until a commit. Once this
  // many pages are changed and not yet committed, the operation that got
  // there ends by writing the least recently used of the pages no commit has
  // counted yet (pages added since the last commit) to their places in the
  // file, down to three quarters of this, without committing: a crash still
  // leaves the last commit, and the next commit does not write them again.
  // Only when most changed pages are pages of earlier commits, which must go
  // through the log, does it commit instead. Memory: outside a transaction
  // the store holds at most cacheBytes of clean pages plus this many changed
  // pages (and the few one operation adds before it ends), plus 4 bytes for
  // each page written ahead of its commit; the default is 16 MiB + 64 MiB.
  // A transaction holds all its pages in memory until it ends, and nothing
  // is written early while it is open. Zero or less switches this off:
  // changed pages then stay in memory until Commit, the auto-commit delay or
  // Close.
  int64_t dirtyPageThreshold = 4096;
  // Changes are committed automatically once no row changed for this long;
  // zero or less switches that off. SetAutoCommitDelay changes it later.
  std::chrono::nanoseconds autoCommitDelay = std::chrono::seconds(1);
};

// An explicit transaction, begun with DB::BeginTransaction. The changes made
// through the database's tables until Commit reach the file together, or
// none of them do, also across a crash; Rollback undoes them in the file and
// in memory (tables created inside it disappear, the others read as before).
//
// One transaction is open at a time per database. While it is open, the
// automatic commits wait for it and DB::Commit is refused; DB::Close rolls
// it back. Changes made before it began and not yet committed are kept by a
// rollback and made durable by its commit.
//
// Destroying a transaction that is still open rolls it back, so a scope left
// early (an error, an exception) leaves nothing half done. A transaction
// that outlives its database does nothing.
class Transaction {
 public:
  virtual ~Transaction() = default;

  // Makes the transaction's changes durable and ends it. A failure before
  // the commit was sure to be durable leaves the transaction open (retry, or
  // roll back); a failure after that point ends it as committed and is still
  // returned ("WAL commit failed: ..."), so the fault is heard. A failure
  // that fails the handle (ErrorCode::kNeedsReopen, see above) leaves the
  // outcome to the next Open. "transaction already committed" / "transaction
  // already rolled back" when it has ended; "database is closed" once the
  // database was closed after its handle failed.
  virtual Error Commit() = 0;
  // Undoes the transaction's changes and ends it. "transaction already
  // committed, cannot rollback" / "transaction already rolled back" when it
  // has ended.
  virtual Error Rollback() = 0;
  // Whether the transaction can still be committed or rolled back. After a
  // failed Commit: true means none of it is durable (commit again, or roll
  // back); false means it ended committed, its changes durable, unless the
  // error was kNeedsReopen, which leaves the outcome to the next Open.
  // False too once it was committed, rolled back, or its database closed.
  virtual bool IsOpen() const = 0;
};

// Sizes of a database file before and after CompactTo.
struct CompactStats {
  uint64_t bytesBefore = 0;  // the file holding the state that was compacted
  uint64_t pagesBefore = 0;  // the pages its header counts, free ones included
  uint64_t bytesAfter = 0;   // the compacted file
  uint64_t pagesAfter = 0;
};

// An open database file.
class DB {
 public:
  // Opens the database at `path`, creating it when the file is missing or
  // empty. A file that is not a harbor database is refused untouched
  // (kNotADatabase; a damaged one gives kCorrupt), and so is an empty file
  // opened read-only, which is no database yet. One handle at a time may
  // write a file: while another handle (of this process or another) has it
  // open, Open fails at once with "database is locked: <path>" (kLocked); a
  // read-only open waits for no writer either. Every refusal names `path` as
  // given, never a temporary file made while creating it.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, const OpenOptions& options = {});

  virtual ~DB() = default;

  // Rolls back a transaction still open, commits what is pending and closes
  // the file; calls made afterwards are refused. Returns the error of the
  // final commit or of closing the file; the file is released either way.
  // A failed handle (see above) writes nothing and returns its failure.
  virtual Error Close() = 0;
  // Makes every change so far durable. Refused while a transaction is open.
  // When a commit the store ran by itself (after the auto-commit delay, or
  // with too many changed pages) failed since the last Commit, that error is
  // returned here, wrapped, even if this commit succeeded; its changes are
  // retried by this one. On failure the changes stay pending (see above).
  virtual Error Commit() = 0;
  // Changes are committed automatically once no row changed for `delay`;
  // zero or less switches that off. The default is one second.
  virtual void SetAutoCommitDelay(std::chrono::nanoseconds delay) = 0;

  // Starts a transaction; refused while another one is open.
  virtual Result<std::unique_ptr<Transaction>> BeginTransaction() = 0;

  // Walks the whole file as it stands, changes not yet committed included,
  // and reports what is wrong with it (see IntegrityReport).
  virtual IntegrityReport CheckIntegrity() = 0;

  // Creates a table. Refused, changing nothing and naming what was wrong:
  //  - a name longer than 24 bytes: kTableNameTooLong ("表名过长"); an
  //    empty one, or one holding a zero byte: kInvalidArgument;
  //  - a name a live table has: kTableExists ("表已存在");
  //  - no field or more than 254: kInvalidFieldCount ("字段数量非法");
  //  - a field name longer than 255 bytes: kFieldNameTooLong; an empty one,
  //    one holding a zero byte, or one two fields share: kInvalidArgument;
  //    an unknown type code: kInvalidArgument;
  //  - field definitions outgrowing the catalog's room for them:
  //    kFieldAllocateTooLarge ("字段分配空间过大");
  //  - fields whose row would not fit a data page: kRowTooLarge, with the
  //    row's size and the limit.
  // Names are byte strings compared byte for byte. A file written before
  // these checks may hold names they refuse; it opens and reads as before.
  virtual Result<Table*> CreateTable(std::string_view name,
                                     const std::vector<FieldInfo>& fields) = 0;
  // The live table of that name, or nullptr.
  virtual Table* FindTable(std::string_view name) = 0;
  // Drops the table `name` with its rows and indexes: its catalog record is
  // marked deleted, every page it owned goes back to the free list, and the
  // name can be used again. Its Table* stays a valid object whose calls are
  // refused with ErrorCode::kTableNotFound. All or nothing, as the schema
  // changes of Table are. kTableNotFound when no live table has the name.
  virtual Error DropTable(std::string_view name) = 0;
  // Every live table, in creation order.
  virtual Result<std::vector<TableDescription>> Tables() = 0;

  // Writes a copy of the last commit to a new database file at `path` while
  // the database stays open: changes not yet committed (an open
  // transaction's included) are not in it, and the copy holds no log, so it
  // opens as it is and passes the integrity check. A file at `path` is
  // refused with ErrorCode::kFileExists. The copy is built under a
  // temporary name beside `path`, flushed, and only then given its name (a
  // move that replaces nothing), so a crash leaves either no file at `path`
  // or the whole copy.
  //
  // Other threads may go on changing and committing meanwhile. The copy
  // takes the database lock for at most 1000 pages at a time and lets go of
  // it between those steps, so a caller waits at most that long. A commit
  // that is about to overwrite a page of the copied state that the backup
  // has not reached yet first writes that page's old image into the copy
  // (once per page), so the copy stays the state of the commit it started
  // from. A commit during a backup so costs up to one more page read and
  // write for each page it overwrites.
  virtual Error Backup(const std::string& path) = 0;

  // Writes a new database file at `path` holding what the last commit holds,
  // packed: the same tables (names, fields), indexes (names, kinds, fields,
  // unique marks) and rows (row ids and values), in full pages, with no free
  // pages and no deleted rows. Each table's row-storing index is listed
  // first in the new file; the others follow in their order. A program can
  // then close the database and move the new file in its place. Refused and
  // created like Backup, which it starts with: it first takes a Backup into
  // a temporary file beside `path` (so the disk needs room for the file
  // twice over, for a while), then rebuilds from that copy, a page or so of
  // each table in memory at a time. `stats`, when given, gets the sizes
  // before and after.
  virtual Error CompactTo(const std::string& path, CompactStats* stats = nullptr) = 0;
};

}  // namespace harbor
