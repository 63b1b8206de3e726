// Data pages: the stored rows of one table, appended back to back into a
// 16 KiB page. A row is a slot: a 4-byte little-endian header (bit 31 the
// deleted flag, bits 0-30 the row length L) followed by the L row bytes. The
// first 8 bytes of a stored row are its row id, big-endian.
//
// Page image:
//   0..19   PageHdr (Type 2, PageID, PrePage 0, NextPage 0, UseSize = dataEnd)
//   20..23  row count: slots appended, deleted ones included (u32 LE)
//   24..31  smallest row id ever appended (u64 BE)
//   32..39  largest row id ever appended (u64 BE)
//   40..    slots in append order, up to dataEnd; zero bytes after it
//
// Rows never move: a delete only flags the slot, an update rewrites the row in
// place and never makes it longer, and the space of a deleted row is not
// reused. Recovery and transactions parse raw data page images through
// NextDataSlot / DataSlots below, so that every reader agrees on where a page
// ends.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "core/page/page.h"
#include "core/util/bytes.h"
#include "harbor/error.h"

namespace harbor::core {

inline const Error errRowTooLarge{ErrorCode::kRowTooLarge, "row too large, need heap overflow"};
inline const Error errNotFound{ErrorCode::kNotFound, "key not found"};

// Field offsets of a data page beyond the common page header.
namespace dphdr {
inline constexpr uint32_t kRowCount = 20;
inline constexpr uint32_t kMinKey = 24;
inline constexpr uint32_t kMaxKey = 32;
inline constexpr uint32_t kSlots = 40;  // first slot; dataEnd of an empty page
}  // namespace dphdr

inline constexpr uint32_t DataSlotHeaderSize = 4;
inline constexpr uint32_t DataSlotDeleted = 0x80000000u;
// The longest stored row that fits an empty page.
inline constexpr uint32_t DataPageMaxRowSize = kPageSize - dphdr::kSlots - DataSlotHeaderSize;

// One slot of a data page image.
struct DataSlot {
  uint32_t offset = 0;    // of the slot header
  uint32_t rowStart = 0;  // offset + 4
  uint32_t rowLen = 0;
  bool deleted = false;
  uint32_t next() const { return rowStart + rowLen; }
};

// Where the slots of an image end: its UseSize, but never before the first
// slot and never past the image, so a damaged UseSize cannot lead a reader
// outside the buffer.
uint32_t ClampDataEnd(uint32_t useSize, size_t imageSize);

// Decodes the slot at `off`. False when the slot header or its row would reach
// past dataEnd (or past the image): the page then counts as ending at `off`.
bool NextDataSlot(ByteView page, uint32_t dataEnd, uint32_t off, DataSlot* out);

// The slots of an image in append order: at most `count` of them, ending early
// at the first slot that does not lie wholly below dataEnd.
//   for (const DataSlot& s : DataSlots(image)) ...
class DataSlots {
 public:
  DataSlots(ByteView page, uint32_t dataEnd, uint32_t count)
      : page_(page), dataEnd_(ClampDataEnd(dataEnd, page.size())), count_(count) {}
  // Takes dataEnd and the row count from the image's own header.
  explicit DataSlots(ByteView page);

  class Iterator {
   public:
    using value_type = DataSlot;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    const DataSlot& operator*() const { return slot_; }
    const DataSlot* operator->() const { return &slot_; }
    Iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !valid_; }

   private:
    friend class DataSlots;
    ByteView page_;
    uint32_t dataEnd_ = 0;
    uint32_t left_ = 0;  // slots still allowed by the row count, this one included
    DataSlot slot_;
    bool valid_ = false;
  };

  Iterator begin() const;
  std::default_sentinel_t end() const { return {}; }

 private:
  ByteView page_;
  uint32_t dataEnd_;
  uint32_t count_;
};

// An in-memory copy of one data page. Changes reach storage only through
// Save (or the two update operations, which save on success). Keys are
// compared as follows:
//  - by row id: the slot is live, L >= 8, and row bytes 0..7 equal the first 8
//    bytes of the key (a key shorter than 8 bytes matches nothing);
//  - by index key: the slot is live, the field [storedOffset, storedOffset +
//    width) lies inside the row, the key is exactly `width` bytes long, and the
//    field's bytes equal it. A width of 0 matches nothing.
class DataPage {
 public:
  // A new empty page on a number from NewPage; nothing is written until Save.
  static DataPage New(const HandleDb& handle);
  // Reads page `pageID`; a read error is returned unchanged. The page kind is
  // not tested here: callers that follow a link check IsDataPage.
  static Result<DataPage> Load(const HandleDb& handle, uint32_t pageID);
  // Reads page `pageID` that `namedBy` links to as a data page: a page of
  // another kind is damage (kCorrupt naming it), since reading rows off it
  // would pass the damage off as rows.
  static Result<DataPage> LoadLinked(const HandleDb& handle, uint32_t pageID, const char* namedBy);
  // Page `pageID` on an image it does not own (the pool's, changed in place
  // through ModifyPageOf); the image must outlive it.
  static DataPage Over(uint32_t pageID, MutableByteView image);
  // The same for reading only: the const page never writes the image.
  static const DataPage View(uint32_t pageID, ByteView image) {
    return Over(pageID, MutableByteView(const_cast<uint8_t*>(image.data()), image.size()));
  }

