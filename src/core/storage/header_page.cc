#include "core/storage/header_page.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/page/page.h"
#include "core/page/page_checksum.h"
#include "core/util/checksum.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

// Field offsets of the record.
constexpr size_t kOffMagic = 0, kOffVersion = 4, kOffPageSize = 8, kOffNextFree = 12,
                 kOffTablePage = 16, kOffTableCount = 20, kOffCreate = 24, kOffModify = 32,
                 kOffFreeStart = 40, kOffFreeCount = 44, kOffFlags = 48, kOffFirstWAL = 56,
                 kOffLastWAL = 60, kOffNextTxn = 64, kOffExt = 72, kOffComment = 328;

constexpr uint32_t kHeaderRecordSeed = 0x48454144;  // "HEAD"

// The checksum of the record in the first 4096 bytes of `b`, its own field
// counted as zero (a 0 is stored as 1, so a stored 0 means none).
uint32_t recordChecksum(ByteView b) {
  Bytes record(b.begin(), b.begin() + PageSize4K);
  StoreLE32(record, HeaderChecksumOffset, 0);
  const uint32_t sum = Checksum32(kHeaderRecordSeed, record);
  return sum == 0 ? 1 : sum;
}

}  // namespace

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<HeaderPage> newHeader(const std::string& description) {
  if (description.size() > CommentSize) {
    return Error(ErrorCode::kCommentTooLong, "描述字符串长度 " +
                                                 std::to_string(description.size()) +
                                                 " 超过最大限制 " + std::to_string(CommentSize));
  }
  HeaderPage h;
  std::memcpy(h.Magic.data(), kMagic, 4);
  h.Version = Version;
  h.PageSize = kPageSize;
  h.NextFreePage = 2;
  h.CreateTime = NowNanos();
  h.ModifyTime = NowNanos();
  std::copy(description.begin(), description.end(), h.Comment.begin());
  return h;
}

uint32_t HeaderPage::newPage() {
  return newPageWithReader([](uint32_t, MutableByteView) { return IOError("no reader"); });
}

uint32_t HeaderPage::newPageWithReader(const PageReader& reader) {
  if (FreePageStart != 0) {
    Bytes page = NewPageBuffer();
    if (reader(FreePageStart, page).ok()) {
      const uint32_t head = FreePageStart;
      // Only a page that still holds a free-list image (zero past its link,
      // or past its checksum) is taken. Anything else means the list was
      // cut by a crash, for example a log page written over a free page
      // whose pop never reached the header: the list ends there, and the
      // page is left alone.
      if (!IsFreePageImage(head, page, HasPageChecksums())) {
        FreePageStart = 0;
        FreePageCount = 0;
        return NextFreePage++;
      }
      const uint32_t next = LoadBE32(page, 0);
      // A link that points at the page itself, at the never-used page 1 or
      // outside the allocated range cannot be a real list entry: following it
      // would hand out a page twice. The list ends there instead.
      if (next == head || next == 1 || next >= NextFreePage) {
        FreePageStart = 0;
        FreePageCount = 0;
      } else {
        FreePageStart = next;
        if (FreePageCount > 0) --FreePageCount;
      }
      return head;
    }
  }
  return NextFreePage++;
}

Error HeaderPage::recyclePage(uint32_t page, const PageWriter& writer) {
  Bytes image = NewPageBuffer();
  StoreBE32(image, 0, FreePageStart);
  FreePageStart = page;
  ++FreePageCount;
  return writer(page, image);
}

namespace {

// Writes the record into the first 4096 bytes of `b`.
void writeHeaderRecord(const HeaderPage& h, MutableByteView b) {
  std::copy(h.Magic.begin(), h.Magic.end(), b.begin() + kOffMagic);
  StoreLE32(b, kOffVersion, h.Version);
  StoreLE32(b, kOffPageSize, h.PageSize);
  StoreLE32(b, kOffNextFree, h.NextFreePage);
  StoreLE32(b, kOffTablePage, h.TablePage);
  StoreLE32(b, kOffTableCount, h.TableCount);
  StoreLE64(b, kOffCreate, static_cast<uint64_t>(h.CreateTime));
  StoreLE64(b, kOffModify, static_cast<uint64_t>(h.ModifyTime));
  StoreLE32(b, kOffFreeStart, h.FreePageStart);
  StoreLE32(b, kOffFreeCount, h.FreePageCount);
  StoreLE64(b, kOffFlags, h.GlobalFlags);
  StoreLE32(b, kOffFirstWAL, h.FirstWALPage);
  StoreLE32(b, kOffLastWAL, h.LastWALPage);
  StoreLE64(b, kOffNextTxn, h.NextTxnID);
  std::copy(h.ExtConfig.begin(), h.ExtConfig.end(), b.begin() + kOffExt);
  std::copy(h.Comment.begin(), h.Comment.end(), b.begin() + kOffComment);
  StampHeaderChecksum(b);
}

}  // namespace

