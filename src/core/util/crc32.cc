#include "core/util/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace harbor::core {

uint32_t Crc32Update(uint32_t crc, ByteView data) {
  uLong c = crc;
  const uint8_t* p = data.data();
  size_t left = data.size();
  // zlib takes a 32-bit length; feed larger inputs in slices.
  while (left > 0) {
    const uInt n = static_cast<uInt>(std::min<size_t>(left, std::numeric_limits<uInt>::max()));
    c = crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(c);
}

uint32_t Crc32(ByteView data) { return Crc32Update(0, data); }

}  // namespace harbor::core
