#include "core/row/field_type.h"

#include <array>

namespace harbor::core {
namespace {

// Indexed by code: the codes are dense and small, so a lookup is one bounds
// check and one load. Entry 0 stands for "not registered".
constexpr std::array<TypeInfo, 11> kRegistry = {{
    {},
    {"int8", 1, false},
    {"int16", 2, false},
    {"int32", 4, false},
    {"int64", 8, false},
    {"16byte", 16, false},
    {"32byte", 32, false},
    {"64byte", 64, false},
    {"128byte", 128, false},
    {"256byte", 256, false},
    {"dynamic", DynamicFieldSize, true},
}};

}  // namespace

const TypeInfo* LookupType(uint8_t code) {
  if (code == 0 || code >= kRegistry.size()) return nullptr;
  return &kRegistry[code];
}

uint16_t GetSize(uint8_t code) {
  const TypeInfo* t = LookupType(code);
  return t == nullptr ? 0 : t->Size;
}

bool IsDynamic(uint8_t code) {
  const TypeInfo* t = LookupType(code);
  return t != nullptr && t->IsDynamic;
}

uint16_t CalcRowSize(std::span<const FieldInfo> fields) {
  uint16_t total = 0;
  for (const FieldInfo& f : fields) {
    total = static_cast<uint16_t>(
        total + (IsDynamic(f.FieldType) ? DynamicFieldSize : GetSize(f.FieldType)));
  }
  return total;
}

}  // namespace harbor::core
