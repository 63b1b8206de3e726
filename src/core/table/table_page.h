// The table catalog: a chain of catalog pages (kind 1) holding one record per
// table, each an 80-byte TableInfo followed directly by the table's schema
// area. Records never span pages; new ones go to the last page of the chain,
// or to a new page linked through NextPage when they do not fit.
//
// Page layout: the 20-byte page header (UseSize = end of the last record),
// then the records back to back in creation order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/page/page.h"
#include "core/table/table.h"
#include "core/util/bytes.h"
#include "harbor/error.h"
#include "harbor/field.h"

namespace harbor::core {

// Walks the records of a catalog page image in order and hands each to
// `visit(offset, info)`, deleted ones included. Stops at the first record
// that does not lie wholly inside both the page and its UseSize, or whose
// schema area is too small to hold its continuation slot, and returns that
// damage (as it does a page of another kind, or an error from `visit`); the
// records before it have been visited.
Error ForEachTableRecord(ByteView page, uint32_t pageID,
                         const std::function<Error(uint32_t, const TableInfo&)>& visit);

// The refusals of a table's field list, naming the table and the field:
// ErrInvalidFieldCount (0 or more than 254 fields), a name CheckName refuses
// (ErrFieldNameTooLong over 255 bytes), two fields of one name and a type
// code that is not one of 1 to 10 (kInvalidArgument), ErrFieldAllocateTooLarge
// (a schema area that cannot share one page with its record), and a row too
// large for a data page (kRowTooLarge, giving its size and the limit).
Error CheckTableFields(std::string_view tableName, std::span<const FieldInfo> fields);

class TablePage {
 public:
  static constexpr uint32_t hdrSize = PageHdrSize;
  static constexpr uint32_t tableInfoSize = TableInfo::kSize;

  explicit TablePage(HandleDb handle);

  // Forgets every table and loads each live table of the chain that starts
  // at `firstPage` (0: no catalog page yet), with its schema and its index
  // catalog. Loading stops at the first catalog page that cannot be read and
  // at the first sign of damage (a page of another kind, a chain that loops,
  // a record or schema area past the page or past UseSize, an allocation
  // size below 6, a schema that does not parse); the tables before it stay
  // loaded. Returns what stopped the load, or ok when the whole chain was
  // read. A damaged index catalog does not stop the load: its table keeps the
  // indexes read before the damage, and the load returns that damage once
  // the rest of the chain is read.
  Error Init(uint32_t firstPage);

  // Loads the catalog again after its pages changed under it (a rolled-back
  // transaction), keeping the Table objects callers hold: a table whose
  // record is still there is refreshed in place; one whose record is gone
  // leaves the list but stays alive, marked retired, so a stale handle never
  // reaches freed memory. A dropped table whose record is live again comes
  // back as the same object. Returns what Init returns.
  Error Reload();

  // Marks the record of `table` deleted on its catalog page. On success the
  // table leaves the list of live tables, its name is free, and the object
  // stays alive marked dropped (and retired), so handles to it are refused
  // cleanly; a rollback that restores the record brings the same object
  // back (see Reload). The caller gives the table's pages back.
  Error Drop(Table& table);

  // Writes an empty catalog page (type 1, UseSize 20) and returns its image.
  Result<Bytes> InitHeader(uint32_t page);

  // Adds a table with the given fields and allocates its data page, heap
  // page and index catalog page. Refuses, before touching any page: a name
  // CheckName refuses (ErrTableNameTooLong over 24 bytes), ErrTableExists (a
  // loaded live table has the name), and the field lists CheckTableFields
  // refuses. When the last catalog page cannot be read or is damaged (or
  // loading stopped before the end of the chain), that error is returned and
  // nothing is written. The table is owned by the catalog and lives as long
  // as it.
  Result<Table*> Create(std::string_view name, std::span<const FieldInfo> fields);

  // Writes the counters of every live table whose count changed in memory
  // (see Table::SaveCounters); the first error, after trying them all.
  Error SaveCounters();

  // The first live table named `name` (exact bytes), or nullptr.
  Table* Find(std::string_view name) const;

  const std::vector<std::unique_ptr<Table>>& tables() const { return tables_; }
  uint32_t firstPageID() const { return hdr_.PageID; }
  uint32_t lastPageID() const { return lastPageID_; }

 private:
  // Reads catalog page `page` and checks that it is an undamaged last page
  // of the chain, so that a record appended at its UseSize is found by the
  // next load.
  Result<Bytes> readAppendable(uint32_t page);
  Result<uint32_t> newEmptyPage(uint8_t type);

  PageHdr hdr_;
  std::vector<std::unique_ptr<Table>> tables_;
  std::vector<std::unique_ptr<Table>> retired_;  // see Reload
  HandleDb handle_;
  uint32_t lastPageID_ = 0;
};

}  // namespace harbor::core
