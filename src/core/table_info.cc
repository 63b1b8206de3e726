/*
 * Converts a table record between fixed little-endian byte offsets and TableInfo; Decode and
 * Encode must keep the same offsets, or a stored record reads back wrong.
 */
#include "core/table_info.h"

#include <algorithm>

namespace harbor::core {

TableInfo TableInfo::Decode(ByteView rec) {
  TableInfo t;
  // The full width is copied, padding included; name() finds where the text ends.
  std::copy_n(rec.begin(), TableNameSize, t.Name.begin());
  t.Flag = rec[24];
  t.FieldCount = rec[25];
  t.ActiveFieldCount = rec[26];
  t.TotalRows = LoadLE64(rec, 32);
  t.FirstHeap = LoadLE32(rec, 40);
  t.LastHeap = LoadLE32(rec, 44);
  t.FirstData = LoadLE32(rec, 48);
  t.LastData = LoadLE32(rec, 52);
  t.RowSize = LoadLE16(rec, 56);
  t.FieldAllocateSize = LoadLE16(rec, 58);
  t.IndexCount = rec[60];
  t.FirstIndexID = LoadLE32(rec, 64);
  t.LastIndexID = LoadLE32(rec, 68);
  t.FirstOverflow = LoadLE32(rec, 72);
  t.LastOverflow = LoadLE32(rec, 76);
  return t;
}

void TableInfo::Encode(MutableByteView rec) const {
  // Zeroing first gives bytes that no field covers, such as 27 to 31, a fixed value.
  std::fill_n(rec.begin(), kSize, uint8_t{0});
  std::copy(Name.begin(), Name.end(), rec.begin());
  rec[24] = Flag;
  rec[25] = FieldCount;
  rec[26] = ActiveFieldCount;
  StoreLE64(rec, 32, TotalRows);
  StoreLE32(rec, 40, FirstHeap);
  StoreLE32(rec, 44, LastHeap);
  StoreLE32(rec, 48, FirstData);
  StoreLE32(rec, 52, LastData);
  StoreLE16(rec, 56, RowSize);
  StoreLE16(rec, 58, FieldAllocateSize);
  rec[60] = IndexCount;
  StoreLE32(rec, 64, FirstIndexID);
  StoreLE32(rec, 68, LastIndexID);
  StoreLE32(rec, 72, FirstOverflow);
  StoreLE32(rec, 76, LastOverflow);
}

// The view points into Name, so it must not outlive this object; a name without a zero byte takes
// the full width.
std::string_view TableInfo::name() const {
  const auto end = std::find(Name.begin(), Name.end(), uint8_t{0});
  return std::string_view(reinterpret_cast<const char*>(Name.data()),
                          static_cast<size_t>(end - Name.begin()));
}

}  // namespace harbor::core
