// The row operations of a table: named values become a row image, the
// index catalog stores it in every index, and the table counts its rows in
// memory; the count reaches its catalog record once per commit.
#include <algorithm>
#include <string>

#include "core/index/datapage/data_page.h"
#include "core/table/table.h"
#include "core/util/errors.h"

namespace harbor::core {
Result<uint64_t> Table::nextRowID() {
  // The counter alone would hand out the id of a row still present after a
  // delete; the largest id the indexes hold is read once per load.
  if (!maxRowIDLoaded_) {
    const Result<uint64_t> stored = indexMeta->maxStoredRowID();
    if (!stored.ok()) return stored.error();
    maxRowID_ = std::max(maxRowID_, *stored);
    maxRowIDLoaded_ = true;
  }
  const uint64_t last = std::max(info.TotalRows, maxRowID_);
  // Every id this table handed out or holds is below the candidate, so a live
  // key there is only possible in a damaged file; it is passed by all the
  // same.
  for (uint64_t id = last + 1; id != 0; ++id) {
    if (!indexMeta->primaryIndex()) return id;
    const Result<std::optional<Bytes>> held = indexMeta->ResolveByPK(id);
    if (!held.ok()) return held.error();
    if (!*held) return id;
  }
  return Error(ErrorCode::kInvalidArgument,
               "no row id is left: the table holds id " + std::to_string(last));
}

Result<std::optional<FieldSlot>> Table::primaryKeySlot() {
  const IndexMeta* pk = indexMeta->primaryIndex();
  if (pk == nullptr) return std::optional<FieldSlot>();
  Result<FieldSlot> slot = indexMeta->primaryKeySlot(*pk, schema());
  if (!slot.ok()) return slot.error();
  return std::optional<FieldSlot>(*slot);
}

Result<uint64_t> Table::InsertRow(std::span<const FieldValue> values) {
  Result<Bytes> image = serializeRow(values);
  if (!image.ok()) return image.error();
  Result<std::optional<FieldSlot>> keySlot = primaryKeySlot();
  if (!keySlot.ok()) return keySlot.error();
  // With a primary index the row's key is its id; a key of 0 asks for one.
  uint64_t id = *keySlot ? LoadBE64(*image, (*keySlot)->offset) : 0;
  if (id == 0) {
    Result<uint64_t> next = nextRowID();
    if (!next.ok()) return next.error();
    id = *next;
    if (*keySlot) StoreBE64(*image, (*keySlot)->offset, id);
  }
  // Taken even if the insert fails below: an index may already hold it. (A
  // row too large for a data page, one no index can store, or one whose key
  // a live row has, is refused there before anything is written.)
  maxRowID_ = std::max(maxRowID_, id);
  if (Error err = indexMeta->InsertRow(schema(), id, *image); !err.ok()) return err;
  ++info.TotalRows;
  countersChanged_ = true;
  if (onWrite) onWrite();
  return id;
}

Result<std::vector<FieldValue>> Table::SearchByIndex(std::string_view indexName, ByteView key) {
  if (indexMeta->findIndexMetaByName(indexName) == nullptr) return noSuchIndex(indexName);
  Result<std::optional<Bytes>> stored = indexMeta->SearchByIndex(indexName, key, schema());
  if (!stored.ok()) return stored.error();
  if (!*stored || (*stored)->size() <= 8) return noSuchRow(indexName);
  return deserializeRow(ByteView(**stored).subspan(8));
}

Result<Bytes> Table::storedRowOf(std::string_view indexName, ByteView key) {
  Result<std::optional<Bytes>> stored = indexMeta->SearchByIndex(indexName, key, schema());
  if (!stored.ok()) return stored.error();
  if (!*stored || (*stored)->size() < 8) return noSuchRow(indexName);
  return std::move(**stored);
}

Error Table::UpdateRow(std::string_view indexName, ByteView key,
                       std::span<const FieldValue> values) {
  if (indexMeta->findIndexMetaByName(indexName) == nullptr) return noSuchIndex(indexName);
  Result<Bytes> image = serializeRow(values);
  if (!image.ok()) return image.error();
  return replaceRow(indexName, key, *image, std::nullopt);
}

Error Table::PatchRow(std::string_view indexName, ByteView key,
                      std::span<const FieldValue> values) {
  if (indexMeta->findIndexMetaByName(indexName) == nullptr) return noSuchIndex(indexName);
  // The values are checked before the lookup, as UpdateRow checks them, so
  // a bad value is reported the same way whether or not the row exists.
  if (Result<Bytes> given = serializeRow(values); !given.ok()) return given.error();
  Result<Bytes> stored = storedRowOf(indexName, key);
  if (!stored.ok()) return stored.error();
  // The old row with the given values over it is a whole new row: from here
  // a patch is an update, moves, refusals and every index included.
  Result<Bytes> image = serializeRow(values, rowInActiveVersion(ByteView(*stored).subspan(8)));
  if (!image.ok()) return image.error();
  return replaceRow(indexName, key, *image, LoadBE64(*stored, 0));
}

Error Table::replaceRow(std::string_view indexName, ByteView key, Bytes& image,
                        std::optional<uint64_t> rowID) {
  // No row of this size can exist to update: refused before any lookup here.
  if (8 + image.size() > DataPageMaxRowSize) return errRowTooLarge;
  Result<std::optional<FieldSlot>> keySlot = primaryKeySlot();
  if (!keySlot.ok()) return keySlot.error();
  // A key of the row store's own index is the row id, so an update that
  // keeps the key needs no lookup first: the store's rewrite finds the row,
  // or tells that there is none. Any other update looks the row up.
  std::optional<uint64_t> known = rowID;
  if (!known) {
    known = indexMeta->RowIDOfStoreKey(indexName, key, schema());
    if (known && *keySlot) {
      const uint64_t given = LoadBE64(image, (*keySlot)->offset);
      if (given != 0 && given != *known) known.reset();
    }
  }
  uint64_t id = 0;
  if (known) {
    id = *known;
  } else {
    Result<Bytes> stored = storedRowOf(indexName, key);
    if (!stored.ok()) return stored.error();
    id = LoadBE64(*stored, 0);
  }
  if (*keySlot) {
    // A key of 0 (or none given) keeps the row's key; another key moves it.
    const uint32_t at = (*keySlot)->offset;
    if (LoadBE64(image, at) == 0) StoreBE64(image, at, id);
  }
  if (Error err = indexMeta->UpdateByKey(indexName, key, image, id, schema()); !err.ok()) {
    // The row went missing between the lookup and the rewrite only in a
    // damaged file; either way there was no row to update.
    return err.Is(ErrNotFound) ? noSuchRow(indexName) : err;
  }
  if (*keySlot) maxRowID_ = std::max(maxRowID_, LoadBE64(image, (*keySlot)->offset));
  if (onWrite) onWrite();
  return Error();
}

Error Table::DeleteRow(std::string_view indexName, ByteView key) {
  if (indexMeta->findIndexMetaByName(indexName) == nullptr) return noSuchIndex(indexName);
  if (Error err = indexMeta->DeleteByKey(indexName, key, schema()); !err.ok()) {
    return err.Is(ErrNotFound) ? noSuchRow(indexName) : err;
  }
  if (info.TotalRows > 0) --info.TotalRows;
  countersChanged_ = true;
  if (onWrite) onWrite();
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
  Error err = handle.SavePage(tablePageID, page);
  if (err.ok()) countersChanged_ = false;
  return err;
}

Error Table::SaveCounters() { return countersChanged_ && !retired ? saveTableInfo() : Error(); }

}  // namespace harbor::core
