// Compaction rebuilds each table in a fresh file through the row operations,
// so the new file is laid out as a load in order lays it out: data pages and
// the primary tree filled as rows arrive in row-id order, and each other
// index filled in its own key order, which fills its pages to the brim
// (keys in random order leave a B-tree's pages about two thirds full). Rows
// keep their ids, those of a time index's table included: they are stored
// under the id they had. Deleted rows, free pages and the room that deletes
// left in pages are gone.
#include "core/db/compact.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "core/db/db_scan.h"
#include "core/storage/file_open.h"
#include "core/table/table.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

bool storesRows(const IndexDescription& index) {
  return index.kind == kIndexPrimary || index.kind == kIndexTime;
}

// Calls `visit` with each row of `table` in the order `options` asks, until
// it returns false.
Error eachRow(const std::shared_ptr<DB>& src, Table& table, const ScanOptions& options,
              const std::function<bool(const Row&)>& visit) {
  Result<std::unique_ptr<RowIterator>> it = NewRowIterator(src, table, options);
  if (!it.ok()) return it.error();
  for (;;) {
    Result<std::optional<Row>> row = (*it)->Next();
    if (!row.ok()) return row.error();
    if (!*row || !visit(**row)) return Error();
  }
}

// Rebuilds table `t` of `src` in `dst`: the row-storing index, its rows in
// row-id order, then every other index in its key order.
Error copyTable(const std::shared_ptr<DB>& src, DB& dst, const TableDescription& t) {
  Table* from = src->FindTable(t.name);
  if (from == nullptr) return Error(ErrorCode::kTableNotFound, "table " + t.name + " vanished");
  Result<Table*> made = dst.CreateTable(t.name, t.fields);
  if (!made.ok()) return made.error();
  Table& to = **made;
  const auto createIndex = [&](const IndexDescription& index,
                               const IndexMetaPage::RowIDOrder& order) {
    DB::OpScope op(dst);
    Result<IndexMeta> m = to.CreateIndex(index.name, index.kind, index.fields, index.unique, order);
    return m.ok() ? Error() : m.error();
  };

  const auto store = std::find_if(t.indexes.begin(), t.indexes.end(), storesRows);
  if (store != t.indexes.end()) {
    if (Error err = createIndex(*store, {}); !err.ok()) return err;
    uint64_t rows = 0;
    Error err;
    // One row per operation, so the dirty threshold keeps the new file's
    // pages in memory bounded however large the table.
    const Error walked = eachRow(src, *from, ScanOptions{}, [&](const Row& row) {
      DB::OpScope op(dst);
      // A row of an older schema version may still hold a field the table
      // has dropped since; the copy keeps the table's fields only.
      std::vector<FieldValue> values;
      values.reserve(row.fields.size());
      for (const FieldValue& v : row.fields) {
        if (to.findFieldIndex(v.FieldName) >= 0) values.push_back(v);
      }
      Result<Bytes> image = to.serializeRow(values);
      err = image.ok() ? to.indexMeta->InsertRow(to.schema(), row.rowID, *image) : image.error();
      if (!err.ok()) {
        err = Error(err.code(), "table " + t.name + ", row " + std::to_string(row.rowID) + ": " +
                                    err.message());
      }
      ++rows;
      return err.ok();
    });
    if (!err.ok()) return err;
    if (!walked.ok()) return walked;
    // The rows went in below the table's own counting.
    DB::OpScope op(dst);
    to.info.TotalRows = rows;
    if (Error saved = to.saveTableInfo(); !saved.ok()) return saved;
  }
  for (const IndexDescription& index : t.indexes) {
    if (store != t.indexes.end() && &index == &*store) continue;
    const IndexMetaPage::RowIDOrder inKeyOrder = [&](const std::function<bool(uint64_t)>& enter) {
      ScanOptions byKey;
      byKey.index = index.name;
      return eachRow(src, *from, byKey, [&](const Row& row) { return enter(row.rowID); });
    };
    if (Error err = createIndex(index, inKeyOrder); !err.ok()) return err;
  }
  return Error();
}

}  // namespace

