// A scan of one table's rows in the key order of one of its indexes: the
// primary index (row-id order), a secondary B-tree or a compose chain (key
// order, equal keys in row-id order, each row looked up in the row-storing
// index), or a time index (time order, equal times in row-id order; or
// row-id order, the default scan of a table whose rows it stores). The scan itself takes
// no lock; its caller runs each step under the database lock and tells it the
// database's page-write count, by which the cursor below knows whether what
// it read at the previous step still stands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/index/catalog/index_meta_page.h"
#include "core/index/compose/compose_cursor.h"
#include "core/index/primary/primary_cursor.h"
#include "core/index/secondary/secondary_cursor.h"
#include "core/index/time/time_cursor.h"
#include "core/table/table.h"
#include "core/util/bytes.h"
#include "harbor/error.h"
#include "harbor/scan.h"

namespace harbor::core {

class TableScan {
 public:
  // A scan of `table` as `options` ask. Refused: an index the table does not
  // have, one keyed by a field its rows do not hold, a bound that is not the
  // key's width, and a default scan of a table with no index storing its
  // rows.
  static Result<std::unique_ptr<TableScan>> Open(Table& table, const ScanOptions& options);

  // The next row is the first whose key is not below `key`; in a reverse
  // scan the last whose key is not above it.
  Error seek(ByteView key);
  // The next row, or nullopt at the end of the range.
  Result<std::optional<Row>> next(uint64_t pageWrites);

  Table& table() const { return table_; }

 private:
  TableScan(Table& table, size_t metaPos, const IndexMeta& meta, uint32_t keyWidth);
  Result<std::optional<Row>> nextPrimary(const IndexMeta& meta, uint64_t pageWrites);
  Result<std::optional<Row>> nextSecondary(const IndexMeta& meta, uint64_t pageWrites);
  Result<std::optional<Row>> nextCompose(const IndexMeta& meta, uint64_t pageWrites);
  Result<std::optional<Row>> nextTime(const IndexMeta& meta, uint64_t pageWrites);
  // The row `rowID` of the row-storing index, with `key`; none when the row
  // is gone.
  Result<std::optional<Row>> resolve(uint64_t rowID, ByteView key);
  // The scanned index's record as the catalog holds it now; an error when it
  // is gone (a rolled-back transaction can take an index away).
  Result<const IndexMeta*> currentMeta() const;
  Error checkWidth(ByteView key, const char* what) const;

  Table& table_;
  size_t metaPos_;  // records never move within the catalog
  std::string indexName_;
  uint8_t indexType_;
  uint32_t keyWidth_;
  // One of these, by the kind of the index scanned.
  std::optional<PrimaryCursor> primary_;
  std::optional<SecondaryCursor> secondary_;
  std::optional<ComposeCursor> compose_;
  std::optional<TimeCursor> time_;
};

}  // namespace harbor::core
