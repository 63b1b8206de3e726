/*
 * Reads one page into its own buffer; checking the page type is left to callers.
 */
#include "core/table/heap_page.h"

namespace harbor::core {

Result<HeapPage> LoadHeapPage(const HandleDb& handle, uint32_t pageID) {
  Bytes image = NewPageBuffer();
  if (Error err = handle.ReadPage(pageID, image); !err.ok()) return err;
  return HeapPage(pageID, std::move(image));
}

}  // namespace harbor::core
