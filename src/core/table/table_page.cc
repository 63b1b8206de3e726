/*
 * Loads the chain of table catalog pages into Table objects, and adds and drops tables by editing
 * those pages. ForEachTableRecord is the one walk over a page's records; loading, dropping and
 * appending all go through it, so each meets the same damage checks. Init must come first, because
 * Create and Reload start from the page ids it stores. Live tables sit in `tables_`; dropped or
 * undone ones move to `retired_`, so that pointers handed out earlier still lead to an object.
 */
#include "core/table/table_page.h"

#include <algorithm>
#include <string>

#include "core/index/datapage/data_page.h"
#include "core/page/catalog_chain.h"
#include "core/row/field_type.h"
#include "core/table/schema_area.h"
#include "core/util/errors.h"
#include "core/util/names.h"

namespace harbor::core {
namespace {

// A stored row is the row id, then the row image.
constexpr uint64_t kStoredRowIDSize = 8;

Error damaged(uint32_t pageID, const std::string& what) {
  return CorruptError("table catalog page " + std::to_string(pageID) + ": " + what);
}

}  // namespace

// Records lie back to back: one at `off` with a 400-byte schema area puts the next at off + 480.
// Deleted records are visited too, so the visitor must test for them. An error from the visitor
// ends the walk and is returned.
Error ForEachTableRecord(ByteView page, uint32_t pageID,
                         const std::function<Error(uint32_t, const TableInfo&)>& visit) {
  const PageHdr h = PageHdr::Read(page);
  if (h.Type != TableIndex) return damaged(pageID, "type " + std::to_string(h.Type));
  if (h.UseSize < PageHdrSize) return damaged(pageID, "UseSize " + std::to_string(h.UseSize));
  // A UseSize beyond the page is not trusted for reading. The loop still runs towards it, and once
  // less than a whole record is left before `end`, the check below reports damage. Since both size
  // checks precede the step, `off` never passes `end` and the unsigned subtractions cannot wrap.
  const uint32_t end = std::min(h.UseSize, kPageSize);
  uint32_t off = PageHdrSize;
  while (off < h.UseSize) {
    if (end - off < TableInfo::kSize) {
      return damaged(pageID, "record at " + std::to_string(off) + " runs past UseSize " +
                                 std::to_string(h.UseSize));
    }
    const TableInfo info = TableInfo::Decode(page.subspan(off, TableInfo::kSize));
    // This also keeps readSchema from being handed an area shorter than one slot.
    if (info.FieldAllocateSize < SchemaSlotSize) {
      return damaged(pageID, "record at " + std::to_string(off) + " has a schema area of " +
                                 std::to_string(info.FieldAllocateSize) + " bytes");
    }
    if (end - off - TableInfo::kSize < info.FieldAllocateSize) {
      return damaged(pageID, "schema area of the record at " + std::to_string(off) +
                                 " runs past UseSize " + std::to_string(h.UseSize));
    }
    if (Error err = visit(off, info); !err.ok()) return err;
    off += TableInfo::kSize + info.FieldAllocateSize;
  }
  return Error();
}

TablePage::TablePage(HandleDb handle) : handle_(std::move(handle)) {}

// Replaces whatever was loaded before. An unreadable page, a bad record or a bad schema stops the
// load at once, leaving the tables read so far in `tables_` and `lastPageID_` at the page where it
// stopped. A `firstPage` of 0 loads nothing and succeeds.
Error TablePage::Init(uint32_t firstPage) {
  tables_.clear();
  hdr_ = PageHdr{.Type = TableIndex, .PageID = firstPage};
  lastPageID_ = 0;

  // A damaged index catalog is reported once the rest is loaded: a reader
  // still gets every table that can be read.
  Error indexDamage;
  // Without this list, a NextPage that points backwards would keep the loop running forever.
  std::vector<uint32_t> visited;
  Bytes page = NewPageBuffer();
  for (uint32_t p = firstPage; p != 0; p = PageHdr::Read(page).NextPage) {
    if (std::find(visited.begin(), visited.end(), p) != visited.end()) {
      return CorruptError("table catalog chain loops back to page " + std::to_string(p));
    }
    visited.push_back(p);
    lastPageID_ = p;
    if (Error err = handle_.ReadPage(p, page); !err.ok()) return err;

    Error err = ForEachTableRecord(page, p, [&](uint32_t off, const TableInfo& info) -> Error {
      // A dropped table's bytes stay in the page, so the walk steps over them but no object is
      // made.
      if (info.IsDeleted()) return Error();
      Result<Schema> schema =
          readSchema(handle_, page, off + tableInfoSize, info.FieldAllocateSize);
      if (!schema.ok()) {
        return Error(schema.error().code(),
                     "table " + std::string(info.name()) + ": " + schema.error().message());
      }
      auto indexMeta = std::make_unique<IndexMetaPage>(handle_);
      // A damaged index catalog keeps the indexes read before the damage and
      // refuses new ones; the load reports it when it is done.
      Error damage = indexMeta->Init(info.FirstIndexID);
      if (!damage.ok()) {
        damage = Error(damage.code(),
                       "table " + std::string(info.name()) + " index catalog: " + damage.message());
        // Just the first damage becomes the result of the load; each table keeps its own in
        // `indexCatalogDamage`.
        if (indexDamage.ok()) indexDamage = damage;
      }
      tables_.push_back(std::make_unique<Table>(info, std::move(schema->fields), handle_,
                                                std::move(indexMeta), p, off, schema->activeVersion,
                                                std::move(schema->versions)));
      tables_.back()->indexCatalogDamage = std::move(damage);
      return Error();
    });
    if (!err.ok()) return err;
  }
  return indexDamage;
}

// Reads the catalog again while keeping the addresses of known Table objects, since callers hold
// pointers to them. The result of Init is held back until the matching is done, so tables loaded
// before an error also keep their old objects.
Error TablePage::Reload() {
  // Moved out before Init clears `tables_`, which would destroy the objects callers point to.
  std::vector<std::unique_ptr<Table>> old = std::move(tables_);
  const Error err = Init(hdr_.PageID);
  for (std::unique_ptr<Table>& fresh : tables_) {
    // A record is the same table when it sits where the old one did and
    // carries its name: records never move.
    const auto same = std::find_if(old.begin(), old.end(), [&](const std::unique_ptr<Table>& t) {
      // The null test matters: a table matched earlier in this loop has left an empty pointer in
      // `old`.
      return t && t->tablePageID == fresh->tablePageID &&
             t->tableStartOffset == fresh->tableStartOffset && t->info.name() == fresh->info.name();
    });
    if (same != old.end()) {
      (*same)->refreshFrom(std::move(*fresh));
      // The old object has taken over the new state, so it can replace the fresh one, which is
      // destroyed here.
      fresh = std::move(*same);
      continue;
    }
    // A drop undone: the handles to the dropped table work again.
    const auto revived =
        std::find_if(retired_.begin(), retired_.end(), [&](const std::unique_ptr<Table>& t) {
          // `dropped` is required because a table retired when its creation was undone must not
          // come back to life through a new record in the same place.
          return t && t->dropped && t->tablePageID == fresh->tablePageID &&
                 t->tableStartOffset == fresh->tableStartOffset &&
                 t->info.name() == fresh->info.name();
        });
    if (revived == retired_.end()) continue;
    (*revived)->refreshFrom(std::move(*fresh));
    (*revived)->retired = (*revived)->dropped = false;
    fresh = std::move(*revived);
  }
  // Revived tables left empty pointers behind.
  std::erase_if(retired_, [](const std::unique_ptr<Table>& t) { return t == nullptr; });
  // What remains in `old` has no record among those just loaded. `dropped` stays false, which
  // keeps these objects out of the revival above.
  for (std::unique_ptr<Table>& gone : old) {
    if (!gone) continue;
    gone->retired = true;
    retired_.push_back(std::move(gone));
  }
  return err;
}

// Sets the deleted bit in the stored record and retires the object; the record's space and the
// table's other pages are not released here. Memory changes after the page is saved, so a failed
// read, check or save leaves the table live.
Error TablePage::Drop(Table& table) {
  Bytes page = NewPageBuffer();
  if (Error err = handle_.ReadPage(table.tablePageID, page); !err.ok()) return err;
  bool found = false;
  if (Error err = ForEachTableRecord(page, table.tablePageID,
                                     [&](uint32_t off, const TableInfo& info) {
                                       // Offset, live flag and name must all agree, or the flag
                                       // byte written below could belong to another record.
                                       found |= off == table.tableStartOffset &&
                                                !info.IsDeleted() &&
                                                info.name() == table.info.name();
                                       return Error();
                                     });
      !err.ok()) {
    return err;
  }
  if (!found) {
    return damaged(table.tablePageID, "holds no live record of table " +
                                          std::string(table.info.name()) + " at " +
                                          std::to_string(table.tableStartOffset));
  }
  page[table.tableStartOffset + TableInfo::kFlagOffset] |= TableFlagDeleted;
  if (Error err = handle_.SavePage(table.tablePageID, page); !err.ok()) return err;
  table.info.Flag |= TableFlagDeleted;
  table.retired = table.dropped = true;
  const auto it = std::find_if(tables_.begin(), tables_.end(),
                               [&](const std::unique_ptr<Table>& t) { return t.get() == &table; });
  if (it != tables_.end()) {
    // Moving the pointer does not move the object, so `table` stays valid for the caller.
    retired_.push_back(std::move(*it));
    tables_.erase(it);
  }
  return Error();
}

Result<Bytes> TablePage::InitHeader(uint32_t page) {
  return WriteEmptyPage(handle_, page, TableIndex);
}

// Walks the whole page with a visitor that does nothing, purely for the checks, so Create never
// appends to a damaged page.
Result<Bytes> TablePage::readAppendable(uint32_t page) {
  Bytes image = NewPageBuffer();
  if (Error err = handle_.ReadPage(page, image); !err.ok()) return err;
  if (Error err =
          ForEachTableRecord(image, page, [](uint32_t, const TableInfo&) { return Error(); });
      !err.ok()) {
    return err;
  }
  // Loading stopped short of the chain's end: chaining a new page here
  // would cut off the pages after this one.
  if (PageHdr::Read(image).NextPage != 0) return damaged(page, "is not the last page");
  return image;
}

Result<uint32_t> TablePage::newEmptyPage(uint8_t type) {
  const uint32_t id = handle_.NewPage();
  if (Result<Bytes> image = WriteEmptyPage(handle_, id, type); !image.ok()) return image.error();
  return id;
}

// Accepts 1 to 254 fields, so every count and position fits the single bytes Create stores them
// in.
Error CheckTableFields(std::string_view tableName, std::span<const FieldInfo> fields) {
  if (fields.empty() || fields.size() >= 255) return ErrInvalidFieldCount;
  const std::string table = "table " + Quoted(tableName);
  // The row image: the schema version byte, then every field's slot.
  uint64_t rowBytes = 1;
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = fields[i];
    const std::string field = "field " + std::to_string(i) + " of " + table;
    if (Error err = CheckName(field, f.FieldName, MaxFieldNameSize, &ErrFieldNameTooLong);
        !err.ok()) {
      return err;
    }
    // Values are matched to fields by name: a second field of the same name
    // could never be given one.
    for (size_t j = 0; j < i; ++j) {
      if (fields[j].FieldName == f.FieldName) {
        return InvalidArgument(table + ": fields " + std::to_string(j) + " and " +
                               std::to_string(i) + " are both named " + Quoted(f.FieldName));
      }
    }
    // A code without a size would give the field no room in a row.
    if (LookupType(f.FieldType) == nullptr) {
      return InvalidArgument(field + ": unknown field type code " + std::to_string(f.FieldType) +
                             ": " + f.FieldName);
    }
    // Two 8-byte fields give 1 + 8 + 8 = 17 bytes, and 25 with the row id added below. The type
    // was looked up first, so an unknown code never reaches this sum.
    rowBytes += getFieldSize(f.FieldType);
  }
  // Create relies on this limit when it narrows the same size to the 16-bit FieldAllocateSize.
  if (schemaAllocateSize(fields) > MaxFieldAllocateSize) return ErrFieldAllocateTooLarge;
  // Refused here rather than at every insert: no row of this table could
  // ever be stored, since a row never spans data pages.
  if (kStoredRowIDSize + rowBytes > DataPageMaxRowSize) {
    return Error(ErrorCode::kRowTooLarge,
                 table + ": a row of these fields takes " +
                     std::to_string(kStoredRowIDSize + rowBytes) +
                     " bytes (its 8-byte row id and version byte included), more than the " +
                     std::to_string(DataPageMaxRowSize) +
                     " a data page holds: use fewer or narrower fields");
  }
  return Error();
}

