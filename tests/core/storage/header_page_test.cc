/*
 * Pins down the database header from its bytes up: where each field lands in the record, how the
 * header hands out and takes back pages, and which headers validation turns away. The allocator
 * tests drive recyclePage and newPageWithReader against an in-memory map of page images, so
 * free-list links can be inspected or forged. The last test fixes the arithmetic from page number
 * to file offset.
 */
#include "core/storage/header_page.h"

#include <gtest/gtest.h>

#include <map>

#include "core/page/page.h"
#include "core/storage/file.h"

namespace harbor::core {
namespace {

TEST(HeaderPage, RecordBytesSitAtTheirOffsets) {
  auto h = newHeader("vsmr");
  ASSERT_TRUE(h.ok());
  // The bytes of this value all differ, so a wrong byte order shows: it must be stored as 44 33 22
  // 11 at offset 12.
  h->NextFreePage = 0x11223344;
  h->TablePage = 2;
  h->FreePageStart = 7;
  h->FreePageCount = 2;
  h->FirstWALPage = 9;
  h->LastWALPage = 10;
  h->NextTxnID = 0x0102030405060708ULL;
  h->CreateTime = 5;
  const Bytes b = marshalHeaderRecord(*h);
  ASSERT_EQ(4096u, b.size());
  EXPECT_EQ(
      (Bytes{'V', 'S', 'M', 'R', 1, 0, 0, 0, 0, 0x40, 0, 0, 0x44, 0x33, 0x22, 0x11, 2, 0, 0, 0}),
      Bytes(b.begin(), b.begin() + 20));
  EXPECT_EQ(5, b[24]);
  EXPECT_EQ(7, b[40]);
  EXPECT_EQ(2, b[44]);
  EXPECT_EQ(9, b[56]);
  EXPECT_EQ(10, b[60]);
  // Little-endian over eight bytes: the low byte 08 comes first at 64, the high byte 01 last at
  // 71.
  EXPECT_EQ(8, b[64]);
  EXPECT_EQ(1, b[71]);
  EXPECT_EQ((Bytes{'v', 's', 'm', 'r', 0}), Bytes(b.begin() + 328, b.begin() + 333));

  const HeaderPage back = unmarshalHeader(b);
  // Marshalling the parsed header again compares all fields set above at once; one lost in parsing
  // would come back as different bytes.
  EXPECT_EQ(marshalHeaderRecord(back), b);
  const Bytes image = marshalHeader(*h);
  ASSERT_EQ(kPageSize, image.size());
  EXPECT_EQ(b, Bytes(image.begin(), image.begin() + 4096));
  EXPECT_TRUE(std::all_of(image.begin() + 4096, image.end(), [](uint8_t x) { return x == 0; }));
}

TEST(HeaderPage, CommentTakesExactly512Bytes) {
  auto ok = newHeader(std::string(512, 'c'));
  ASSERT_TRUE(ok.ok());
  // A comment of full length reaches the last index, so no terminating zero follows it. One byte
  // more is refused, not cut off.
  EXPECT_EQ('c', ok->Comment[511]);
  auto tooLong = newHeader(std::string(513, 'c'));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ("描述字符串长度 513 超过最大限制 512", tooLong.error().message());
}

// A page store for the allocator: pages by number, with a log of writes.
struct FakePages {
  std::map<uint32_t, Bytes> pages;
  HeaderPage::PageReader Reader() {
    // The returned function holds a pointer to this object, which must therefore outlive it. A
    // page never stored reads as end of file.
    return [this](uint32_t n, MutableByteView b) {
      auto it = pages.find(n);
      if (it == pages.end()) return Error(ErrorCode::kEndOfFile, "EOF");
      std::copy(it->second.begin(), it->second.end(), b.begin());
      return Error();
    };
  }
  HeaderPage::PageWriter Writer() {
    return [this](uint32_t n, ByteView b) {
      pages[n].assign(b.begin(), b.end());
      return Error();
    };
  }
};

TEST(HeaderPage, FreeListIsAStack) {
  HeaderPage h = *newHeader("");
  h.NextFreePage = 10;
  FakePages disk;
  ASSERT_TRUE(h.recyclePage(5, disk.Writer()).ok());
  ASSERT_TRUE(h.recyclePage(7, disk.Writer()).ok());
  EXPECT_EQ(7u, h.FreePageStart);
  EXPECT_EQ(2u, h.FreePageCount);
  // Links are big-endian, unlike the header record. Page 7 points to page 5, which was recycled
  // before it, and page 5 holds 0, the end of the list.
  EXPECT_EQ((Bytes{0, 0, 0, 5}), Bytes(disk.pages[7].begin(), disk.pages[7].begin() + 4));
  EXPECT_EQ((Bytes{0, 0, 0, 0}), Bytes(disk.pages[5].begin(), disk.pages[5].begin() + 4));

  EXPECT_EQ(7u, h.newPageWithReader(disk.Reader()));
  EXPECT_EQ(5u, h.newPageWithReader(disk.Reader()));
  EXPECT_EQ(0u, h.FreePageStart);
  EXPECT_EQ(0u, h.FreePageCount);
  EXPECT_EQ(10u, h.NextFreePage);
  EXPECT_EQ(10u, h.newPageWithReader(disk.Reader()));
  EXPECT_EQ(11u, h.NextFreePage);
}

TEST(HeaderPage, UnreadableFreeListHeadFallsBackToANewPage) {
  HeaderPage h = *newHeader("");
  h.NextFreePage = 10;
  h.FreePageStart = 8;  // beyond the end of this (empty) disk
  h.FreePageCount = 1;
  FakePages disk;
  // The failed read leaves head and count untouched; the page comes from NextFreePage instead,
  // which moves from 10 to 11.
  EXPECT_EQ(10u, h.newPageWithReader(disk.Reader()));
  EXPECT_EQ(8u, h.FreePageStart);
  EXPECT_EQ(1u, h.FreePageCount);
  EXPECT_EQ(11u, h.NextFreePage);
}

TEST(HeaderPage, BadFreeListLinkEndsTheListInsteadOfHandingOutAPageTwice) {
  struct Case {
    const char* what;
    // Following 6 would hand out the same page twice, while 10 and 99999 are not below
    // NextFreePage, so no such page has been given out yet.
    uint32_t link;
  } cases[] = {{"self link", 6}, {"page 1", 1}, {"never handed out", 10}, {"far away", 99999}};
  for (const Case& c : cases) {
    HeaderPage h = *newHeader("");
    h.NextFreePage = 10;
    h.FreePageStart = 6;
    h.FreePageCount = 3;
    FakePages disk;
    disk.pages[6] = NewPageBuffer();
    StoreBE32(disk.pages[6], 0, c.link);
    // The head itself is still usable and is returned. Only its link is dropped, so the next call
    // takes page 10 even though the count had promised more free pages.
    EXPECT_EQ(6u, h.newPageWithReader(disk.Reader())) << c.what;
    EXPECT_EQ(0u, h.FreePageStart) << c.what;
    EXPECT_EQ(10u, h.newPageWithReader(disk.Reader())) << c.what;
  }
}

TEST(HeaderPage, ValidationRefusesForeignAndOutOfRangeHeaders) {
  const HeaderPage good = [] {
    HeaderPage h = *newHeader("vsmr");
    // Pages below 10 count as handed out, so a table page of 10 is the first one too high.
    h.NextFreePage = 10;
    h.TablePage = 2;
    return h;
  }();
  EXPECT_TRUE(ValidateHeader(good).ok());
  struct Case {
    const char* what;
    void (*mutate)(HeaderPage&);
    ErrorCode code = ErrorCode::kNotADatabase;
  } cases[] = {
      {"signature", [](HeaderPage& h) { h.Magic[0] = 'X'; }},
      {"version", [](HeaderPage& h) { h.Version = 2; }},
      // Our signature with another page size: a damaged header, said so.
      {"page size", [](HeaderPage& h) { h.PageSize = 4096; }, ErrorCode::kCorrupt},
      {"table page 1", [](HeaderPage& h) { h.TablePage = 1; }},
      {"table page unallocated", [](HeaderPage& h) { h.TablePage = 10; }},
      {"wild free list", [](HeaderPage& h) { h.FreePageStart = 0xFFFFFFF0; }},
      {"first log page alone", [](HeaderPage& h) { h.FirstWALPage = 11; }},
      {"last log page 1", [](HeaderPage& h) { h.LastWALPage = 1; }},
      {"log page 1",
       [](HeaderPage& h) {
         // Both ends are set here, so the refusal has to come from page 1 itself and not from a
         // log with only one end.
         h.FirstWALPage = 1;
         h.LastWALPage = 3;
       }},
      {"no page handed out", [](HeaderPage& h) { h.NextFreePage = 1; }},
  };
  for (const Case& c : cases) {
    // Each case starts from the good header, so exactly one change explains the refusal.
    HeaderPage h = good;
    c.mutate(h);
    const Error err = ValidateHeader(h);
    EXPECT_EQ(c.code, err.code()) << c.what << ": " << err.message();
  }
  // A commit's log lies past the pages of the commit before it.
  HeaderPage logged = good;
  logged.FirstWALPage = 10;
  logged.LastWALPage = 14;
  EXPECT_TRUE(ValidateHeader(logged).ok());
}

TEST(PageOffsets, PagesLieBehindTheHeaderRegionAndPageZeroIsRefused) {
  // Page n starts at 4096 + (n - 1) * 16384, so page 3 is at 4096 + 32768 = 36864. The largest
  // page number needs 64-bit arithmetic, since its offset is far beyond 32 bits.
  EXPECT_EQ(4096u, *PageOffset(1));
  EXPECT_EQ(36864u, *PageOffset(3));
  EXPECT_EQ(4096u + uint64_t{0xFFFFFFFE} * 16384, *PageOffset(0xFFFFFFFF));
  EXPECT_FALSE(PageOffset(0).ok());
}

}  // namespace
}  // namespace harbor::core
