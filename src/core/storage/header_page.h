// The header record: the first 4096 bytes of a database file. It carries the
// file signature, the page allocator (next never-used page and the free-list
// head), the first table catalog page, the pending log range and the next
// transaction number. All integers little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "core/util/bytes.h"
#include "harbor/error.h"

namespace harbor::core {

inline constexpr uint32_t PageSize4K = 4096;  // the header region
inline constexpr uint32_t Version = 1;
inline constexpr uint32_t CommentSize = 512;
inline constexpr char kMagic[4] = {'V', 'S', 'M', 'R'};

// GlobalFlags bits.
// The file's pages and its header record carry checksums (see
// page_checksum.h): set when a file is created, or by an upgrade once every
// page has them.
inline constexpr uint64_t GlobalFlagPageChecksums = 1;
// The record's checksum: the last four bytes of ExtConfig, which no version
// has given a content. It lies in the record's first 512 bytes, with every
// field that changes: a disk writes a sector whole or not at all, so a
// header write torn by a power cut leaves either sector, each matching
// itself, and the sectors behind the first never change after creation.
inline constexpr size_t HeaderChecksumOffset = 324;

struct HeaderPage {
  std::array<uint8_t, 4> Magic{};
  uint32_t Version = 0;
  uint32_t PageSize = 0;
  uint32_t NextFreePage = 0;
  uint32_t TablePage = 0;
  uint32_t TableCount = 0;
  int64_t CreateTime = 0;
  int64_t ModifyTime = 0;
  uint32_t FreePageStart = 0;
  uint32_t FreePageCount = 0;
  uint64_t GlobalFlags = 0;
  uint32_t FirstWALPage = 0;
  uint32_t LastWALPage = 0;
  uint64_t NextTxnID = 0;
  std::array<uint8_t, 256> ExtConfig{};
  std::array<uint8_t, CommentSize> Comment{};

  // Allocation: the free-list head when there is one (read with `reader`),
  // else the next never-used page. An unreadable head leaves the list as it
  // is and hands out a new page instead.
  using PageReader = std::function<Error(uint32_t, MutableByteView)>;
  using PageWriter = std::function<Error(uint32_t, ByteView)>;
  uint32_t newPage();
  uint32_t newPageWithReader(const PageReader& reader);
  // Pushes `page` on the free list and writes its free-page image (zeros but
  // for the big-endian link to the old head) with `writer`. Only the record
  // in memory changes; the caller writes the header.
  Error recyclePage(uint32_t page, const PageWriter& writer);

  // True when `page` may be named by a header field: it was handed out.
  bool IsAllocated(uint32_t page) const { return page >= 2 && page < NextFreePage; }
  bool HasPageChecksums() const { return (GlobalFlags & GlobalFlagPageChecksums) != 0; }
};

// A new record with the creation values; fails when the description is
// longer than the 512-byte comment field.
Result<HeaderPage> newHeader(const std::string& description);

// The exact 4096-byte file image of the record (with its checksum when its
// flags say so), and the record back from it.
Bytes marshalHeaderRecord(const HeaderPage& h);
HeaderPage unmarshalHeader(ByteView record);  // record.size() >= 4096
// The record as a 16384-byte page image (record, then zeros): how the header
// travels through the log as page 0.
Bytes marshalHeader(const HeaderPage& h);

// Whether the first 4096 bytes of `record` are a record whose checksum, if
// it carries one, is right. A record must carry one when its flags say the
// file has checksums, and one that carries a checksum must match it even
// when a damaged flag says otherwise. A CorruptError saying what is wrong
// otherwise.
Error VerifyHeaderChecksum(ByteView record);
// Writes the checksum a record with these flags carries into its first
// 4096 bytes (none, zeros, when its flags say the file has no checksums).
void StampHeaderChecksum(MutableByteView record);

// Whether a stored record is one this system wrote: signature, version and
// page size, and page numbers that lie inside the allocated range. Opening
// refuses anything else untouched.
Error ValidateHeader(const HeaderPage& h);

// Unix time in nanoseconds.
int64_t NowNanos();

}  // namespace harbor::core
