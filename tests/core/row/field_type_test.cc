/*
 * Maps field type codes to slot sizes and sums those sizes over a field list, with codes outside
 * the known set, such as 0, 11 or a known code with bit 7 set, counting as size 0.
 */
#include "core/row/field_type.h"

#include <gtest/gtest.h>

#include <vector>

namespace harbor::core {
namespace {

TEST(FieldTypeRegistry, SizesAndDynamicFlagByCode) {
  struct Case {
    uint8_t code;
    uint16_t size;
    bool dynamic;
  } cases[] = {{0, 0, false},  {1, 1, false},  {2, 2, false},    {3, 4, false},   {4, 8, false},
               {5, 16, false}, {6, 32, false}, {7, 64, false},   {8, 128, false}, {9, 256, false},
               {10, 12, true}, {11, 0, false}, {0x84, 0, false}, {200, 0, false}, {255, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.size, GetSize(c.code)) << "code " << int{c.code};
    EXPECT_EQ(c.dynamic, IsDynamic(c.code)) << "code " << int{c.code};
    // Size and type entry have to agree: a code has an entry exactly when its size is not 0.
    EXPECT_EQ(c.size != 0, LookupType(c.code) != nullptr) << "code " << int{c.code};
  }
}

TEST(FieldTypeRegistry, CalcRowSizeSumsSlotsAndCountsUnknownCodesAsNothing) {
  std::vector<FieldInfo> fields = {{4, "ID"}, {6, "Name"}, {2, "Age"}};
  // 8 + 32 + 2 = 42, the slots alone; the version byte of a row image is not part of this sum.
  EXPECT_EQ(42, CalcRowSize(fields));
  fields.push_back({10, "Blob"});
  EXPECT_EQ(54, CalcRowSize(fields));
  fields.push_back({11, "Unknown"});
  fields.push_back({0x84, "Deleted"});  // taken as given: bit 7 makes it unknown here
  EXPECT_EQ(54, CalcRowSize(fields));
  EXPECT_EQ(0, CalcRowSize({}));
}

}  // namespace
}  // namespace harbor::core
