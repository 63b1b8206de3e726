#include "core/util/checksum.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace harbor::core {
namespace {

constexpr uint32_t kPoly = 0x82F63B78;  // CRC-32C, reflected

// Slicing-by-8 tables, made at compile time.
using Tables = std::array<std::array<uint32_t, 256>, 8>;
constexpr Tables makeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}
constexpr Tables kTables = makeTables();

inline uint32_t swByte(uint32_t crc, uint8_t b) {
  return (crc >> 8) ^ kTables[0][(crc ^ b) & 0xFF];
}

inline uint32_t swWord(uint32_t crc, uint64_t w) {
  w ^= crc;
  return kTables[7][w & 0xFF] ^ kTables[6][(w >> 8) & 0xFF] ^ kTables[5][(w >> 16) & 0xFF] ^
         kTables[4][(w >> 24) & 0xFF] ^ kTables[3][(w >> 32) & 0xFF] ^
         kTables[2][(w >> 40) & 0xFF] ^ kTables[1][(w >> 48) & 0xFF] ^ kTables[0][w >> 56];
}

inline uint64_t loadWord(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return detail::FromLittle(w);
}

// Both ways below compute the same thing: with 256 bytes or more in a
// multiple of 32, four quarters side by side, whose four sums are then summed
// from `seed`; otherwise the bytes in one run. The first word (or the first
// bytes) of the data take the mask. Kept as two plain loops rather than one
// template: the instruction can only be inlined into a function compiled for
// it.
inline bool inQuarters(size_t n) { return n >= 256 && n % 32 == 0; }

uint32_t portableSum(uint32_t seed, ByteView data, uint64_t mask) {
  const uint8_t* p = data.data();
  const size_t n = data.size();
  if (inQuarters(n)) {
    const size_t q = n / 4;
    uint32_t c0 = ~seed, c1 = ~(seed + 1), c2 = ~(seed + 2), c3 = ~(seed + 3);
    c0 = swWord(c0, loadWord(p) & mask);
    c1 = swWord(c1, loadWord(p + q));
    c2 = swWord(c2, loadWord(p + 2 * q));
    c3 = swWord(c3, loadWord(p + 3 * q));
    for (size_t i = 8; i < q; i += 8) {
      c0 = swWord(c0, loadWord(p + i));
      c1 = swWord(c1, loadWord(p + q + i));
      c2 = swWord(c2, loadWord(p + 2 * q + i));
      c3 = swWord(c3, loadWord(p + 3 * q + i));
    }
    uint32_t c = ~seed;
    c = swWord(c, uint64_t{c0} | uint64_t{c1} << 32);
    c = swWord(c, uint64_t{c2} | uint64_t{c3} << 32);
    return ~c;
  }
  uint32_t c = ~seed;
  for (size_t i = 0; i < n; ++i) {
    c = swByte(c, i < 8 ? static_cast<uint8_t>(p[i] & (mask >> (8 * i))) : p[i]);
  }
  return ~c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t cpuSum(uint32_t seed, ByteView data, uint64_t mask) {
  const uint8_t* p = data.data();
  const size_t n = data.size();
  if (inQuarters(n)) {
    const size_t q = n / 4;
    uint64_t c0 = ~seed, c1 = ~(seed + 1), c2 = ~(seed + 2), c3 = ~(seed + 3);
    c0 = _mm_crc32_u64(c0, loadWord(p) & mask);
    c1 = _mm_crc32_u64(c1, loadWord(p + q));
    c2 = _mm_crc32_u64(c2, loadWord(p + 2 * q));
    c3 = _mm_crc32_u64(c3, loadWord(p + 3 * q));
    for (size_t i = 8; i < q; i += 8) {
      c0 = _mm_crc32_u64(c0, loadWord(p + i));
      c1 = _mm_crc32_u64(c1, loadWord(p + q + i));
      c2 = _mm_crc32_u64(c2, loadWord(p + 2 * q + i));
      c3 = _mm_crc32_u64(c3, loadWord(p + 3 * q + i));
    }
    uint64_t c = static_cast<uint32_t>(~seed);
    c = _mm_crc32_u64(c, (c0 & 0xFFFFFFFF) | c1 << 32);
    c = _mm_crc32_u64(c, (c2 & 0xFFFFFFFF) | c3 << 32);
    return ~static_cast<uint32_t>(c);
  }
  uint32_t c = ~seed;
  for (size_t i = 0; i < n; ++i) {
    c = _mm_crc32_u8(c, i < 8 ? static_cast<uint8_t>(p[i] & (mask >> (8 * i))) : p[i]);
  }
  return ~c;
}
#endif

}  // namespace

bool ChecksumUsesCpu() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
#else
  return false;
#endif
}

uint32_t Checksum32(uint32_t seed, ByteView data, uint64_t firstWordMask) {
#if defined(__x86_64__)
  if (ChecksumUsesCpu()) return cpuSum(seed, data, firstWordMask);
#endif
  return portableSum(seed, data, firstWordMask);
}

uint32_t Crc32cPortable(uint32_t crc, ByteView data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) crc = swWord(crc, loadWord(p));
  for (; n > 0; ++p, --n) crc = swByte(crc, *p);
  return crc;
}

}  // namespace harbor::core