Bytes marshalHeaderRecord(const HeaderPage& h) {
  Bytes b(PageSize4K, 0);
  writeHeaderRecord(h, b);
  return b;
}

Bytes marshalHeader(const HeaderPage& h) {
  Bytes page(kPageSize, 0);
  writeHeaderRecord(h, page);
  return page;
}

HeaderPage unmarshalHeader(ByteView b) {
  HeaderPage h;
  std::copy_n(b.begin() + kOffMagic, 4, h.Magic.begin());
  h.Version = LoadLE32(b, kOffVersion);
  h.PageSize = LoadLE32(b, kOffPageSize);
  h.NextFreePage = LoadLE32(b, kOffNextFree);
  h.TablePage = LoadLE32(b, kOffTablePage);
  h.TableCount = LoadLE32(b, kOffTableCount);
  h.CreateTime = static_cast<int64_t>(LoadLE64(b, kOffCreate));
  h.ModifyTime = static_cast<int64_t>(LoadLE64(b, kOffModify));
  h.FreePageStart = LoadLE32(b, kOffFreeStart);
  h.FreePageCount = LoadLE32(b, kOffFreeCount);
  h.GlobalFlags = LoadLE64(b, kOffFlags);
  h.FirstWALPage = LoadLE32(b, kOffFirstWAL);
  h.LastWALPage = LoadLE32(b, kOffLastWAL);
  h.NextTxnID = LoadLE64(b, kOffNextTxn);
  std::copy_n(b.begin() + kOffExt, h.ExtConfig.size(), h.ExtConfig.begin());
  // The checksum is the record's, not part of the configuration bytes.
  std::fill_n(h.ExtConfig.begin() + (HeaderChecksumOffset - kOffExt), 4, 0);
  std::copy_n(b.begin() + kOffComment, h.Comment.size(), h.Comment.begin());
  return h;
}

void StampHeaderChecksum(MutableByteView record) {
  const bool flagged = (LoadLE64(record, kOffFlags) & GlobalFlagPageChecksums) != 0;
  StoreLE32(record, HeaderChecksumOffset, flagged ? recordChecksum(record) : 0);
}

Error VerifyHeaderChecksum(ByteView record) {
  if (record.size() < PageSize4K) return CorruptError("header record: short");
  const uint32_t stored = LoadLE32(record, HeaderChecksumOffset);
  const bool flagged = (LoadLE64(record, kOffFlags) & GlobalFlagPageChecksums) != 0;
  if (!flagged && stored == 0) return Error();
  if (stored != recordChecksum(record)) return CorruptError("header record: checksum mismatch");
  return Error();
}

Error ValidateHeader(const HeaderPage& h) {
  if (std::memcmp(h.Magic.data(), kMagic, 4) != 0) {
    return Error(ErrorCode::kNotADatabase, "not a harbor database: bad signature");
  }
  if (h.Version != Version) {
    return Error(ErrorCode::kNotADatabase,
                 "not a harbor database this build reads: format version " +
                     std::to_string(h.Version) + ", this build reads " + std::to_string(Version));
  }
  // The signature is ours, and every file of this format has one page size:
  // another value is damage, not a foreign file.
  if (h.PageSize != kPageSize) {
    return CorruptError("header: the page size field reads " + std::to_string(h.PageSize) +
                        ", where every file of this format has " + std::to_string(kPageSize));
  }
  const auto refuse = [](const std::string& what) {
    return Error(ErrorCode::kNotADatabase, "not a harbor database: " + what);
  };
  if (h.NextFreePage < 2) return refuse("NextFreePage " + std::to_string(h.NextFreePage));
  const struct {
    const char* name;
    uint32_t page;
  } links[] = {{"TablePage", h.TablePage}, {"FreePageStart", h.FreePageStart}};
  for (const auto& l : links) {
    if (l.page != 0 && !h.IsAllocated(l.page)) {
      return refuse(std::string(l.name) + " " + std::to_string(l.page) +
                    " lies outside the allocated pages");
    }
  }
  // A log lies past the pages of the commit it belongs to, so its pages may
  // lie past NextFreePage; but it has both ends or neither, and no page 1.
  if ((h.FirstWALPage == 0) != (h.LastWALPage == 0) || h.FirstWALPage == 1 || h.LastWALPage == 1) {
    return refuse("log range " + std::to_string(h.FirstWALPage) + ".." +
                  std::to_string(h.LastWALPage));
  }
  return Error();
}

}  // namespace harbor::core
