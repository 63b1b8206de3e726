// The row operations of a table: named values become a row image, the
// index catalog stores it in every index, and the table keeps its row
// counter in its catalog record.
#include <algorithm>
#include <string>

#include "core/index/datapage/data_page.h"
#include "core/table/table.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

// The change itself stands; only the row count on the catalog page is behind.
Error recordNotSaved(const char* done, const Error& err) {
  return Error(err.code(),
               std::string(done) + ", but the table record was not updated: " + err.message());
}

}  // namespace

uint64_t Table::nextRowID() {
  // The counter alone would hand out the id of a row still present after a
  // delete; ids already stored in the data pages are read once per load.
  if (!maxRowIDLoaded_) {
    maxRowID_ = std::max(maxRowID_, indexMeta->maxStoredRowID());
    maxRowIDLoaded_ = true;
  }
  return std::max(info.TotalRows, maxRowID_) + 1;
}

Result<uint64_t> Table::InsertRow(std::span<const FieldValue> values) {
  Result<Bytes> image = serializeRow(values);
  if (!image.ok()) return image.error();
  const uint64_t id = nextRowID();
  // Taken even if the insert fails below: an index may already hold it. (A
  // row too large for a data page, or one no index can store, is refused
  // there before anything is written.)
  maxRowID_ = id;
  if (Error err = indexMeta->InsertRow(schema(), id, *image); !err.ok()) return err;
  ++info.TotalRows;
  Error saved = saveTableInfo();
  if (onWrite) onWrite();
  if (!saved.ok()) return recordNotSaved("row stored", saved);
  return id;
}

Result<std::vector<FieldValue>> Table::SearchByIndex(std::string_view indexName, ByteView key) {
  std::optional<Bytes> stored = indexMeta->SearchByIndex(indexName, key, schema());
  if (!stored || stored->size() <= 8) return ErrFieldNotFound;
  return deserializeRow(ByteView(*stored).subspan(8));
}

Error Table::UpdateRow(std::string_view indexName, ByteView key,
                       std::span<const FieldValue> values) {
  Result<Bytes> image = serializeRow(values);
  if (!image.ok()) return image.error();
  // Refused before the lookup: no row of this size can exist to update.
  if (8 + image->size() > DataPageMaxRowSize) return errRowTooLarge;
  std::optional<Bytes> stored = indexMeta->SearchByIndex(indexName, key, schema());
  if (!stored || stored->size() < 8) return ErrFieldNotFound;
  const uint64_t id = LoadBE64(*stored, 0);
  if (Error err = indexMeta->UpdateByKey(indexName, key, *image, id, schema()); !err.ok()) {
    return err;
  }
  if (onWrite) onWrite();
  return Error();
}

Error Table::DeleteRow(std::string_view indexName, ByteView key) {
  if (Error err = indexMeta->DeleteByKey(indexName, key, schema()); !err.ok()) return err;
  if (info.TotalRows > 0) --info.TotalRows;
  Error saved = saveTableInfo();
  if (onWrite) onWrite();
  if (!saved.ok()) return recordNotSaved("row deleted", saved);
  return Error();
}

Error Table::saveTableInfo() {
  Bytes page = NewPageBuffer();
  if (Error err = handle.ReadPage(tablePageID, page); !err.ok()) return err;
  if (uint64_t{tableStartOffset} + TableInfo::kSize > page.size()) {
    return CorruptError("table record lies beyond its catalog page");
  }
  const MutableByteView rec = MutableByteView(page).subspan(tableStartOffset, TableInfo::kSize);
  // Only the counters: the rest of the record was written at creation.
  info.EncodeCounters(rec);
  return handle.SavePage(tablePageID, page);
}

}  // namespace harbor::core
