/*
 * Converts a table's catalog record between its bytes on the page and the struct in memory, using
 * one set of offsets for both directions so that reading and writing stay in step. Decode and
 * Encode carry the whole record, while EncodeCounters patches an existing image in place. None of
 * them checks lengths or values: the caller slices the view and judges the contents.
 */
#include "core/table/table_info.h"

#include <algorithm>

namespace harbor::core {
namespace {
// Field offsets inside the record; every reader and writer goes through them.
constexpr size_t kOffFlag = 24, kOffFieldCount = 25, kOffActiveFieldCount = 26, kOffTotalRows = 32,
                 kOffFirstHeap = 40, kOffLastHeap = 44, kOffFirstData = 48, kOffLastData = 52,
                 kOffRowSize = 56, kOffFieldAllocateSize = 58, kOffIndexCount = 60,
                 kOffFirstIndexID = 64, kOffLastIndexID = 68, kOffFirstOverflow = 72,
                 kOffLastOverflow = 76;
}  // namespace

TableInfo TableInfo::Decode(ByteView rec) {
  TableInfo t;
  std::copy_n(rec.begin(), TableNameSize, t.Name.begin());
  t.Flag = rec[kOffFlag];
  t.FieldCount = rec[kOffFieldCount];
  t.ActiveFieldCount = rec[kOffActiveFieldCount];
  t.TotalRows = LoadLE64(rec, kOffTotalRows);
  t.FirstHeap = LoadLE32(rec, kOffFirstHeap);
  t.LastHeap = LoadLE32(rec, kOffLastHeap);
  t.FirstData = LoadLE32(rec, kOffFirstData);
  t.LastData = LoadLE32(rec, kOffLastData);
  t.RowSize = LoadLE16(rec, kOffRowSize);
  t.FieldAllocateSize = LoadLE16(rec, kOffFieldAllocateSize);
  t.IndexCount = rec[kOffIndexCount];
  t.FirstIndexID = LoadLE32(rec, kOffFirstIndexID);
  t.LastIndexID = LoadLE32(rec, kOffLastIndexID);
  t.FirstOverflow = LoadLE32(rec, kOffFirstOverflow);
  t.LastOverflow = LoadLE32(rec, kOffLastOverflow);
  return t;
}

// Clearing first leaves the reserved bytes (27 to 31 and 61 to 63) zero. Bytes from 80 on are not
// touched, so a schema area behind the record survives.
void TableInfo::Encode(MutableByteView rec) const {
  std::fill_n(rec.begin(), kSize, uint8_t{0});
  std::copy(Name.begin(), Name.end(), rec.begin());
  rec[kOffFlag] = Flag;
  rec[kOffFieldCount] = FieldCount;
  rec[kOffActiveFieldCount] = ActiveFieldCount;
  StoreLE64(rec, kOffTotalRows, TotalRows);
  StoreLE32(rec, kOffFirstHeap, FirstHeap);
  StoreLE32(rec, kOffLastHeap, LastHeap);
  StoreLE32(rec, kOffFirstData, FirstData);
  StoreLE32(rec, kOffLastData, LastData);
  StoreLE16(rec, kOffRowSize, RowSize);
  StoreLE16(rec, kOffFieldAllocateSize, FieldAllocateSize);
  rec[kOffIndexCount] = IndexCount;
  StoreLE32(rec, kOffFirstIndexID, FirstIndexID);
  StoreLE32(rec, kOffLastIndexID, LastIndexID);
  StoreLE32(rec, kOffFirstOverflow, FirstOverflow);
  StoreLE32(rec, kOffLastOverflow, LastOverflow);
}

// Flag is not written, so a deleted mark already in `rec` stays. The heap, data and index page ids
// stay too; a change to those in memory needs Encode.
void TableInfo::EncodeCounters(MutableByteView rec) const {
  StoreLE32(rec, kOffFirstOverflow, FirstOverflow);
  StoreLE32(rec, kOffLastOverflow, LastOverflow);
  rec[kOffFieldCount] = FieldCount;
  rec[kOffActiveFieldCount] = ActiveFieldCount;
  StoreLE64(rec, kOffTotalRows, TotalRows);
}

// The view points into this object's Name and must not outlive it. With no zero byte found, `end`
// is Name.end() and the length is 24.
std::string_view TableInfo::name() const {
  const auto end = std::find(Name.begin(), Name.end(), uint8_t{0});
  return std::string_view(reinterpret_cast<const char*>(Name.data()),
                          static_cast<size_t>(end - Name.begin()));
}

}  // namespace harbor::core
