// Columns and values as a program passes them to the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace harbor {

// One-byte field type codes: how many bytes a column's value occupies in a
// stored row. Codes 1 to 4 hold integers, the others byte strings.
enum FieldType : uint8_t {
  FieldType_1byte = 1,         // unsigned 8-bit integer
  FieldType_2byte = 2,         // signed 16-bit integer
  FieldType_4byte = 3,         // signed 32-bit integer
  FieldType_8byte = 4,         // unsigned 64-bit integer
  FieldType_16byte = 5,        // 16-byte string
  FieldType_32byte = 6,        // 32-byte string
  FieldType_64byte = 7,        // 64-byte string
  FieldType_128byte = 8,       // 128-byte string
  FieldType_256byte = 9,       // 256-byte string
  FieldType_Dynamicbyte = 10,  // a plain 12-byte string slot
};

// A column definition: its type code and its name (a byte string).
struct FieldInfo {
  uint8_t FieldType = 0;
  std::string FieldName;
};

using ByteString = std::vector<uint8_t>;

// A value of one of the five kinds a row can hold. An integer field takes
// exactly its own kind (uint8_t for code 1, int16_t for 2, int32_t for 3,
// uint64_t for 4); every other field takes a byte string.
//
// A string field holds a byte string of at most its width, stored with zero
// bytes after it up to that width. Trailing zero bytes are padding: a row
// read back (SearchByIndex, a scan's Row::fields) gives the string without
// them, so "Ada" comes back as the 3 bytes given, and a string that itself
// ends in zero bytes comes back without those. Keys are the other way: an
// index key (Table::IndexKey, Row::key, scan bounds) is the field's stored
// bytes, padding included, since keys compare as stored.
using Value = std::variant<uint8_t, int16_t, int32_t, uint64_t, ByteString>;

// A named value passed to and returned from the row operations.
struct FieldValue {
  std::string FieldName;
  Value value;
};

// The key of a 64-bit integer field as the indexes compare it: its 8 bytes,
// big-endian, exactly as the field is stored.
inline ByteString EncodeKey(uint64_t v) {
  ByteString key(8);
  for (int i = 7; i >= 0; --i, v >>= 8) key[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return key;
}

// Text as a byte string value (a string field stores it zero-padded and
// gives it back as it was, see Value).
inline ByteString ToBytes(std::string_view text) { return ByteString(text.begin(), text.end()); }

}  // namespace harbor
