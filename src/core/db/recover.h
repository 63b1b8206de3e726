// Saving what can still be read of a damaged database file into a new one.
//
// The damaged file is opened read-only and never written. Its tables are
// learnt from the table catalog: the chain the header names, read past a
// damaged page where its bytes still parse (the tables so learnt are
// flagged, since their schema came from a page that failed its checksum),
// and any further catalog page found in the file that the chain no longer
// reaches. Each table is created in the new file with its fields and its
// indexes, in their order, and its rows follow:
//  - through its row-storing index where that can be followed (the primary
//    tree's leaves, a time index's entry chain), every live row of every
//    data page it names;
//  - where that structure is damaged, by reading the file's data pages that
//    nothing else named. A data page does not name its table, so such a
//    page is given to a table only when every row on it fits exactly one of
//    the damaged tables' row layouts (schema version, length, and for a
//    primary index a key equal to the row id); otherwise it is left out and
//    reported.
// Every row keeps its row id. Rows that do not decode with their table's
// schema are left out and reported; so is every page that cannot be read,
// with the structure it belonged to where that is known, and the row ids
// lost with it where a tree names them. Secondary indexes are rebuilt from
// the rows, so their damage loses nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "harbor/error.h"
#include "harbor/integrity.h"

namespace harbor::core {

struct RecoverReport {
  struct Table {
    std::string name;
    uint64_t rowsSaved = 0;
    // The rows its catalog record counts, when the record could be read.
    std::optional<uint64_t> rowsCounted;
    // What of the table could not be saved, one line each.
    std::vector<std::string> lost;
  };
  std::vector<Table> tables;
  // Pages that could not be read, each with what it belonged to.
  std::vector<std::string> unreadable;
  // Losses that belong to no table that could be read: catalog pages, data
  // pages no table takes.
  std::vector<std::string> lost;
  // Damage read past that lost nothing (a secondary index rebuilt).
  std::vector<std::string> notes;
  // The check of the new file.
  IntegrityReport newFileCheck;

  // Every table, every row and every index could be saved.
  bool everythingSaved() const;
};

// Builds `newPath` from `damagedPath` (see above). Refused when a file has
// the name `newPath`. `options.fs` and the cache sizes apply to both files.
Result<RecoverReport> RecoverDatabase(const std::string& damagedPath, const std::string& newPath,
                                      OpenOptions options);

}  // namespace harbor::core
