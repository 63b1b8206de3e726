// The checksum that pages and the header record carry in the file: CRC-32C
// (the Castagnoli polynomial), computed by the CPU's own instruction where it
// has one and by tables otherwise; both give the same value.
//
// A page is summed as four independent quarters whose sums are then summed
// together, so the CPU can work on four streams at once instead of waiting
// on one. The value is therefore not the plain CRC-32C of the bytes, but it
// is fixed: the file format depends on it.
#pragma once

#include <cstdint>

#include "core/util/bytes.h"

namespace harbor::core {

// The checksum of `data`, started from `seed`, as if the first bytes of
// `data` (up to 8) were ANDed with `firstWordMask` (little-endian: bit 0 of
// the mask is bit 0 of byte 0). The mask lets a page be summed in place with
// the bytes that hold its own checksum counted as zero.
uint32_t Checksum32(uint32_t seed, ByteView data, uint64_t firstWordMask = ~uint64_t{0});

// Plain CRC-32C, continued from `crc` (no inversion before or after), by
// the portable tables: what the instruction computes, for tests.
uint32_t Crc32cPortable(uint32_t crc, ByteView data);

// Whether Checksum32 uses the CPU's instruction on this machine.
bool ChecksumUsesCpu();

}  // namespace harbor::core
