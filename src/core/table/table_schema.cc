// Schema changes of a table: a field added or dropped is a new schema
// version. Rows are never rewritten by the change itself: each keeps the
// version it was written in, which stays listed, and reads as the table is
// now (see deserializeRow and fieldBytes).
#include <algorithm>
#include <string>

#include "core/index/datapage/data_page.h"
#include "core/row/field_type.h"
#include "core/table/schema_area.h"
#include "core/table/table.h"
#include "core/util/errors.h"
#include "core/util/names.h"

namespace harbor::core {
namespace {

// Version numbers are one byte and 0 is none: 255 versions at most.
constexpr size_t kMaxVersions = 255;
// As CreateTable allows: field positions are one byte.
constexpr size_t kMaxFields = 254;

}  // namespace

// The common last step of AddField and DropField. The field list includes dropped fields; the
// positions name those that rows of the new version hold, in order. Whatever can fail comes before
// the members are assigned, so an error leaves this object as it was.
Error Table::writeNewVersion(std::vector<FieldInfo> fields, std::vector<uint8_t> positions) {
  // The highest number is searched for, so the order of the list does not matter.
  uint8_t newest = 0;
  for (const SchemaVersion& v : versions) newest = std::max(newest, v.Version);
  // Both limits are needed: after version 255 the next number would wrap to 0, which means no
  // version, even if the list itself were shorter.
  if (versions.size() >= kMaxVersions || newest == 255) {
    return InvalidArgument("table " + Quoted(info.name()) + " has " +
                           std::to_string(versions.size()) +
                           " schema versions, the most a table can have");
  }
  Schema next;
  next.activeVersion = static_cast<uint8_t>(newest + 1);
  next.fields = std::move(fields);
  // Older versions are carried over because rows written in them are still read by their layout.
  next.versions = versions;
  next.versions.push_back(SchemaVersion{next.activeVersion, std::move(positions)});

  TableInfo updated = info;
  // The first count includes dropped fields, the second does not: dropping one of 5 live fields
  // gives 5 and 4.
  updated.FieldCount = static_cast<uint8_t>(next.fields.size());
  updated.ActiveFieldCount = static_cast<uint8_t>(next.versions.back().FieldIndices.size());
  uint32_t rowSize = 0;
  for (uint8_t p : next.versions.back().FieldIndices) {
    rowSize += getFieldSize(next.fields[p].FieldType);
  }
  updated.RowSize = static_cast<uint16_t>(rowSize);
  // The row id takes 8 bytes and the image one more before the fields, so fields of 100 bytes need
  // 109. The test uses the 32-bit sum, so a size too large for the 16-bit RowSize is refused as
  // well.
  if (uint64_t{8} + 1 + rowSize > DataPageMaxRowSize) {
    return Error(ErrorCode::kRowTooLarge, "table " + Quoted(info.name()) + ": a row of " +
                                              std::to_string(1 + rowSize) +
                                              " bytes would not fit a data page (at most " +
                                              std::to_string(DataPageMaxRowSize - 8) + ")");
  }

  // The page is read afresh because it can hold other tables' records, which have to be written
  // back unchanged.
  Bytes page = NewPageBuffer();
  if (Error err = handle.ReadPage(tablePageID, page); !err.ok()) return err;
  // Covers the schema area as well as the record, since both are rewritten. The 64-bit sum cannot
  // wrap.
  if (uint64_t{tableStartOffset} + TableInfo::kSize + info.FieldAllocateSize > page.size()) {
    return CorruptError("table record lies beyond its catalog page");
  }
  // A local copy, so info keeps its heap ends if a later step fails. The area keeps its allocated
  // size because the next record may follow directly behind it.
  HeapChain heap{info.FirstHeap, info.LastHeap};
  if (Error err = writeSchema(handle, page, tableStartOffset + TableInfo::kSize,
                              info.FieldAllocateSize, encodeSchema(next), heap);
      !err.ok()) {
    return err;
  }
  updated.FirstHeap = heap.first;
  updated.LastHeap = heap.last;
  // The whole record: the counters in memory are the table's own.
  updated.Encode(MutableByteView(page).subspan(tableStartOffset, TableInfo::kSize));
  if (Error err = handle.SavePage(tablePageID, page); !err.ok()) return err;

  // Memory follows only once the page was saved; the other order would leave a version in memory
  // that the catalog lacks after a failed save.
  info = updated;
  // The record just saved carried the current counters, so SaveCounters has nothing left to write.
  countersChanged_ = false;
  Field = std::move(next.fields);
  versions = std::move(next.versions);
  activeVersion = next.activeVersion;
  return Error();
}

// The new field goes to the end of the list, so the positions held by older versions and by
// indexes stay valid.
Error Table::AddField(const FieldInfo& field) {
  const std::string where = "table " + Quoted(info.name()) + ": field " + Quoted(field.FieldName);
  // The rules CreateTable applies to every field name.
  if (Error err = CheckName("new field of table " + Quoted(info.name()), field.FieldName,
                            MaxFieldNameSize, &ErrFieldNameTooLong);
      !err.ok()) {
    return err;
  }
  if (findFieldIndex(field.FieldName) >= 0) return InvalidArgument(where + " already exists");
  // The high bit marks a dropped field, so a type code carrying it is refused before the lookup.
  if (IsHighBitSet(field.FieldType) || LookupType(field.FieldType) == nullptr) {
    return InvalidArgument(where + ": unknown field type code " + std::to_string(field.FieldType));
  }
  if (Field.size() >= kMaxFields) {
    return Error(ErrInvalidFieldCount.code(),
                 where + ": the table has " + std::to_string(Field.size()) +
                     " fields (dropped ones count), the most a table can have");
  }
  const SchemaVersion* active = getVersion(activeVersion);
  if (active == nullptr)
    return CorruptError("table " + Quoted(info.name()) + " has no active schema version");
  std::vector<FieldInfo> fields = Field;
  fields.push_back(field);
  std::vector<uint8_t> positions = active->FieldIndices;
  // The old list size is the new field's position: with 5 fields listed it is 5. The limit above
  // keeps it within one byte.
  positions.push_back(static_cast<uint8_t>(Field.size()));
  return writeNewVersion(std::move(fields), std::move(positions));
}

Error Table::DropField(std::string_view name) {
  const int found = findFieldIndex(name);
  if (found < 0) {
    return Error(ErrorCode::kFieldNotFound,
                 "table " + Quoted(info.name()) + " has no field " + Quoted(name) + " to drop");
  }
  const auto pos = static_cast<uint8_t>(found);
  const std::string where = "table " + Quoted(info.name()) + ": field " + Quoted(name);
  for (const IndexMeta& m : indexMeta->metas()) {
    const std::span<const uint8_t> used = m.Fields();
    // Indexes refer to fields by position, so positions are compared here, not names.
    if (std::find(used.begin(), used.end(), pos) == used.end()) continue;
    if (m.IndexType == IndexTypePrimary) {
      return InvalidArgument(where + " is the primary key (index " + Quoted(m.Name()) + ")");
    }
    return InvalidArgument(where + " is used by index " + Quoted(m.Name()) +
                           ": drop the index first");
  }
  const SchemaVersion* active = getVersion(activeVersion);
  if (active == nullptr)
    return CorruptError("table " + Quoted(info.name()) + " has no active schema version");
  std::vector<uint8_t> positions;
  // The remaining positions keep their order and values: dropping 1 from 0, 1, 3 leaves 0, 3.
  for (uint8_t p : active->FieldIndices) {
    if (p != pos) positions.push_back(p);
  }
  // Counts live fields only, so a table with one live field is refused however many dropped ones
  // it lists.
  if (positions.empty()) return InvalidArgument(where + " is the table's last field");
  std::vector<FieldInfo> fields = Field;
  // The entry is marked and not erased: erasing it would shift every later position, and older
  // versions still need its type to read their rows.
  fields[pos].FieldType |= FieldTypeDeletedBit;
  return writeNewVersion(std::move(fields), std::move(positions));
}

}  // namespace harbor::core
