#include "core/page/page_checksum.h"

#include <algorithm>

#include "core/page/page.h"
#include "core/util/checksum.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

// Seeds that keep the two forms apart: a page's image can never pass as
// the other form's by accident of a shared seed.
constexpr uint32_t kHeaderSeed = 0x50414745;  // "PAGE"
constexpr uint32_t kFreeSeed = 0x46524545;    // "FREE"
constexpr size_t kFreeSum = 4;                // offset of a free page's checksum
// Clears bytes 1..3 of the first word: where the checksum itself lies.
constexpr uint64_t kHeaderMask = ~uint64_t{0xFFFFFF00};

uint32_t nonZero(uint32_t v) { return v == 0 ? 1 : v; }

uint32_t freeChecksum(uint32_t page, ByteView image) {
  return nonZero(Checksum32(kFreeSeed ^ page, image.first(kFreeSum)));
}

uint32_t storedHeaderChecksum(ByteView image) {
  return uint32_t{image[1]} | uint32_t{image[2]} << 8 | uint32_t{image[3]} << 16;
}

bool zeroFrom(ByteView image, size_t off) {
  return std::all_of(image.begin() + static_cast<ptrdiff_t>(off), image.end(),
                     [](uint8_t b) { return b == 0; });
}

}  // namespace

uint32_t PageHeaderChecksum(uint32_t page, ByteView image) {
  return nonZero(Checksum32(kHeaderSeed ^ page, image, kHeaderMask) & 0xFFFFFF);
}

void StampPageChecksum(uint32_t page, MutableByteView image) {
  if (image.size() < PageHdrSize) return;
  // Every page kind with a header has a used size; a free page is zeros
  // past its link and checksum (which a page stamped before may hold).
  if (LoadLE32(image, hdr::kUseSize) == 0 && zeroFrom(image, 8)) {
    StoreLE32(image, kFreeSum, freeChecksum(page, image));
    return;
  }
  if (image[hdr::kType] == WALIndex) return;
  const uint32_t sum = PageHeaderChecksum(page, image);
  image[1] = static_cast<uint8_t>(sum);
  image[2] = static_cast<uint8_t>(sum >> 8);
  image[3] = static_cast<uint8_t>(sum >> 16);
}

bool IsFreePageImage(uint32_t page, ByteView image, bool checksums) {
  if (image.size() < 8) return false;
  const uint32_t sum = LoadLE32(image, kFreeSum);
  if (checksums ? sum != freeChecksum(page, image) : sum != 0) return false;
  return zeroFrom(image, 8);
}

Error VerifyPageChecksum(uint32_t page, ByteView image) {
  if (image.size() < PageHdrSize) return CorruptPage(page, "short image");
  if (image[hdr::kType] != WALIndex &&
      storedHeaderChecksum(image) == PageHeaderChecksum(page, image)) {
    return Error();
  }
  if (IsFreePageImage(page, image, true)) return Error();
  if (zeroFrom(image, 0)) return CorruptPage(page, "checksum mismatch (the page reads as zeros)");
  if (image[hdr::kType] == WALIndex) {
    return CorruptPage(page, "a log page where a page of the file was expected");
  }
  return CorruptPage(page, "checksum mismatch");
}

}  // namespace harbor::core
