// CRC-32 with the IEEE polynomial (the checksum of zlib and Ethernet), which
// the log uses to tell whole entries from torn or foreign bytes.
#pragma once

#include <cstdint>

#include "core/util/bytes.h"

namespace harbor::core {

uint32_t Crc32(ByteView data);
// Continues a running checksum: Crc32Update(Crc32(a), b) == Crc32(a + b).
uint32_t Crc32Update(uint32_t crc, ByteView data);

}  // namespace harbor::core
