#include "core/wal/wal.h"

#include <gtest/gtest.h>

#include "core/util/crc32.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using testing::SimDisk;
using testing::TestPage;

// A file on a simulated disk with a fresh header, for driving the writer
// directly.
struct LogFixture {
  std::shared_ptr<SimDisk> disk = SimDisk::Create();
  File file{disk->OpenFile()};
  HeaderPage header = [] {
    HeaderPage h = *newHeader("vsmr");
    h.NextFreePage = 10;  // pages 2..9 are in use by "data"
    h.TablePage = 2;
    return h;
  }();

  Bytes Page(uint32_t n) {
    Bytes b = NewPageBuffer();
    EXPECT_TRUE(file.readPageDisk(n, b).ok());
    return b;
  }
};

TEST(WALFormat, ThreeEntriesGiveThreeLinkedLogPagesPastTheCommittedPages) {
  LogFixture f;
  Bytes empty = TestPage(5, 0, 40);  // a data page without rows
  Bytes full = TestPage(6, 0xAB, 300);
  f.header.NextTxnID = 8;
  WALWriter w(7, f.file, f.header);
  w.RecordPage(5, empty);
  w.RecordPage(6, full);
  const Bytes headerImage = marshalHeader(w.nextHeader());  // recorded by the writer
  auto pages = w.writeWALPages();
  ASSERT_TRUE(pages.ok());
  ASSERT_EQ((std::vector<uint32_t>{10, 11, 12}), *pages) << "right behind NextFreePage 10";
  EXPECT_EQ(10u, f.header.NextFreePage) << "log pages are not handed out by the allocator";
  // The file's header names the log and the commit number it carries.
  const HeaderPage onDisk = *f.file.ReadHeader();
  EXPECT_EQ(10u, onDisk.FirstWALPage);
  EXPECT_EQ(12u, onDisk.LastWALPage);
  EXPECT_EQ(8u, onDisk.NextTxnID);
  EXPECT_EQ(10u, onDisk.NextFreePage);

  const Bytes p1 = f.Page(10), p2 = f.Page(11), p3 = f.Page(12);
  // First page: header fields, then the 40-byte image of page 5.
  EXPECT_EQ(WALIndex, p1[0]);
  EXPECT_EQ(10u, LoadLE32(p1, 4));
  EXPECT_EQ(0u, LoadLE32(p1, 8));
  EXPECT_EQ(7u, LoadLE64(p1, 20));
  EXPECT_EQ(3u, LoadLE32(p1, 28));
  EXPECT_EQ(WALStateCommitted, p1[32]) << "marked before the log's flush";
  EXPECT_EQ(11u, LoadLE32(p1, 33));
  EXPECT_EQ(1u, LoadLE16(p1, 37));
  EXPECT_EQ(5u, LoadLE32(p1, 39));
  EXPECT_EQ(40u, LoadLE32(p1, 43));
  EXPECT_EQ(Crc32(ByteView(empty).first(40)), LoadLE32(p1, 47));
  EXPECT_EQ(39u + 12 + 40, LoadLE32(p1, 16));
  // Continuations link back and forth.
  EXPECT_EQ(10u, LoadLE32(p2, 8));
  EXPECT_EQ(12u, LoadLE32(p2, 20));
  EXPECT_EQ(1u, LoadLE16(p2, 24));
  EXPECT_EQ(300u, LoadLE32(p2, 30));
  EXPECT_EQ(11u, LoadLE32(p3, 8));
  EXPECT_EQ(0u, LoadLE32(p3, 20));
  // The header image travels as page 0 with at least its 4096-byte record.
  EXPECT_EQ(0u, LoadLE32(p3, 26));
  EXPECT_EQ(4096u, LoadLE32(p3, 30));
  EXPECT_EQ(Bytes(headerImage.begin(), headerImage.begin() + 4096),
            Bytes(p3.begin() + 38, p3.begin() + 38 + 4096));
  // Each page's NextPage word holds its stamp, chained from the page before.
  const uint32_t s1 = LoadLE32(p1, 12), s2 = LoadLE32(p2, 12), s3 = LoadLE32(p3, 12);
  EXPECT_EQ(walPageStamp(7, 0, p1), s1);
  EXPECT_EQ(walPageStamp(7, s1, p2), s2);
  EXPECT_EQ(walPageStamp(7, s2, p3), s3);
  Bytes unstamped = p1;
  StoreLE32(unstamped, 12, 0);
  Bytes seed(12, 0);
  StoreLE64(seed, 0, 7);
  EXPECT_EQ(Crc32Update(Crc32(seed), unstamped) | 1, s1)
      << "CRC-32 of txn id, previous stamp and the page with the word as zero, low bit set";
}

