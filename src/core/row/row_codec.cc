/*
 * Encodes single field values into fixed-width slots and decodes them again, and finds those slots
 * inside a row image. Offsets are not stored: findFieldSlot adds up slot widths on every call, and
 * fieldBytes runs it with the version byte that starts the image. The writer and the reader switch
 * on the same type codes, so a change to one needs the matching change in the other.
 */
#include "core/row/row_codec.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "core/row/field_type.h"
#include "core/util/errors.h"

namespace harbor::core {

uint16_t getFieldSize(uint8_t fieldType) {
  // A deleted field keeps its width, so the slots after it do not move: 0x83 becomes 3, which is 4
  // bytes.
  return GetSize(static_cast<uint8_t>(fieldType & ~FieldTypeDeletedBit));
}

Error writeFieldValue(MutableByteView slot, uint8_t fieldType, const Value& value) {
  // Bit 7 is not cleared here, so a deleted field's code takes the byte string branch whatever its
  // integer kind was.
  switch (fieldType) {
    case FieldType_1byte:
      if (const auto* v = std::get_if<uint8_t>(&value); v != nullptr && slot.size() >= 1) {
        slot[0] = *v;
        return Error();
      }
      return ErrTypeMismatch;
    case FieldType_2byte:
      if (const auto* v = std::get_if<int16_t>(&value); v != nullptr && slot.size() >= 2) {
        StoreBE16(slot, 0, static_cast<uint16_t>(*v));
        return Error();
      }
      return ErrTypeMismatch;
    case FieldType_4byte:
      if (const auto* v = std::get_if<int32_t>(&value); v != nullptr && slot.size() >= 4) {
        StoreBE32(slot, 0, static_cast<uint32_t>(*v));
        return Error();
      }
      return ErrTypeMismatch;
    case FieldType_8byte:
      if (const auto* v = std::get_if<uint64_t>(&value); v != nullptr && slot.size() >= 8) {
        StoreBE64(slot, 0, *v);
        return Error();
      }
      return ErrTypeMismatch;
    default: {
      const auto* s = std::get_if<ByteString>(&value);
      if (s == nullptr) return ErrTypeMismatch;
      if (s->size() > slot.size()) {
        return InvalidArgument("value of " + std::to_string(s->size()) +
                               " bytes is longer than its field (" + std::to_string(slot.size()) +
                               " bytes)");
      }
      // Filling to the slot's end also wipes what a longer earlier value left there.
      std::fill(std::copy(s->begin(), s->end(), slot.begin()), slot.end(), uint8_t{0});
      return Error();
    }
  }
}

Value readFieldValue(ByteView slot, uint8_t fieldType) {
  switch (fieldType) {
    case FieldType_1byte:
      if (slot.size() >= 1) return slot[0];
      break;
    case FieldType_2byte:
      if (slot.size() >= 2) return static_cast<int16_t>(LoadBE16(slot, 0));
      break;
    case FieldType_4byte:
      if (slot.size() >= 4) return static_cast<int32_t>(LoadBE32(slot, 0));
      break;
    case FieldType_8byte:
      if (slot.size() >= 8) return LoadBE64(slot, 0);
      break;
    default: {
      // The zero bytes that fill a string out to its slot are padding, not
      // part of the value the program gave.
      size_t end = slot.size();
      while (end > 0 && slot[end - 1] == 0) --end;
      // Zeros inside the value survive, but its own trailing ones are lost: 41 00 42 00 00 reads
      // as 41 00 42.
      return ByteString(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  // Reached only when an integer slot is too short; zeros are not trimmed here.
  return ByteString(slot.begin(), slot.end());
}

const SchemaVersion* RowSchema::version(uint8_t number) const {
  for (const SchemaVersion& v : versions) {
    if (v.Version == number) return &v;
  }
  return nullptr;
}

std::optional<FieldSlot> findFieldSlot(const RowSchema& schema, uint8_t version, size_t fieldPos) {
  const SchemaVersion* v = schema.version(version);
  if (v == nullptr) return std::nullopt;
  // Widths 4, 8 and 16 give offsets 1, 5 and 13, since the version byte comes first.
  uint32_t offset = 1;
  for (uint8_t p : v->FieldIndices) {
    if (p >= schema.fields.size()) continue;
    const uint16_t size = getFieldSize(schema.fields[p].FieldType);
    if (p == fieldPos) return FieldSlot{offset, size};
    offset += size;
  }
  return std::nullopt;
}

std::optional<ByteView> fieldBytes(const RowSchema& schema, ByteView image, size_t fieldPos) {
  // A field added to a table reads as zeros in the rows written before it.
  static constexpr std::array<uint8_t, 256> kZeros{};
  if (image.empty()) return std::nullopt;
  if (const std::optional<FieldSlot> slot = findFieldSlot(schema, image[0], fieldPos)) {
    // The sum is taken in 64 bits so that it cannot wrap and pass the check.
    if (uint64_t{slot->offset} + slot->size > image.size()) return std::nullopt;
    return image.subspan(slot->offset, slot->size);
  }
  // findFieldSlot gives nullopt both for an unknown version and for a field the version lacks;
  // only the second may read as zeros.
  if (schema.version(image[0]) == nullptr) return std::nullopt;
  const std::optional<FieldSlot> active = findFieldSlot(schema, schema.activeVersion, fieldPos);
  if (!active || active->size > kZeros.size()) return std::nullopt;
  // This view points at static storage, the one above into the caller's image, which must outlive
  // it.
  return ByteView(kZeros).first(active->size);
}

}  // namespace harbor::core
