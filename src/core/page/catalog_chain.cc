/*
 * Creates empty catalog pages and finds where the next record goes, growing the chain when the
 * last page is full. The caller copies the record into the returned image and saves it.
 */
#include "core/page/catalog_chain.h"

namespace harbor::core {

Result<Bytes> WriteEmptyPage(const HandleDb& handle, uint32_t page, uint8_t type) {
  Bytes image = NewPageBuffer();
  PageHdr{.Type = type, .PageID = page, .UseSize = PageHdrSize}.Write(image);
  if (Error err = handle.SavePage(page, image); !err.ok()) return err;
  return image;
}

Result<CatalogAppend> FindCatalogAppend(
    const HandleDb& handle, uint8_t type, uint32_t& firstPage, uint32_t& lastPage,
    uint32_t recordSize, const std::function<Result<Bytes>(uint32_t)>& readAppendable) {
  Result<Bytes> page = Error();
  if (firstPage == 0) {
    const uint32_t first = handle.NewPage();
    page = WriteEmptyPage(handle, first, type);
    if (!page.ok()) return page.error();
    // Set only once the page is written, so a failed write leaves the chain empty.
    firstPage = lastPage = first;
  } else {
    page = readAppendable(lastPage);
    if (!page.ok()) return page.error();
  }

  const uint32_t useSize = PageHdr::Read(*page).UseSize;
  // Added in 64 bits so a huge recordSize cannot wrap around and seem to fit; an exact fit is
  // accepted.
  if (uint64_t{useSize} + recordSize <= kPageSize) {
    return CatalogAppend{std::move(page).value(), lastPage, useSize};
  }
  const uint32_t next = handle.NewPage();
  // Written before the old last page links to it, so the chain does not lead to an unwritten page.
  Result<Bytes> fresh = WriteEmptyPage(handle, next, type);
  if (!fresh.ok()) return fresh.error();
  StoreLE32(*page, hdr::kNextPage, next);
  if (Error err = handle.SavePage(lastPage, *page); !err.ok()) return err;
  lastPage = next;
  return CatalogAppend{std::move(fresh).value(), next, PageHdrSize};
}

}  // namespace harbor::core