TEST(WALFormat, StoredLengthFollowsTheUsedSizeWord) {
  struct Case {
    uint32_t page;
    uint32_t used;
    uint32_t want;
  } cases[] = {{5, 40, 40},  {5, 0, 16384},   {5, 16384, 16384}, {5, 99999, 16384},
               {0, 2, 4096}, {0, 5000, 5000}, {0, 0, 16384}};
  for (const Case& c : cases) {
    Bytes img = NewPageBuffer();
    StoreLE32(img, 16, c.used);
    EXPECT_EQ(c.want, walStoredLength(c.page, img)) << c.page << "/" << c.used;
  }
  EXPECT_EQ(10u, walStoredLength(5, Bytes(10, 0)));
}

TEST(WALFormat, EntryLargerThanALogPageContinuesOnTheNextPages) {
  LogFixture f;
  Bytes big = TestPage(5, 0x5A, 16384);  // a full page: 16384 bytes logged
  Bytes small = TestPage(6, 0x11, 100);
  WALWriter w(1, f.file, f.header);
  w.RecordPage(5, big);
  w.RecordPage(6, small);
  auto pages = w.writeWALPages();
  ASSERT_TRUE(pages.ok());
  ASSERT_EQ(4u, pages->size()) << "two pages for the big image, one each for the small and "
                                  "the header";
  const Bytes p1 = f.Page((*pages)[0]), p2 = f.Page((*pages)[1]), p3 = f.Page((*pages)[2]);
  EXPECT_EQ(3u, LoadLE32(p1, 28)) << "the count is of entries, not pages";
  EXPECT_EQ(16384u, LoadLE32(p1, 16));
  EXPECT_EQ(0u, LoadLE16(p2, 24)) << "a continuation page holds no entry of its own";
  EXPECT_EQ((*pages)[0], LoadLE32(p2, 8));
  EXPECT_EQ(26u + (12 + 16384 - (16384 - 39)), LoadLE32(p2, 16));
  EXPECT_EQ(1u, LoadLE16(p3, 24));
  EXPECT_EQ(6u, LoadLE32(p3, 26));
  // Reassembled, the payload is the whole image.
  Bytes payload(p1.begin() + 39 + 12, p1.end());
  payload.insert(payload.end(), p2.begin() + 26, p2.begin() + LoadLE32(p2, 16));
  EXPECT_EQ(big, payload);
}

TEST(WALFormat, RowChangeEntryChecksumCoversOpTypeAndRow) {
  LogFixture f;
  const Bytes row = {0, 0, 0, 0, 0, 0, 0, 4, 1, 2, 3};
  WALWriter w(1, f.file, f.header);
  w.RecordRowChange(5, WALOpUpdate, row);
  auto pages = w.writeWALPages();
  ASSERT_TRUE(pages.ok());
  const Bytes p = f.Page(pages->front());
  // The commit's header image is the first entry; the row change follows it
  // on the same page.
  EXPECT_EQ(0u, LoadLE32(p, 39));
  const size_t at = 39 + 12 + LoadLE32(p, 43);
  EXPECT_EQ(5u, LoadLE32(p, at));
  EXPECT_EQ(row.size(), LoadLE32(p, at + 4));
  Bytes covered = {WALOpUpdate};
  covered.insert(covered.end(), row.begin(), row.end());
  EXPECT_EQ(Crc32(covered), LoadLE32(p, at + 8));
  EXPECT_EQ(WALOpUpdate, p[at + 12]);
  EXPECT_EQ(row, Bytes(p.begin() + at + 13, p.begin() + at + 13 + row.size()));
  EXPECT_EQ(at + 13 + row.size(), LoadLE32(p, 16));
}

