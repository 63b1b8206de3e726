// A heap page (kind 3): the page header followed by 16364 bytes of
// continuation space for schema areas that outgrow their catalog record.
#pragma once

#include <cstdint>

#include "core/page/page.h"
#include "core/util/bytes.h"
#include "harbor/error.h"

namespace harbor::core {

class HeapPage {
 public:
  HeapPage(uint32_t pageID, Bytes image) : pageID_(pageID), image_(std::move(image)) {}

  uint32_t PageID() const { return pageID_; }
  // The whole 16384-byte image, header included: continuation offsets are
  // measured from its start.
  ByteView Get() const { return image_; }

 private:
  uint32_t pageID_;
  Bytes image_;
};

// Reads heap page `pageID` through the page callbacks.
Result<HeapPage> LoadHeapPage(const HandleDb& handle, uint32_t pageID);

}  // namespace harbor::core
