/*
 * Converts page headers between raw bytes and structs, and gives tables and indexes one route to a
 * stored page. An index header is the common header followed by its own fields, so both forms
 * share the code for the first 20 bytes. Page access uses the handle's in-place callback when it
 * is set and a private copy otherwise.
 */
#include "core/page/page.h"

#include <algorithm>

namespace harbor::core {

PageHdr PageHdr::Read(ByteView page) {
  PageHdr h;
  h.Type = page[hdr::kType];
  h.PageID = LoadLE32(page, hdr::kPageID);
  h.PrePage = LoadLE32(page, hdr::kPrePage);
  h.NextPage = LoadLE32(page, hdr::kNextPage);
  h.UseSize = LoadLE32(page, hdr::kUseSize);
  return h;
}

void PageHdr::Write(MutableByteView page) const {
  page[hdr::kType] = Type;
  // StampPageChecksum keeps its sum in these bytes, so a header write clears it until the page is
  // stamped again.
  page[1] = page[2] = page[3] = 0;
  StoreLE32(page, hdr::kPageID, PageID);
  StoreLE32(page, hdr::kPrePage, PrePage);
  StoreLE32(page, hdr::kNextPage, NextPage);
  StoreLE32(page, hdr::kUseSize, UseSize);
}

std::string PageKindName(ByteView page) {
  const bool leaf = page[hdr::kIsLeaf] == 1;
  switch (page[hdr::kType]) {
    case TableIndex:
      return "table catalog";
    case DataIndex:
      return "data";
    case HeapIndex:
      return "heap";
    case IndexMetaIndex:
      return "index catalog";
    case IndexDataIndex:
      switch (page[hdr::kIndexType]) {
        case IndexTypePrimary:
          return leaf ? "primary leaf" : "primary node";
        case IndexTypeBTree:
          return leaf ? "secondary leaf" : "secondary node";
        default:
          return "index entries";
      }
    case WALIndex:
      return "log";
    default:
      return "type " + std::to_string(page[hdr::kType]);
  }
}

IndexHead IndexHead::Read(ByteView page) {
  IndexHead h;
  h.Hdr = PageHdr::Read(page);
  h.IndexType = page[hdr::kIndexType];
  h.EntryLen = LoadLE16(page, hdr::kEntryLen);
  h.Count = LoadLE32(page, hdr::kCount);
  h.IsLeaf = page[hdr::kIsLeaf];
  return h;
}

void IndexHead::Write(MutableByteView page) const {
  Hdr.Write(page);
  page[hdr::kIndexType] = IndexType;
  // This is the kNodeMarks byte: marks must be set again after a whole header is written.
  page[21] = 0;
  StoreLE16(page, hdr::kEntryLen, EntryLen);
  StoreLE32(page, hdr::kCount, Count);
  page[hdr::kIsLeaf] = IsLeaf;
  page[29] = page[30] = page[31] = 0;
}

uint32_t BTreeSplitThreshold() {
  const int factor = std::clamp(BTreeFillFactor.load(std::memory_order_relaxed), 50, 100);
  // Multiplying first keeps precision: a factor of 70 gives 1146880 / 100 = 11468 bytes, and 30 is
  // raised to 50, giving 8192.
  return kPageSize * static_cast<uint32_t>(factor) / 100;
}

Error ViewPageOf(const HandleDb& handle, uint32_t page, FunctionRef<void(ByteView)> visit) {
  if (handle.ViewPage) return handle.ViewPage(page, visit);
  Bytes image = NewPageBuffer();
  // On a failed read the visitor never runs.
  if (Error err = handle.ReadPage(page, image); !err.ok()) return err;
  visit(image);
  return Error();
}

Error ModifyPageOf(const HandleDb& handle, uint32_t page,
                   FunctionRef<bool(MutableByteView)> change) {
  if (handle.ModifyPage) return handle.ModifyPage(page, change);
  Bytes image = NewPageBuffer();
  if (Error err = handle.ReadPage(page, image); !err.ok()) return err;
  // False discards the copy, edits included; edits made in place would remain, so `change` must
  // return true once it has altered a byte.
  if (!change(image)) return Error();
  return handle.SavePage(page, image);
}

}  // namespace harbor::core
