// Schema changes of the open database: dropping tables and indexes. The
// pages of a dropped structure are found by the integrity check's own walk
// of it, so a drop gives back exactly the pages the check counts as the
// structure's, and they reach the free list only with the commit that stops
// using them (see pendingFree_).
#include <string>

#include "core/db/db.h"
#include "core/db/integrity_check.h"
#include "core/util/errors.h"
#include "core/util/names.h"

namespace harbor::core {
Error DB::schemaChangeRefusal() const {
  if (closed_) return Error(ErrorCode::kClosed, "database is closed");
  if (readOnly_) return ErrReadOnly;
  return failure_;
}

Error DB::DropTable(std::string_view name) {
  OpScope scope(*this);
  if (Error err = schemaChangeRefusal(); !err.ok()) return err;
  Table* table = tables_->Find(name);
  if (table == nullptr) {
    return Error(ErrorCode::kTableNotFound, "no table named " + Quoted(name) + " to drop");
  }
  if (!table->indexCatalogDamage.ok()) return table->indexCatalogDamage;
  // The walk below reads the row count from the record.
  if (Error err = table->SaveCounters(); !err.ok()) return NamingFile(err);
  Bytes page = NewPageBuffer();
  if (Error err = handle_.ReadPage(table->tablePageID, page); !err.ok()) return NamingFile(err);
  Result<std::vector<uint32_t>> pages =
      TablePages(handle_, header_, page, table->tablePageID, table->tableStartOffset);
  if (!pages.ok()) return NamingFile(pages.error());
  if (Error err = tables_->Drop(*table); !err.ok()) return NamingFile(err);
  for (uint32_t p : *pages) handle_.FreePage(p);
  // The header counts live tables; the count reaches the file with the
  // commit, which also moves the modify time.
  if (header_.TableCount > 0) --header_.TableCount;
  rowChanged();
  return writeFault_;
}

Error DB::DropIndex(Table& table, std::string_view name) {
  IndexMeta* meta = table.indexMeta->findIndexMetaByName(name);
  if (meta == nullptr) {
    return Error(ErrorCode::kIndexNotFound, "table " + Quoted(table.info.name()) +
                                                " has no index named " + Quoted(name) + " to drop");
  }
  if (isPrimaryLike(meta->IndexType)) {
    return InvalidArgument("index " + Quoted(name) + " stores the rows of table " +
                           Quoted(table.info.name()) + ": drop the table instead");
  }
  Result<std::vector<uint32_t>> pages =
      IndexPages(handle_, header_, table.info.name(), table.schema(), *meta);
  if (!pages.ok()) return NamingFile(pages.error());
  if (Error err = table.indexMeta->DropIndex(*meta); !err.ok()) return NamingFile(err);
  for (uint32_t p : *pages) handle_.FreePage(p);
  rowChanged();
  return writeFault_;
}

}  // namespace harbor::core
