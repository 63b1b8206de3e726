// Reading back through the public API: row iterators over a table's scan,
// each step under the database lock.
#pragma once

#include <memory>

#include "core/db/db.h"
#include "core/table/table.h"
#include "harbor/error.h"
#include "harbor/scan.h"

namespace harbor::core {

// An iterator over `table` of `db` as `options` ask; the lock is taken here
// and by every step. The iterator keeps the database object alive, so it
// may outlive the handle: once the database is closed, every step returns
// "database is closed".
Result<std::unique_ptr<harbor::RowIterator>> NewRowIterator(const std::shared_ptr<DB>& db,
                                                            Table& table,
                                                            const ScanOptions& options);

}  // namespace harbor::core
