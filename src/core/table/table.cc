#include "core/table/table.h"

#include <algorithm>
#include <string>

#include "core/index/registry/index_handler.h"
#include "core/row/field_type.h"
#include "core/util/errors.h"
#include "core/util/names.h"

namespace harbor::core {
namespace {

// The kind of value a field of `fieldType` takes, for error texts.
const char* valueKindOf(uint8_t fieldType) {
  switch (fieldType) {
    case FieldType_1byte:
      return "uint8_t";
    case FieldType_2byte:
      return "int16_t";
    case FieldType_4byte:
      return "int32_t";
    case FieldType_8byte:
      return "uint64_t";
    default:
      return "a byte string";
  }
}

}  // namespace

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
  countersChanged_ = false;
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
    // A dropped field keeps its place in the list, not its name.
    if (!IsHighBitSet(Field[i].FieldType) && Field[i].FieldName == name) return static_cast<int>(i);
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

Result<Bytes> Table::serializeRow(std::span<const FieldValue> values, ByteView base) const {
  Bytes image(calcRowDataSize(), 0);
  std::copy_n(base.begin(), std::min(base.size(), image.size()), image.begin());
  image[0] = activeVersion;
  // Position and slot of each field a value went to, to catch a field named
  // twice; rows have few fields, so a list does.
  std::vector<size_t> taken;
  taken.reserve(values.size());
  for (const FieldValue& fv : values) {
    // The first field of that name that rows of the active version hold.
    std::optional<FieldSlot> slot;
    size_t pos = 0;
    for (; pos < Field.size() && !slot; ++pos) {
      if (Field[pos].FieldName == fv.FieldName) slot = fieldSlot(pos);
    }
    if (!slot) {
      // A field the table lists but new rows leave out (dropped from the
      // schema) cannot take a value either.
      const bool listed = findFieldIndex(fv.FieldName) >= 0;
      return Error(ErrorCode::kFieldNotFound, "table " + Quoted(info.name()) + " has no field " +
                                                  Quoted(fv.FieldName) +
                                                  (listed ? " in its current schema version" : ""));
    }
    --pos;
    if (std::find(taken.begin(), taken.end(), pos) != taken.end()) {
      return InvalidArgument("field given twice: " + fv.FieldName);
    }
    taken.push_back(pos);
    if (uint64_t{slot->offset} + slot->size > image.size()) {
      return CorruptError("schema places field outside the row: " + fv.FieldName);
    }
    MutableByteView dst = MutableByteView(image).subspan(slot->offset, slot->size);
    if (Error err = writeFieldValue(dst, Field[pos].FieldType, fv.value); !err.ok()) {
      return Error(err.code(), err.message() + ": " + fv.FieldName);
    }
  }
  return image;
}

Bytes Table::rowInActiveVersion(ByteView image) const {
  Bytes out(calcRowDataSize(), 0);
  out[0] = activeVersion;
  if (image.empty()) return out;
  if (image[0] == activeVersion && image.size() == out.size()) {
    std::copy(image.begin(), image.end(), out.begin());
    return out;
  }
  const SchemaVersion* active = getVersion(activeVersion);
  if (active == nullptr) return out;
  for (uint8_t p : active->FieldIndices) {
    const std::optional<FieldSlot> to = fieldSlot(p);
    const std::optional<FieldSlot> from = fieldSlot(image[0], p);
    if (!to || !from || to->size != from->size) continue;
    // A damaged image may be shorter than its version says: what it lacks
    // stays zero.
    if (uint64_t{from->offset} + from->size > image.size() ||
        uint64_t{to->offset} + to->size > out.size()) {
      continue;
    }
    std::copy_n(image.begin() + from->offset, from->size, out.begin() + to->offset);
  }
  return out;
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
  // A row of an older version reads as the table is now: the fields added
  // since come after its own, as zeros (they were added at the end).
  const SchemaVersion* active = getVersion(activeVersion);
  if (active == nullptr || active == v) return out;
  const RowSchema rows = schema();
  for (uint8_t p : active->FieldIndices) {
    if (p >= Field.size() || IsHighBitSet(Field[p].FieldType) ||
        std::find(v->FieldIndices.begin(), v->FieldIndices.end(), p) != v->FieldIndices.end()) {
      continue;
    }
    if (const std::optional<ByteView> zeros = fieldBytes(rows, image, p)) {
      out.push_back(FieldValue{Field[p].FieldName, readFieldValue(*zeros, Field[p].FieldType)});
    }
  }
  return out;
}

Error Table::noSuchIndex(std::string_view indexName) const {
  return Error(ErrorCode::kIndexNotFound,
               "table " + Quoted(info.name()) + " has no index " + Quoted(indexName));
}

Error Table::noSuchRow(std::string_view indexName) const {
  // The fixed text first: it is what a missing row has always said.
  return Error(ErrorCode::kNotFound, ErrNotFound.message() + ": no row of table " +
                                         Quoted(info.name()) + " has that key in index " +
                                         Quoted(indexName));
}

Result<Bytes> Table::IndexKey(std::string_view indexName, std::span<const Value> values) {
  // Built piece by piece: g++ 12 at -O3 warns falsely about `"\"" + s`.
  std::string index = "index \"";
  index += indexName;
  index += '"';
  const IndexMeta* meta = indexMeta->findIndexMetaByName(indexName);
  if (meta == nullptr) return noSuchIndex(indexName);
  const size_t pos = meta->FieldCnt == 0 ? Field.size() : meta->FieldIDs[0];
  const std::optional<FieldSlot> slot =
      pos < Field.size() ? fieldSlot(pos) : std::optional<FieldSlot>();
  if (!slot) return InvalidArgument(index + " is keyed by a field the table's rows do not hold");
  std::string where = index;
  where += ", key field \"";
  where += Field[pos].FieldName;
  where += '"';
  if (values.size() != 1) {
    return InvalidArgument(where + ": a key is one value, " + std::to_string(values.size()) +
                           " given");
  }
  Bytes key(slot->size, 0);
  if (Error err = writeFieldValue(key, Field[pos].FieldType, values[0]); !err.ok()) {
    // For a row a value of the wrong kind is a type mismatch; here the
    // caller asked for a key that no row of this field can have.
    if (err.Is(ErrTypeMismatch)) {
      return InvalidArgument(where + ": the value is not of the field's kind, " +
                             valueKindOf(Field[pos].FieldType));
    }
    return Error(err.code(), where + ": " + err.message());
  }
  return key;
}

Result<IndexMeta> Table::CreateIndex(std::string_view indexName, uint8_t indexType,
                                     std::span<const uint8_t> fieldIDs, bool unique,
                                     const IndexMetaPage::RowIDOrder& order) {
  // Checked again by the catalog; here the refusal can name the table.
  if (Error err = CheckName("index of table " + Quoted(info.name()), indexName, IndexNameSize);
      !err.ok()) {
    return err;
  }
  // Every refusal below names the table and the index it was asked for.
  const std::string asked = "table " + Quoted(info.name()) + ", index " + Quoted(indexName) + ": ";
  if (isPrimaryLike(indexType)) {
    // A second copy of every row would go stale under updates and deletes
    // made through the first.
    for (const IndexMeta& m : indexMeta->metas()) {
      if (!m.IsDeleted() && isPrimaryLike(m.IndexType)) {
        return InvalidArgument(asked + "the table already stores its rows in index " +
                               Quoted(m.Name()));
      }
    }
  }
  // An index that no handler drives, or whose key is no field of the table,
  // would silently hold nothing: refuse it before a record is written.
  if (Compose().GetHandler(indexType) == nullptr) {
    return Error(
        ErrorCode::kUnknownIndexType,
        asked + "unknown index type " + std::to_string(indexType) + ": no handler drives it");
  }
  if (unique) {
    // Only a kind that lists every row of a key in one lookup can refuse a
    // repeated key before a write changes anything.
    const SecondaryIndexHandler* keyed = Compose().GetHandler(indexType)->asSecondary();
    if (isPrimaryLike(indexType) || keyed == nullptr || !keyed->KeepsUniqueKeys()) {
      return InvalidArgument(asked +
                             "cannot be unique: only a secondary B-tree index can, not kind " +
                             std::to_string(indexType));
    }
  }
  for (uint8_t f : fieldIDs) {
    if (f < Field.size() && IsHighBitSet(Field[f].FieldType)) {
      return InvalidArgument("index field " + std::to_string(f) + " (" + Field[f].FieldName +
                             ") was dropped from the table");
    }
  }
  if (!fieldIDs.empty() && fieldIDs[0] >= Field.size()) {
    return InvalidArgument(asked + "key field " + std::to_string(fieldIDs[0]) +
                           " is not a field of the table (it has " + std::to_string(Field.size()) +
                           ")");
  }
  if (indexType == IndexTypePrimary && !fieldIDs.empty() &&
      Field[fieldIDs[0]].FieldType != FieldType_8byte) {
    // The key is the row id: an 8-byte unsigned integer.
    return InvalidArgument(asked +
                           "a primary index needs an 8-byte unsigned integer key field (type 4): " +
                           Field[fieldIDs[0]].FieldName);
  }
  if (indexType == IndexTypeTime && !fieldIDs.empty() &&
      getFieldSize(Field[fieldIDs[0]].FieldType) < 8) {
    // Times are looked up by 8 key bytes; a narrower field cannot hold one.
    return InvalidArgument(asked + "a time index needs a key field of 8 bytes or more: " +
                           Field[fieldIDs[0]].FieldName);
  }
  // A secondary index on a table that already has rows finds them all from
  // the start.
  return indexMeta->CreateIndexOverRows(indexName, indexType, fieldIDs,
                                        unique ? IndexFlagUnique : uint8_t{0}, schema(), order);
}

}  // namespace harbor::core