  DataPage(const DataPage& o);
  DataPage(DataPage&& o) noexcept;
  DataPage& operator=(DataPage o) noexcept;
  ~DataPage() = default;

  // Writes UseSize and the row count into the image, then the image; a page
  // Over an image is its stored image already, so only the header is set.
  Error Save();

  uint32_t PageID() const { return pageID_; }
  uint32_t Count() const { return count_; }
  uint32_t DataEnd() const { return dataEnd_; }
  uint64_t MinPK() const;
  uint64_t MaxPK() const;
  ByteView Image() const { return buf_; }

  // The image carries the data page type and its own number: what a page
  // reached through a link must show before it is changed.
  bool IsDataPage() const;

  // True when dataEnd + rowSize + 4 >= 16384.
  bool IsFull(uint64_t rowSize) const;

  // Appends a slot and widens the min/max row ids. Refuses (returns false,
  // changes nothing) a row that does not fit below the page end; a row longer
  // than DataPageMaxRowSize fits no page at all.
  [[nodiscard]] bool AppendRow(ByteView storeRow);

  // Copy of the first live row with that row id: the row DeleteByPK and
  // UpdateByPK act on. Every slot is looked at, since rows whose keys arrive
  // out of order share pages in any order.
  std::optional<Bytes> FindRowByPK(ByteView pkKeyBE) const;
  // Copy of the first live row whose indexed field equals the key.
  std::optional<Bytes> FindRowByIndexKey(ByteView key, uint32_t storedOffset, uint32_t width) const;

  // Flag the first matching live row deleted (in memory only: the caller saves
  // or frees the page).
  bool DeleteByPK(ByteView pkKeyBE);
  // Returns the marked row's id (0 for a row shorter than 8 bytes).
  std::optional<uint64_t> DeleteByIndexKey(ByteView key, uint32_t storedOffset, uint32_t width);

  // Rewrite the first matching live row in place and save. A shorter
  // replacement keeps the slot length and is zero-filled to it; a longer one
  // is refused with errRowTooLarge. No match: errNotFound.
  Error UpdateByPK(ByteView pkKeyBE, ByteView newStoreRow);
  Error FindAndUpdateByIndexKey(ByteView key, uint32_t storedOffset, uint32_t width,
                                ByteView newStoreRow);

  // True when no live slot is left (also for a page without slots).
  bool AllDeleted() const;

  // The row id of the first live row; none when no live row is left.
  std::optional<uint64_t> FirstLiveRowID() const;

  // Row ids of every slot, live or deleted, in append order: the tree entries
  // that may still name this page.
  std::vector<uint64_t> SlotRowIDs() const;

 private:
  DataPage(const HandleDb& handle, uint32_t pageID, Bytes buf);
  bool owns() const { return !own_.empty() && buf_.data() == own_.data(); }

  DataSlots slots() const { return DataSlots(buf_, dataEnd_, count_); }
  bool matchesPK(const DataSlot& s, uint64_t pk) const;
  bool matchesIndexKey(const DataSlot& s, ByteView key, uint32_t storedOffset,
                       uint32_t width) const;
  std::optional<DataSlot> firstByPK(ByteView pkKeyBE) const;
  std::optional<DataSlot> firstByIndexKey(ByteView key, uint32_t storedOffset,
                                          uint32_t width) const;
  void markDeleted(const DataSlot& s);
  Error rewrite(const DataSlot& s, ByteView newStoreRow);
  void updateMinMax(ByteView row);

  HandleDb handle_;
  uint32_t pageID_ = 0;
  Bytes own_;             // empty for a page Over an image
  MutableByteView buf_;   // own_, or the image it lies over
  uint32_t count_ = 0;    // authoritative while the object lives
  uint32_t dataEnd_ = 0;  // likewise; Save copies both into the header
};

}  // namespace harbor::core
