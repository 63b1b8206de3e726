// The row image: a schema version byte followed by one fixed-size slot per
// field of that version. Integers are stored big-endian so that images and
// keys cut from them compare bytewise in numeric order (for unsigned kinds).
// This file holds the schema version record and the per-slot encoding; the
// table applies them to a whole row.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/util/bytes.h"
#include "harbor/error.h"
#include "harbor/field.h"

namespace harbor::core {

using harbor::FieldValue;
using harbor::Value;

// A schema version: the fields its row images hold, by position in the
// table's field list, in slot order.
struct SchemaVersion {
  uint8_t Version = 0;
  std::vector<uint8_t> FieldIndices;

  bool operator==(const SchemaVersion&) const = default;
};

// What the index layer needs of a table's schema to cut keys out of row
// images: the field list, the active version and the versions.
struct RowSchema {
  const std::vector<harbor::FieldInfo>& fields;
  uint8_t activeVersion;
  const std::vector<SchemaVersion>& versions;

  const SchemaVersion* version(uint8_t number) const;
};

// Where a field sits in a row image: its offset (past the version byte) and
// its slot width.
struct FieldSlot {
  uint32_t offset = 0;
  uint16_t size = 0;

  bool operator==(const FieldSlot&) const = default;
};

// Where field `fieldPos` sits in a row image of `version` (the first slot
// that version gives it), or nullopt when the version is unknown or does not
// hold the field.
std::optional<FieldSlot> findFieldSlot(const RowSchema& schema, uint8_t version, size_t fieldPos);

// The stored bytes field `fieldPos` has in the row image `image`: its slot
// in the version the image names, or, when that version predates the field
// (the active version holds it, the image's does not), the zeros such a row
// reads as. nullopt when the version is unknown, the image is too short for
// the slot, or neither version holds the field.
std::optional<ByteView> fieldBytes(const RowSchema& schema, ByteView image, size_t fieldPos);

// A value whose kind does not fit its field's type code.
inline const Error ErrTypeMismatch{ErrorCode::kTypeMismatch, "字段值类型与字段类型不符"};

// Slot size of a stored field type: the registered size with the deleted bit
// cleared, 0 for an unknown code.
uint16_t getFieldSize(uint8_t fieldType);

// Encodes `value` into `slot` by the field's full type code. Codes 1 to 4
// take exactly their integer kind (uint8_t, int16_t, int32_t, uint64_t);
// every other code takes a byte string no longer than the slot, stored
// zero-padded. A value of another kind is refused with ErrTypeMismatch, a
// longer byte string with an invalid-argument error; either way the slot is
// left as it was. `slot` must be exactly the field's slot.
Error writeFieldValue(MutableByteView slot, uint8_t fieldType, const Value& value);

// Decodes a whole slot by the field's type code: the integer kind for codes
// 1 to 4, otherwise a byte string of the slot's bytes without the trailing
// zero bytes that pad it (writeFieldValue puts them back). A slot too short
// for its integer kind decodes as a byte string of what is there.
Value readFieldValue(ByteView slot, uint8_t fieldType);

}  // namespace harbor::core
