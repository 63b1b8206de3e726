#include "core/util/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace harbor::core {
namespace {

// The checksum as the file format defines it, built from plain CRC-32C by
// the portable tables: four quarters from seed, seed + 1, ..., each
// inverted before and after, then their four sums from `seed`; short or
// odd-sized data in one run. The first eight bytes take the mask.
uint32_t Reference(uint32_t seed, Bytes data, uint64_t mask) {
  for (size_t i = 0; i < 8 && i < data.size(); ++i)
    data[i] &= static_cast<uint8_t>(mask >> (8 * i));
  if (data.size() < 256 || data.size() % 32 != 0) return ~Crc32cPortable(~seed, data);
  const size_t q = data.size() / 4;
  Bytes sums(16);
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t s = Crc32cPortable(~(seed + i), ByteView(data).subspan(i * q, q));
    StoreLE32(sums, 4 * i, s);
  }
  return ~Crc32cPortable(~seed, sums);
}

TEST(Checksum, PortableTablesComputeCrc32c) {
  // The check value of CRC-32C.
  const std::string nine = "123456789";
  const ByteView v(reinterpret_cast<const uint8_t*>(nine.data()), nine.size());
  EXPECT_EQ(0xE3069283u, ~Crc32cPortable(~0u, v));
}

TEST(Checksum, MatchesTheFormatsDefinitionForEverySizeAndMask) {
  std::mt19937_64 rng(7);
  for (size_t size : {size_t{0}, size_t{3}, size_t{8}, size_t{255}, size_t{256}, size_t{4096},
                      size_t{4100}, size_t{16384}}) {
    Bytes data(size);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    for (uint64_t mask : {~uint64_t{0}, ~uint64_t{0xFFFFFF00}, uint64_t{0}}) {
      const uint32_t seed = static_cast<uint32_t>(rng());
      EXPECT_EQ(Reference(seed, data, mask), Checksum32(seed, data, mask))
          << size << " bytes, mask " << std::hex << mask
          << (ChecksumUsesCpu() ? " (CPU instruction)" : " (tables)");
    }
  }
}

TEST(Checksum, MaskedBytesDoNotCountAndEveryOtherByteDoes) {
  Bytes page(16384, 0x5A);
  const uint64_t mask = ~uint64_t{0xFFFFFF00};
  const uint32_t base = Checksum32(1, page, mask);
  for (size_t i : {size_t{1}, size_t{2}, size_t{3}}) {
    Bytes changed = page;
    changed[i] ^= 0xFF;
    EXPECT_EQ(base, Checksum32(1, changed, mask)) << "byte " << i;
  }
  for (size_t i : {size_t{0}, size_t{4}, size_t{4095}, size_t{4096}, size_t{16383}}) {
    Bytes changed = page;
    changed[i] ^= 0x01;
    EXPECT_NE(base, Checksum32(1, changed, mask)) << "byte " << i;
  }
  EXPECT_NE(base, Checksum32(2, page, mask)) << "the seed counts";
}

}  // namespace
}  // namespace harbor::core
