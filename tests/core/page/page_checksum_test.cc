/*
 * Checks checksum stamping and verification on three kinds of page image: pages with a header,
 * free pages that begin with a big-endian link, and log pages. Each test builds images in memory,
 * stamps them in place for a page number, and verifies them or damaged copies. Verification takes
 * the page number as well as the bytes, so an intact image at the wrong place fails too.
 */
#include "core/page/page_checksum.h"

#include <gtest/gtest.h>

#include "core/page/page.h"

namespace harbor::core {
namespace {

Bytes DataPage(uint32_t n) {
  Bytes b = NewPageBuffer();
  PageHdr{.Type = DataIndex, .PageID = n, .UseSize = 300}.Write(b);
  for (size_t i = PageHdrSize; i < 300; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

Bytes FreePage(uint32_t next) {
  Bytes b = NewPageBuffer();
  StoreBE32(b, 0, next);
  return b;
}

TEST(PageChecksum, StampedPagesOfEachFormPassAndStampingAgainChangesNothing) {
  // 0x07000001 stores 7 in byte 0, where a header keeps its type, so a free page cannot be known
  // by a zero first byte.
  for (Bytes page : {DataPage(9), FreePage(0), FreePage(17), FreePage(0x07000001)}) {
    StampPageChecksum(9, page);
    EXPECT_TRUE(VerifyPageChecksum(9, page).ok()) << VerifyPageChecksum(9, page).message();
    Bytes again = page;
    StampPageChecksum(9, again);
    EXPECT_EQ(page, again);
  }
  Bytes freePage = FreePage(17);
  StampPageChecksum(9, freePage);
  EXPECT_EQ(17u, LoadBE32(freePage, 0)) << "the link stays";
  EXPECT_TRUE(IsFreePageImage(9, freePage, true));
  EXPECT_FALSE(IsFreePageImage(9, freePage, false)) << "without checksums bytes 4..7 are zero";
  EXPECT_TRUE(IsFreePageImage(9, FreePage(17), false));
}

TEST(PageChecksum, EveryDamageIsFound) {
  Bytes data = DataPage(9);
  StampPageChecksum(9, data);
  Bytes freePage = FreePage(17);
  StampPageChecksum(9, freePage);
  const struct {
    const char* what;
    Bytes image;
    uint32_t at;
  } cases[] = {
      {"a flipped bit in the rows",
       [&] {
         Bytes b = data;
         b[100] ^= 0x10;
         return b;
       }(),
       9},
      {"a flipped bit past the used size",
       [&] {
         Bytes b = data;
         // Offset 9000 is far past the 300 used bytes, so the checksum has to cover the unused
         // tail as well.
         b[9000] ^= 1;
         return b;
       }(),
       9},
      {"a changed checksum",
       [&] {
         Bytes b = data;
         b[2] ^= 1;
         return b;
       }(),
       9},
      {"the image at another page's place", data, 10},
      {"a page of zeros", NewPageBuffer(), 9},
      {"a changed free-list link",
       [&] {
         Bytes b = freePage;
         // The link 17 is stored as 00 00 00 11 in hex; flipping this bit makes it 21.
         b[3] ^= 4;
         return b;
       }(),
       9},
      {"a free page with data behind",
       [&] {
         Bytes b = freePage;
         b[500] = 1;
         return b;
       }(),
       9},
      {"a free page elsewhere", freePage, 8},
      {"an unstamped page", DataPage(9), 9},
  };
  for (const auto& c : cases) {
    const Error err = VerifyPageChecksum(c.at, c.image);
    EXPECT_EQ(ErrorCode::kCorrupt, err.code()) << c.what;
    // The message names the page asked for: the image of page 9 checked as page 10 must say page
    // 10.
    EXPECT_NE(std::string::npos, err.message().find("page " + std::to_string(c.at)))
        << c.what << ": " << err.message();
  }
}

TEST(PageChecksum, LogPagesAreNeitherStampedNorTakenForPages) {
  Bytes log = NewPageBuffer();
  PageHdr{.Type = WALIndex, .PageID = 9, .UseSize = 100}.Write(log);
  Bytes stamped = log;
  StampPageChecksum(9, stamped);
  EXPECT_EQ(log, stamped);
  EXPECT_EQ(ErrorCode::kCorrupt, VerifyPageChecksum(9, log).code());
}

}  // namespace
}  // namespace harbor::core
