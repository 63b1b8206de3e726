// The field type registry: how many bytes a column of each type code takes
// in a row image. Codes 1 to 10 are registered; every other code is unknown
// and takes no room.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "harbor/field.h"

namespace harbor::core {

using harbor::FieldInfo;

// Bytes a dynamic field occupies in a row image: a plain fixed slot.
inline constexpr uint16_t DynamicFieldSize = 12;

// Bit 7 of a stored field type marks a deleted field; sizes are looked up
// with it cleared.
inline constexpr uint8_t FieldTypeDeletedBit = 0x80;

struct TypeInfo {
  std::string_view Name;  // descriptive only
  uint16_t Size = 0;      // bytes the value occupies in a row image
  bool IsDynamic = false;
};

// The registered record of `code`, or nullptr when the code is unknown.
const TypeInfo* LookupType(uint8_t code);

// The registered size of `code`; 0 for an unknown code.
uint16_t GetSize(uint8_t code);

// Whether `code` is the dynamic type; false for an unknown code.
bool IsDynamic(uint8_t code);

// The sum of the fields' sizes (12 for a dynamic field), kept in 16 bits.
// Codes are taken as given: a field whose bit 7 is set counts as unknown.
uint16_t CalcRowSize(std::span<const FieldInfo> fields);

}  // namespace harbor::core
