// What every page kind shares: the page size, the 20-byte page header, the
// 32-byte index page header, the page and index kind codes, the page
// callbacks through which tables and indexes reach storage, and the B-tree
// fill factor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/util/bytes.h"
#include "core/util/function_ref.h"
#include "harbor/error.h"

namespace harbor::core {

inline constexpr uint32_t kPageSize = 16384;  // every numbered page
inline constexpr uint32_t IndexPageSize = kPageSize;
inline constexpr uint32_t PageHdrSize = 20;
inline constexpr uint32_t IndexHeadSize = 32;

// A private, zero-filled page image.
inline Bytes NewPageBuffer() { return Bytes(kPageSize, 0); }

// One-byte page kind code, the first byte of a page.
enum PageType : uint8_t {
  TableIndex = 1,        // table catalog page
  DataIndex = 2,         // data page
  HeapIndex = 3,         // heap page (schema continuation)
  IndexMetaIndex = 4,    // index catalog page
  IndexDataIndex = 5,    // B-tree node or chain entry page
  DataOverflowPage = 6,  // reserved, never stamped
  WALIndex = 7,          // log page
};

// One-byte index kind code.
enum IndexType : uint8_t {
  IndexTypeTime = 1,
  IndexTypePrimary = 2,
  IndexTypeStr = 3,
  IndexTypeCompose = 4,
  IndexTypeBTree = 5,
};

// The common page header, little-endian, at offset 0 of most pages.
struct PageHdr {
  uint8_t Type = 0;
  uint32_t PageID = 0;
  uint32_t PrePage = 0;
  uint32_t NextPage = 0;
  uint32_t UseSize = 0;

  static PageHdr Read(ByteView page);
  void Write(MutableByteView page) const;  // reserved bytes 1..3 become zero
};

// What a page image says it is, for people reading a file: "data", "primary
// leaf", "log" and so on; "type N" for a code no layer stamps. Reads only the
// kind bytes of the header, so any image of kPageSize bytes will do.
std::string PageKindName(ByteView page);

// The header of an index page (kind 5): PageHdr plus the entry geometry.
struct IndexHead {
  PageHdr Hdr;
  uint8_t IndexType = 0;
  uint16_t EntryLen = 0;
  uint32_t Count = 0;
  uint8_t IsLeaf = 0;

  static IndexHead Read(ByteView page);
  void Write(MutableByteView page) const;  // reserved bytes become zero
};

// Field offsets of the two headers, for code that patches one field.
namespace hdr {
inline constexpr size_t kType = 0;
inline constexpr size_t kPageID = 4;
inline constexpr size_t kPrePage = 8;
inline constexpr size_t kNextPage = 12;
inline constexpr size_t kUseSize = 16;
inline constexpr size_t kIndexType = 20;
// Node marks of an index kind (a reserved byte that older files keep 0).
inline constexpr size_t kNodeMarks = 21;
inline constexpr size_t kEntryLen = 22;
inline constexpr size_t kCount = 24;
inline constexpr size_t kIsLeaf = 28;
}  // namespace hdr

// The page callbacks of one open database. Tables and indexes never touch the
// file or the pool directly; they hold a copy of this record.
struct HandleDb {
  // A page number free for the caller's use; its content is undefined until
  // the caller saves a whole page there.
  std::function<uint32_t()> NewPage;
  // Gives a page back; the caller must not use the number again.
  std::function<void(uint32_t)> FreePage;
  // Stores a 16384-byte image; a later ReadPage returns it.
  std::function<Error(uint32_t, ByteView)> SavePage;
  // Fills a 16384-byte buffer with the page's current image.
  std::function<Error(uint32_t, MutableByteView)> ReadPage;
  // Optional, for the hot paths: the page's current image handed to the
  // visitor where it lies (no copy), and a change made to it in place. The
  // visitor runs under a storage lock: it must not call back into the handle
  // and must not keep the view. ModifyPage's visitor returns whether it
  // changed the image; only then does the page count as written. Callers go
  // through ViewPageOf / ModifyPageOf, which fall back to ReadPage and
  // SavePage when these are not set.
  std::function<Error(uint32_t, FunctionRef<void(ByteView)>)> ViewPage;
  std::function<Error(uint32_t, FunctionRef<bool(MutableByteView)>)> ModifyPage;
};

// The page's current image, in place when the handle can, else a copy.
Error ViewPageOf(const HandleDb& handle, uint32_t page, FunctionRef<void(ByteView)> visit);
// Changes the page's current image in place when the handle can, else reads
// a copy and saves it back when `change` returns true.
Error ModifyPageOf(const HandleDb& handle, uint32_t page,
                   FunctionRef<bool(MutableByteView)> change);

// Percentage of the page a B-tree node may fill before it splits. A
// process-wide setting; the B-tree clamps it to [50, 100] on every use.
inline std::atomic<int> BTreeFillFactor{100};

// The split threshold in bytes derived from BTreeFillFactor.
uint32_t BTreeSplitThreshold();

}  // namespace harbor::core