// Names and fields are checked before any page is allocated. The record is saved after the data,
// heap and index pages it names have been set up, so a failure on the way leaves no record
// pointing at unfinished pages.
Result<Table*> TablePage::Create(std::string_view name, std::span<const FieldInfo> fields) {
  if (Error err = CheckName("table", name, TableNameSize, &ErrTableNameTooLong); !err.ok()) {
    return err;
  }
  // Find sees live tables alone, so the name of a dropped table can be used again.
  if (Find(name) != nullptr) return ErrTableExists;
  if (Error err = CheckTableFields(name, fields); !err.ok()) return err;
  const uint32_t allocSize = schemaAllocateSize(fields);

  // The record's page is found first, so a new catalog page comes before
  // the table's own pages in allocation order.
  Result<CatalogAppend> at =
      FindCatalogAppend(handle_, TableIndex, hdr_.PageID, lastPageID_, tableInfoSize + allocSize,
                        [this](uint32_t p) { return readAppendable(p); });
  if (!at.ok()) return at.error();
  // A reference into `at`: the edits below go into the image that SavePage writes.
  Bytes& page = at->page;
  const uint32_t offset = at->offset;

  TableInfo info;
  std::copy(name.begin(), name.end(), info.Name.begin());
  info.FieldCount = info.ActiveFieldCount = static_cast<uint8_t>(fields.size());
  info.RowSize = CalcRowSize(fields);
  info.FieldAllocateSize = static_cast<uint16_t>(allocSize);

  Result<uint32_t> data = newEmptyPage(DataIndex);
  if (!data.ok()) return data.error();
  info.FirstData = info.LastData = *data;
  Result<uint32_t> heap = newEmptyPage(HeapIndex);
  if (!heap.ok()) return heap.error();
  info.FirstHeap = info.LastHeap = *heap;
  auto indexMeta = std::make_unique<IndexMetaPage>(handle_);
  const uint32_t indexPage = handle_.NewPage();
  if (Error err = indexMeta->InitNew(indexPage); !err.ok()) return err;
  info.FirstIndexID = info.LastIndexID = indexPage;

  MutableByteView record = MutableByteView(page).subspan(offset, tableInfoSize + allocSize);
  // Encode clears just the record's own bytes; this also clears the schema area, where older bytes
  // could remain.
  std::fill(record.begin(), record.end(), uint8_t{0});
  info.Encode(record);
  writeNewSchema(record.subspan(tableInfoSize), fields);
  // Until UseSize covers the new record, ForEachTableRecord does not see it. The end set here must
  // match the step that walk takes, or the next record would be looked for in the wrong place.
  StoreLE32(page, hdr::kUseSize, offset + tableInfoSize + allocSize);
  if (Error err = handle_.SavePage(at->pageID, page); !err.ok()) return err;

  // Version 1 lists every field in order, so three fields give 0, 1, 2. It is built here rather
  // than read back, and must agree with what writeNewSchema stored.
  SchemaVersion first{1, Bytes(fields.size())};
  for (size_t i = 0; i < fields.size(); ++i) first.FieldIndices[i] = static_cast<uint8_t>(i);
  tables_.push_back(std::make_unique<Table>(
      info, std::vector<FieldInfo>(fields.begin(), fields.end()), handle_, std::move(indexMeta),
      at->pageID, offset, uint8_t{1}, std::vector<SchemaVersion>{std::move(first)}));
  // Still valid when `tables_` grows, since the vector moves the owning pointers and not the
  // tables.
  return tables_.back().get();
}

Table* TablePage::Find(std::string_view name) const {
  for (const auto& t : tables_) {
    if (!t->info.IsDeleted() && t->info.name() == name) return t.get();
  }
  return nullptr;
}

// Goes on after a failure so that one table does not keep the others from being written, and
// returns the first error met.
Error TablePage::SaveCounters() {
  Error first;
  for (const std::unique_ptr<Table>& t : tables_) {
    if (Error err = t->SaveCounters(); !err.ok() && first.ok()) first = err;
  }
  return first;
}

}  // namespace harbor::core