TEST(WALFormat, CommitLogsTheHeaderAndFreeListImagesAndLeavesTheLogPastThePages) {
  LogFixture f;
  Bytes a = TestPage(5, 1), b = TestPage(6, 2);
  f.header.FreePageStart = 9;  // 9 is free; 7 and 8 are given back now
  f.header.FreePageCount = 1;
  ASSERT_TRUE(f.file.WritePageDirect(9, NewPageBuffer()).ok());
  ASSERT_TRUE(f.file.WriteHeader(f.header).ok());
  f.header.NextTxnID = 4;
  WALWriter w(3, f.file, f.header);
  w.RecordPage(5, a);
  w.RecordPage(6, b);
  w.SetPagesToFree({7, 8});
  ASSERT_TRUE(w.Commit().ok());
  EXPECT_EQ(WALStateCommitted, w.state());
  EXPECT_EQ(a, f.Page(5));
  EXPECT_EQ(b, f.Page(6));
  // The freed pages are free-list images, 8 on top, linked down to 9.
  Bytes free8 = NewPageBuffer(), free7 = NewPageBuffer();
  StoreBE32(free8, 0, 7);
  StoreBE32(free7, 0, 9);
  EXPECT_EQ(free8, f.Page(8));
  EXPECT_EQ(free7, f.Page(7));
  EXPECT_EQ(8u, f.header.FreePageStart);
  EXPECT_EQ(3u, f.header.FreePageCount);
  EXPECT_EQ(10u, f.header.NextFreePage) << "the log's pages were never handed out";
  EXPECT_EQ(0u, f.header.FirstWALPage);
  const HeaderPage onDisk = *f.file.ReadHeader();
  EXPECT_EQ(marshalHeaderRecord(f.header), marshalHeaderRecord(onDisk));
  // The log (two images, two links, the header) lies at 10..14, marked.
  const Bytes first = f.Page(10);
  EXPECT_EQ(WALIndex, first[0]);
  EXPECT_EQ(WALStateCommitted, first[32]);
  EXPECT_EQ(5u, LoadLE32(first, 28));
  EXPECT_EQ(14u, LoadLE32(f.Page(14), 4));
  // A free-list link is logged as its 4 bytes alone.
  const Bytes link = f.Page(12);
  EXPECT_EQ(7u, LoadLE32(link, 26));
  EXPECT_EQ(4u, LoadLE32(link, 30));
  EXPECT_EQ(9u, LoadBE32(link, 38));
}

TEST(WALFormat, NextLogAvoidsThePagesOfTheLastOne) {
  // Until a flush makes a commit's final header durable, a crash can still
  // find its log named by the header before: the next log goes elsewhere.
  LogFixture f;
  Bytes a = TestPage(5, 1);
  for (uint64_t txn = 0; txn < 3; ++txn) {
    f.header.NextTxnID = txn + 1;
    WALWriter w(txn, f.file, f.header);
    w.RecordPage(5, a);
    auto pages = w.writeWALPages();
    ASSERT_TRUE(pages.ok());
    // Two pages each: the image and the header. They alternate.
    EXPECT_EQ(txn % 2 == 0 ? 10u : 12u, pages->front()) << "commit " << txn;
    ASSERT_TRUE(f.file.sync().ok());
    f.file.NoteLog({pages->front(), pages->back()});
  }
}
}  // namespace
}  // namespace harbor::core
