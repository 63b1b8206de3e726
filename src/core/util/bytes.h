// Fixed-width loads and stores on byte spans. Every integer that crosses a
// page, a record or a log entry goes through these, never through a cast of a
// buffer to a struct. Callers check bounds before they call; the asserts
// catch a caller that did not.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace harbor::core {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

namespace detail {
template <typename T>
inline T LoadRaw(ByteView b, size_t off) {
  assert(off <= b.size() && sizeof(T) <= b.size() - off);
  T v;
  std::memcpy(&v, b.data() + off, sizeof(T));
  return v;
}
template <typename T>
inline void StoreRaw(MutableByteView b, size_t off, T v) {
  assert(off <= b.size() && sizeof(T) <= b.size() - off);
  std::memcpy(b.data() + off, &v, sizeof(T));
}

inline uint16_t Swap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t Swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t Swap(uint64_t v) { return __builtin_bswap64(v); }

template <typename T>
inline T FromLittle(T v) {
  if constexpr (std::endian::native == std::endian::little) return v;
  return Swap(v);
}
template <typename T>
inline T FromBig(T v) {
  if constexpr (std::endian::native == std::endian::big) return v;
  return Swap(v);
}
}  // namespace detail

inline uint16_t LoadLE16(ByteView b, size_t off) {
  return detail::FromLittle(detail::LoadRaw<uint16_t>(b, off));
}
inline uint32_t LoadLE32(ByteView b, size_t off) {
  return detail::FromLittle(detail::LoadRaw<uint32_t>(b, off));
}
inline uint64_t LoadLE64(ByteView b, size_t off) {
  return detail::FromLittle(detail::LoadRaw<uint64_t>(b, off));
}
inline void StoreLE16(MutableByteView b, size_t off, uint16_t v) {
  detail::StoreRaw(b, off, detail::FromLittle(v));
}
inline void StoreLE32(MutableByteView b, size_t off, uint32_t v) {
  detail::StoreRaw(b, off, detail::FromLittle(v));
}
inline void StoreLE64(MutableByteView b, size_t off, uint64_t v) {
  detail::StoreRaw(b, off, detail::FromLittle(v));
}
inline uint16_t LoadBE16(ByteView b, size_t off) {
  return detail::FromBig(detail::LoadRaw<uint16_t>(b, off));
}
inline uint32_t LoadBE32(ByteView b, size_t off) {
  return detail::FromBig(detail::LoadRaw<uint32_t>(b, off));
}
inline uint64_t LoadBE64(ByteView b, size_t off) {
  return detail::FromBig(detail::LoadRaw<uint64_t>(b, off));
}
inline void StoreBE16(MutableByteView b, size_t off, uint16_t v) {
  detail::StoreRaw(b, off, detail::FromBig(v));
}
inline void StoreBE32(MutableByteView b, size_t off, uint32_t v) {
  detail::StoreRaw(b, off, detail::FromBig(v));
}
inline void StoreBE64(MutableByteView b, size_t off, uint64_t v) {
  detail::StoreRaw(b, off, detail::FromBig(v));
}

// The 8-byte big-endian form of a row id or key, as stored everywhere.
inline Bytes EncodeBE64(uint64_t v) {
  Bytes out(8);
  StoreBE64(out, 0, v);
  return out;
}

// A fixed-width name field as text: up to its first zero byte, or the whole
// width when there is none.
std::string BytesToString(ByteView b);

// Bit 7 of a byte: the deleted mark of fields and records.
inline bool IsHighBitSet(uint8_t b) { return (b & 0x80) != 0; }

}  // namespace harbor::core