Error CompactDatabase(const std::shared_ptr<DB>& src, const std::shared_ptr<OsFileSystem>& fs,
                      const std::string& path, CompactStats* stats) {
  if (!src->damageAtOpen().empty()) return src->damageAtOpen().front();
  if (Error err = RequireNoFile(*fs, path, "a compacted copy"); !err.ok()) return err;
  Result<std::vector<TableDescription>> tables = src->Tables();
  if (!tables.ok()) return tables.error();

  Result<OsFileSystem::NewFile> made = fs->CreateTemporary(path);
  if (!made.ok()) return made.error();
  const std::string temp = made->path;
  // The database is built in the temporary file, which its open lays out
  // as a new database since it is empty.
  Error err = made->file->Close();
  CompactStats sizes;
  if (err.ok()) {
    OpenOptions options;
    options.fs = fs;
    options.autoCommitDelay = std::chrono::nanoseconds(0);
    Result<std::unique_ptr<DB>> dst = DB::Open(temp, options);
    err = dst.ok() ? Error() : dst.error();
    for (size_t i = 0; err.ok() && i < tables->size(); ++i) {
      err = copyTable(src, **dst, (*tables)[i]);
    }
    if (dst.ok()) {
      Error closed = (*dst)->Close();
      if (err.ok()) err = closed;
      sizes.pagesAfter = (*dst)->header().NextFreePage - 1;
    }
  }
  if (err.ok()) {
    // Close flushed the file; once more, so that what is named below is
    // known to be on the disk whatever Close left to the next open.
    Result<std::unique_ptr<OsFile>> built = fs->Open(temp, false);
    err = built.ok() ? (*built)->Sync() : built.error();
    if (err.ok()) {
      Result<uint64_t> size = (*built)->Size();
      err = size.ok() ? (*built)->Close() : size.error();
      if (size.ok()) sizes.bytesAfter = *size;
    }
  }
  if (!err.ok()) {
    (void)fs->Remove(temp);
    return err;
  }
  Result<uint64_t> before = src->file().Size();
  if (!before.ok()) return before.error();
  sizes.bytesBefore = *before;
  sizes.pagesBefore = src->header().NextFreePage - 1;
  if (err = PublishNewFile(*fs, temp, path); !err.ok()) return err;
  if (stats != nullptr) *stats = sizes;
  return Error();
}

Error CompactFile(const std::string& srcPath, const std::string& path, CompactStats* stats) {
  OpenOptions options;
  options.readOnly = true;
  options.autoCommitDelay = std::chrono::nanoseconds(0);
  Result<std::unique_ptr<DB>> src = DB::Open(srcPath, options);
  if (!src.ok()) return src.error();
  const std::shared_ptr<DB> shared(std::move(src).value());
  return CompactDatabase(shared, PosixFileSystem(), path, stats);
}

Error DB::CompactTo(const std::string& path, CompactStats* stats) {
  if (Error err = RequireNoFile(*fs_, path, "a compacted copy"); !err.ok()) return err;
  // The state to compact is taken as a backup, beside the new file, so
  // writers go on meanwhile and the rebuild reads a state nobody changes.
  Result<std::string> snapshot = backupToTemporary(*fs_, path, "");
  if (!snapshot.ok()) return snapshot.error();
  Error err;
  {
    OpenOptions options;
    options.readOnly = true;
    options.fs = fs_;
    options.autoCommitDelay = std::chrono::nanoseconds(0);
    Result<std::unique_ptr<DB>> src = DB::Open(*snapshot, options);
    if (src.ok()) {
      const std::shared_ptr<DB> shared(std::move(src).value());
      err = CompactDatabase(shared, fs_, path, stats);
      (void)shared->Close();
    } else {
      err = src.error();
    }
  }
  (void)fs_->Remove(*snapshot);
  return err;
}

}  // namespace harbor::core
