#include "core/table/table.h"

#include <algorithm>
#include <string>

#include "core/index/index_handler.h"
#include "core/row/field_type.h"
#include "core/util/errors.h"

namespace harbor::core {

Table::Table(TableInfo info, std::vector<FieldInfo> fields, HandleDb handle,
             std::unique_ptr<IndexMetaPage> indexMeta, uint32_t tablePageID,
             uint32_t tableStartOffset, uint8_t activeVersion, std::vector<SchemaVersion> versions)
    : info(info),
      Field(std::move(fields)),
      handle(std::move(handle)),
      indexMeta(std::move(indexMeta)),
      tablePageID(tablePageID),
      tableStartOffset(tableStartOffset),
      activeVersion(activeVersion),
      versions(std::move(versions)) {}

void Table::refreshFrom(Table&& fresh) {
  info = fresh.info;
  Field = std::move(fresh.Field);
  indexMeta = std::move(fresh.indexMeta);
  tablePageID = fresh.tablePageID;
  tableStartOffset = fresh.tableStartOffset;
  activeVersion = fresh.activeVersion;
  versions = std::move(fresh.versions);
}

const SchemaVersion* Table::getVersion(uint8_t version) const { return schema().version(version); }

int Table::findFieldIndex(std::string_view name) const {
  for (size_t i = 0; i < Field.size(); ++i) {
    if (Field[i].FieldName == name) return static_cast<int>(i);
  }
  return -1;
}

uint32_t Table::calcRowDataSize() const {
  const SchemaVersion* v = getVersion(activeVersion);
  if (v == nullptr) return 1;
  uint32_t size = 1;
  for (uint8_t p : v->FieldIndices) {
    if (p < Field.size()) size += getFieldSize(Field[p].FieldType);
  }
  return size;
}

Result<Bytes> Table::serializeRow(std::span<const FieldValue> values) const {
  Bytes image(calcRowDataSize(), 0);
  image[0] = activeVersion;
  const SchemaVersion* v = getVersion(activeVersion);
  if (v == nullptr || values.empty()) return image;

  // The field each value names, found once per value rather than once per
  // slot. A name shared by two fields belongs to the first of them.
  std::vector<int> target(values.size());
  for (size_t i = 0; i < values.size(); ++i) target[i] = findFieldIndex(values[i].FieldName);

  uint32_t offset = 1;
  for (uint8_t p : v->FieldIndices) {
    if (p >= Field.size()) continue;
    const FieldInfo& field = Field[p];
    const uint16_t size = getFieldSize(field.FieldType);
    const auto it = std::find(target.begin(), target.end(), static_cast<int>(p));
    if (it != target.end()) {
      const FieldValue& fv = values[static_cast<size_t>(it - target.begin())];
      MutableByteView slot = MutableByteView(image).subspan(offset, size);
      if (Error err = writeFieldValue(slot, field.FieldType, fv.value); !err.ok()) {
        return Error(err.code(), err.message() + ": " + field.FieldName);
      }
    }
    offset += size;
  }
  return image;
}

std::vector<FieldValue> Table::deserializeRow(ByteView image) const {
  std::vector<FieldValue> out;
  if (image.empty()) return out;
  const SchemaVersion* v = getVersion(image[0]);
  if (v == nullptr) return out;
  out.reserve(v->FieldIndices.size());
  size_t offset = 1;
  for (uint8_t p : v->FieldIndices) {
    if (p >= Field.size()) continue;
    const FieldInfo& field = Field[p];
    const uint16_t size = getFieldSize(field.FieldType);
    if (!IsHighBitSet(field.FieldType) && image.size() >= offset + size) {
      out.push_back(FieldValue{field.FieldName,
                               readFieldValue(image.subspan(offset, size), field.FieldType)});
    }
    offset += size;
  }
  return out;
}

Result<IndexMeta> Table::CreateIndex(std::string_view indexName, uint8_t indexType,
                                     std::span<const uint8_t> fieldIDs) {
  // An index that no handler drives, or whose key is no field of the table,
  // would silently hold nothing: refuse it before a record is written.
  if (Compose().GetHandler(indexType) == nullptr) {
    return Error(ErrorCode::kUnknownIndexType,
                 "unknown index type " + std::to_string(indexType) + ": no handler drives it");
  }
  if (!fieldIDs.empty() && fieldIDs[0] >= Field.size()) {
    return InvalidArgument("index key field " + std::to_string(fieldIDs[0]) +
                           " is not a field of the table (it has " + std::to_string(Field.size()) +
                           ")");
  }
  return indexMeta->CreateIndex(indexName, indexType, fieldIDs);
}

}  // namespace harbor::core
