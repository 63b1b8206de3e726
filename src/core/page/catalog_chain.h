// What the table catalog and the index catalogs share: chains of pages of one
// kind whose records are appended at the last page's UseSize, a new page
// being chained on when a record does not fit.
#pragma once

#include <cstdint>
#include <functional>

#include "core/page/page.h"
#include "core/util/bytes.h"
#include "harbor/error.h"

namespace harbor::core {

// Writes an empty page of `type` (its header alone, UseSize 20) at `page` and
// returns the image.
Result<Bytes> WriteEmptyPage(const HandleDb& handle, uint32_t page, uint8_t type);

// Where the next record of a catalog chain goes: the image of the page that
// takes it (still to be saved by the caller) and the record's offset there.
struct CatalogAppend {
  Bytes page;
  uint32_t pageID = 0;
  uint32_t offset = 0;
};

// Finds room for a record of `recordSize` bytes at the end of the chain that
// starts at `firstPage` and ends at `lastPage` (both 0 for a chain with no
// page yet; both updated when pages are added). The last page is read and
// checked with `readAppendable` before anything is allocated or written: a
// record copied into a page that could not be read would wipe the records on
// it. A full last page gets a new page chained behind it.
Result<CatalogAppend> FindCatalogAppend(
    const HandleDb& handle, uint8_t type, uint32_t& firstPage, uint32_t& lastPage,
    uint32_t recordSize, const std::function<Result<Bytes>(uint32_t)>& readAppendable);

}  // namespace harbor::core
