// The 80-byte catalog record of a table, little-endian:
//   0 Name[24] | 24 Flag | 25 FieldCount | 26 ActiveFieldCount | 27 reserved[5]
//   32 TotalRows u64 | 40 FirstHeap | 44 LastHeap | 48 FirstData | 52 LastData
//   56 RowSize u16 | 58 FieldAllocateSize u16 | 60 IndexCount | 61 reserved[3]
//   64 FirstIndexID | 68 LastIndexID | 72 FirstOverflow | 76 LastOverflow
// The table's schema area of FieldAllocateSize bytes follows it directly.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/util/bytes.h"

namespace harbor::core {

inline constexpr uint32_t TableNameSize = 24;
inline constexpr uint8_t TableFlagDeleted = 0x80;  // bit 7 of Flag: the table was dropped

struct TableInfo {
  static constexpr uint32_t kSize = 80;
  static constexpr uint32_t kFlagOffset = 24;

  std::array<uint8_t, TableNameSize> Name{};  // zero-padded; 24 bytes means no terminator
  uint8_t Flag = 0;                           // bit 7 = deleted
  uint8_t FieldCount = 0;
  uint8_t ActiveFieldCount = 0;
  uint64_t TotalRows = 0;
  uint32_t FirstHeap = 0;
  uint32_t LastHeap = 0;
  uint32_t FirstData = 0;
  uint32_t LastData = 0;
  uint16_t RowSize = 0;
  uint16_t FieldAllocateSize = 0;
  uint8_t IndexCount = 0;
  uint32_t FirstIndexID = 0;
  uint32_t LastIndexID = 0;
  uint32_t FirstOverflow = 0;
  uint32_t LastOverflow = 0;

  // `rec` must hold at least kSize bytes.
  static TableInfo Decode(ByteView rec);
  void Encode(MutableByteView rec) const;
  // Rewrites only the fields that change after creation (the overflow range,
  // both field counts and TotalRows) and leaves the rest of `rec` as it is.
  void EncodeCounters(MutableByteView rec) const;

  // The stored name: the bytes before the first zero, or all 24.
  std::string_view name() const;
  bool IsDeleted() const { return IsHighBitSet(Flag); }
};

}  // namespace harbor::core
