// The schema area of a table's catalog record: its field definitions and
// schema versions as a byte string.
//
//   active version (1) | field count n (1) | n x (type (1), name length L (1), name (L))
//   version count v (1) | v x (version (1), count k (1), k field positions (1 each))
//
// The last 6 bytes of an area are its continuation slot (page u32 LE,
// offset u16 LE): a non-zero page names a heap page where the bytes go on at
// that offset, in a part of the same size with its own slot. Tables created
// here keep their whole schema in the catalog page and leave the slot zero.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/page/page.h"
#include "core/row/row_codec.h"
#include "core/util/bytes.h"
#include "harbor/error.h"
#include "harbor/field.h"

namespace harbor::core {

using harbor::FieldInfo;

inline constexpr uint32_t MinFieldAllocateSize = 256;
inline constexpr uint32_t SchemaSlotSize = 6;
// The largest area that fits one catalog page next to its record.
inline constexpr uint32_t MaxFieldAllocateSize = kPageSize - PageHdrSize - 80;
inline constexpr uint32_t MaxFieldNameSize = 255;

struct Schema {
  uint8_t activeVersion = 0;
  std::vector<FieldInfo> fields;
  std::vector<SchemaVersion> versions;
};

// The area size a new table with `fields` reserves: twice the bytes of its
// field list, at least 256. Not yet checked against any limit.
uint32_t schemaAllocateSize(std::span<const FieldInfo> fields);

// Writes a new table's schema into `area` (zeroed by the caller, at least
// schemaAllocateSize bytes): active version 1 and one version 1 listing
// every field in order. Field names must be at most 255 bytes and there
// must be at most 255 fields.
void writeNewSchema(MutableByteView area, std::span<const FieldInfo> fields);

// The schema bytes of `s`, laid out as above (without continuation slots).
// At most 255 fields and versions, names and position lists of at most 255
// bytes: the caller checks.
Bytes encodeSchema(const Schema& s);

// Where a schema's heap pages are: the table record's FirstHeap and
// LastHeap.
struct HeapChain {
  uint32_t first = 0;
  uint32_t last = 0;
};

// Writes schema bytes into the area of `allocSize` bytes at `start` of the
// catalog page image `page` (which the caller saves), the part that does not
// fit continuing through the table's heap pages: parts of the area's size
// laid out from the start of the heap chain, a page taking as many as fit,
// new heap pages taken from NewPage and chained through NextPage when the
// chain is too short. Heap pages of the chain left over keep no parts.
// Every heap page that changes is saved; `heap` is updated when pages are
// added. A heap page that cannot be read, or a chain that is not a chain of
// heap pages, is returned as an error before anything is written.
Error writeSchema(const HandleDb& handle, MutableByteView page, uint32_t start, uint32_t allocSize,
                  ByteView bytes, HeapChain& heap);

// Parses schema bytes. Fewer than 2 bytes is an empty schema. An entry that
// runs past the bytes, or a version that lists a field position not below
// the field count, is damage and returns an error.
Result<Schema> parseSchema(ByteView bytes);

// Reads the schema area that starts at `start` of the catalog page image
// `page`, following continuation slots through heap pages. Any read past a
// page, a chain that loops or grows beyond any schema this format can hold,
// an area below 6 bytes, or unparsable bytes is returned as an error, as is
// a heap page that cannot be read.
Result<Schema> readSchema(const HandleDb& handle, ByteView page, uint32_t start,
                          uint32_t allocSize);

}  // namespace harbor::core
