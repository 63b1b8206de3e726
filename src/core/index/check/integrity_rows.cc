// The one place where the integrity check learns how to walk an index kind.
// A kind not listed here is reported wherever it has pages, and its pages
// count as leaked.
#include "core/index/check/index_check.h"
#include "core/row/field_type.h"

namespace harbor::core {

IndexWalker FindIndexWalker(uint8_t indexType) {
  static constexpr struct {
    uint8_t kind;
    IndexWalker walk;
  } kWalkers[] = {
      {IndexTypeTime, CheckTimeIndex},      {IndexTypePrimary, CheckPrimaryIndex},
      {IndexTypeStr, CheckSecondaryTree},   {IndexTypeCompose, CheckComposeChain},
      {IndexTypeBTree, CheckSecondaryTree},
  };
  for (const auto& w : kWalkers) {
    if (w.kind == indexType) return w.walk;
  }
  return nullptr;
}

bool CheckStoredRow(IndexCheck& c, ByteView storedRow, const std::string& where) {
  if (c.schema.versions.empty()) return true;  // the schema itself was reported
  if (storedRow.size() < 9) {
    c.check.Problem(where + " is " + std::to_string(storedRow.size()) +
                    " bytes, too short for a row id and a row");
    return false;
  }
  const ByteView image = storedRow.subspan(8);
  const SchemaVersion* v = c.schema.version(image[0]);
  if (v == nullptr) {
    c.check.Problem(where + " has schema version " + std::to_string(image[0]) +
                    ", which the table does not have");
    return false;
  }
  uint64_t need = 1;
  for (uint8_t p : v->FieldIndices) {
    if (p < c.schema.fields.size()) need += getFieldSize(c.schema.fields[p].FieldType);
  }
  if (image.size() < need) {
    c.check.Problem(where + " holds " + std::to_string(image.size()) + " bytes of row, version " +
                    std::to_string(image[0]) + " needs " + std::to_string(need));
    return false;
  }
  return true;
}

}  // namespace harbor::core
