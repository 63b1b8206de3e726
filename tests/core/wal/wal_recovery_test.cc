#include "core/wal/wal_recovery.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/wal/wal.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using testing::ExpectState;
using testing::PageState;
using testing::SimDisk;
using testing::SimOptions;
using testing::TestPage;
using testing::WithoutChecksum;

// A database with three committed pages, and a way to leave a log behind
// as a crashed commit would.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok());
    for (uint8_t i = 0; i < 3; ++i) {
      const uint32_t p = (*db)->handle().NewPage();
      pages_.push_back(p);
      committed_[p] = TestPage(p, static_cast<uint8_t>(1 + i));
      ASSERT_TRUE((*db)->handle().SavePage(p, committed_[p]).ok());
    }
    ASSERT_TRUE((*db)->Close().ok());
  }

  // Writes a log of `images` (and row changes) the way a commit does and
  // leaves it there, flushed, with the header naming it. Returns the log
  // pages. kStamped is this writer's log. The earlier writer's logs differ
  // only in that no page has a stamp and the first page's state is 1 until
  // the mark, written after the log's flush, makes it 3.
  enum Format { kStamped, kOldUnmarked, kOldMarked };
  std::vector<uint32_t> LeaveLog(const PageState& images, Format format,
                                 const std::vector<RowEntry>& rows = {}) {
    File file(disk_->OpenFile());
    HeaderPage h = *file.ReadHeader();
    WALWriter w(h.NextTxnID++, file, h);
    PageState copies = images;  // the writer may stamp what it records
    for (auto& [p, img] : copies) w.RecordPage(p, img);
    for (const RowEntry& r : rows) w.RecordRowChange(r.PageID, r.OpType, r.StoreRow);
    auto log = w.writeWALPages();
    EXPECT_TRUE(log.ok());
    EXPECT_TRUE(file.sync().ok());
    if (format != kStamped) {
      for (uint32_t p : *log) {
        Patch(p, [&](MutableByteView page) {
          StoreLE32(page, hdr::kNextPage, 0);
          if (p == log->front()) page[wal::kState] = format == kOldMarked ? 3 : 1;
        });
      }
    }
    return *log;
  }

  std::unique_ptr<DB> Open() {
    auto db = DB::Open("db", SimOptions(disk_));
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // Changes page `p` on the disk in place (a page other than a log page
  // gets its checksum again, as a writer would stamp it).
  void Patch(uint32_t p, const std::function<void(MutableByteView)>& change) {
    Bytes image = Disk(p);
    change(image);
    File file(disk_->OpenFile());
    file.SetPageChecksums(file.ReadHeader()->HasPageChecksums());
    ASSERT_TRUE(file.WritePageDirect(p, image).ok());
  }

  // Page `p` as the disk holds it, without its checksum.
  Bytes Disk(uint32_t p) {
    File file(disk_->OpenFile());
    Bytes b = NewPageBuffer();
    EXPECT_TRUE(file.readPageRaw(p, b).ok());
    return WithoutChecksum(b);
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  std::vector<uint32_t> pages_;
  PageState committed_;
};

TEST_F(RecoveryTest, UnmarkedLogIsDiscardedAndCutOffTheFile) {
  const HeaderPage before = *File(disk_->OpenFile()).ReadHeader();
  const PageState next = {{pages_[0], TestPage(pages_[0], 9)}};
  const std::vector<uint32_t> log = LeaveLog(next, kOldUnmarked);
  ASSERT_GE(log.front(), before.NextFreePage) << "the log lies past the committed pages";
  auto db = Open();
  ASSERT_TRUE(db);
  ExpectState(*db, committed_, "after discarding");
  const HeaderPage h = db->header();
  EXPECT_EQ(0u, h.FirstWALPage);
  EXPECT_EQ(before.FreePageStart, h.FreePageStart) << "log pages never join the free list";
  EXPECT_EQ(before.NextFreePage, h.NextFreePage);
  EXPECT_EQ(*PageOffset(h.NextFreePage), disk_->Contents().size());
}

TEST_F(RecoveryTest, MarkedLogIsReplayedOnceAndASecondOpenChangesNothing) {
  // A stamped log, and one the earlier writer left (a file written before
  // stamps must still recover).
  PageState next = committed_;
  next[pages_[0]] = TestPage(pages_[0], 9, 16384);  // spans two log pages
  next[pages_[2]] = TestPage(pages_[2], 8, 40);
  const SimDisk::Snapshot clean = disk_->Save();
  for (Format format : {kStamped, kOldMarked}) {
    SCOPED_TRACE(format == kStamped ? "stamped" : "earlier format");
    disk_->Restore(clean);
    LeaveLog({{pages_[0], next[pages_[0]]}, {pages_[2], next[pages_[2]]}}, format);
    {
      auto db = Open();
      ASSERT_TRUE(db);
      EXPECT_TRUE(db->logAtOpen().replayed);
      ExpectState(*db, next, "after replay");
      EXPECT_EQ(0u, db->header().FirstWALPage);
      ASSERT_TRUE(db->Close().ok());
    }
    const Bytes settled = disk_->Contents();
    ASSERT_TRUE(Open()->Close().ok());
    EXPECT_EQ(settled, disk_->Contents());
  }
}

TEST_F(RecoveryTest, DamagedLogReplaysWhatReadsBackOnlyInTheEarlierFormat) {
  // A stamped log was marked before it was durable: damage anywhere means
  // it may never have been whole, and it is discarded. A log of the earlier
  // format was marked once durable: the entries before the damage count.
  PageState next;
  for (uint32_t p : pages_) next[p] = TestPage(p, 0x70);
  struct Case {
    const char* what;
    size_t logPage;  // which log page is changed
    std::function<void(MutableByteView)> change;
    size_t oldReplayed;  // of the three images, in the earlier format
  } cases[] = {
      {"a byte of the third image, under its CRC", 2,
       [](MutableByteView page) { page[26 + 12 + 30] ^= 0xFF; }, 2},
      {"the first page's next link points at a live page", 0,
       [&](MutableByteView page) { StoreLE32(page, wal::kFirstNext, pages_[2]); }, 1},
      {"the second page's back link names another page", 1,
       [](MutableByteView page) { StoreLE32(page, hdr::kPrePage, LoadLE32(page, 4) + 5); }, 1},
  };
  const SimDisk::Snapshot clean = disk_->Save();
  for (const Case& c : cases) {
    for (Format format : {kStamped, kOldMarked}) {
      const std::string where =
          std::string(c.what) + (format == kStamped ? ", stamped" : ", earlier format");
      disk_->Restore(clean);
      const std::vector<uint32_t> log = LeaveLog(next, format);
      ASSERT_EQ(4u, log.size()) << "three images and the header";
      Patch(log[c.logPage], c.change);
      auto db = Open();
      ASSERT_TRUE(db);
      PageState want = committed_;
      const size_t replayed = format == kStamped ? 0 : c.oldReplayed;
      for (size_t i = 0; i < replayed; ++i) want[pages_[i]] = next[pages_[i]];
      ExpectState(*db, want, where);
      EXPECT_EQ(0u, db->header().FirstWALPage) << where;
      EXPECT_EQ(committed_[pages_[2]], Disk(pages_[2])) << where << ": page 3 left alone";
    }
  }
}

TEST_F(RecoveryTest, LogRangePastTheEndOfTheFileIsCleared) {
  File file(disk_->OpenFile());
  HeaderPage h = *file.ReadHeader();
  h.FirstWALPage = h.LastWALPage = h.NextFreePage + 9;  // never written
  ASSERT_TRUE(file.WriteHeader(h).ok());
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(0u, db->header().FirstWALPage);
  ExpectState(*db, committed_, "after clearing");
}

TEST_F(RecoveryTest, MarkedFirstPageOfAnEarlierCommitIsNotReplayed) {
  // The header names a log whose first page never reached the disk; the
  // page at that number is a marked first page of an older commit.
  PageState old = committed_;
  old[pages_[0]] = TestPage(pages_[0], 0x77);
  const std::vector<uint32_t> log = LeaveLog({{pages_[0], old[pages_[0]]}}, kStamped);
  {
    File file(disk_->OpenFile());
    HeaderPage h = *file.ReadHeader();
    h.NextTxnID += 1;  // a later commit names the same pages
    ASSERT_TRUE(file.WriteHeader(h).ok());
  }
  auto db = Open();
  ASSERT_TRUE(db);
  ExpectState(*db, committed_, "after passing over the stale log");
  EXPECT_EQ(0u, db->header().FirstWALPage);
}

TEST_F(RecoveryTest, PageImagesApplyBeforeRowChangesAndRowsStayOnce) {
  // A data page holding row 5, logged as an image and as an insert of row 5.
  Bytes dp = NewPageBuffer();
  PageHdr{.Type = DataIndex, .PageID = pages_[1], .UseSize = 40}.Write(dp);
  const Bytes row = {0, 0, 0, 0, 0, 0, 0, 5, 0xAA, 0xBB};
  applyRowToPage(dp, WALOpInsert, row);
  const Bytes row6 = {0, 0, 0, 0, 0, 0, 0, 6, 0xCC, 0xDD};
  LeaveLog({{pages_[1], dp}}, kStamped,
           {{pages_[1], WALOpInsert, row}, {pages_[1], WALOpInsert, row6}});
  auto db = Open();
  ASSERT_TRUE(db);
  Bytes want = dp;
  applyRowToPage(want, WALOpInsert, row6);
  Bytes got = NewPageBuffer();
  ASSERT_TRUE(db->handle().ReadPage(pages_[1], got).ok());
  EXPECT_EQ(want, WithoutChecksum(got));
  EXPECT_EQ(2u, LoadLE32(got, 20)) << "row 5 once, row 6 once";
}

TEST_F(RecoveryTest, RowChangesSharingLogPagesAreAllReplayed) {
  // An empty data page, then 150 inserts of 100-byte rows: the row changes
  // fill the log pages behind the image instead of taking one page each.
  Bytes dp = NewPageBuffer();
  PageHdr{.Type = DataIndex, .PageID = pages_[1], .UseSize = 40}.Write(dp);
  std::vector<RowEntry> rows;
  Bytes want = dp;
  for (uint64_t id = 1; id <= 150; ++id) {
    Bytes row(100, static_cast<uint8_t>(id));
    StoreBE64(row, 0, id);
    rows.push_back({pages_[1], WALOpInsert, row});
    applyRowToPage(want, WALOpInsert, row);
  }
  const std::vector<uint32_t> log = LeaveLog({{pages_[1], dp}}, kStamped, rows);
  // The 52-byte image entry on the first log page, the commit's header image
  // on the second with as many 113-byte rows as fit behind it, the rest on
  // the third: not a page per row.
  EXPECT_EQ(3u, log.size());
  auto db = Open();
  ASSERT_TRUE(db);
  Bytes got = NewPageBuffer();
  ASSERT_TRUE(db->handle().ReadPage(pages_[1], got).ok());
  EXPECT_EQ(150u, LoadLE32(got, 20));
  EXPECT_EQ(want, WithoutChecksum(got));
}

TEST_F(RecoveryTest, LogPageLeftByAnEarlierCommitOrTornIsNeverReplayed) {
  // Logs reuse the same pages from commit to commit, and the mark shares
  // the log's flush. A crash that keeps the new log's first page and the
  // header naming it, but not all of its third page, leaves there the
  // earlier log's page at that number (type 7, the same back link, entries
  // whose CRCs hold) or a torn mix whose old tail holds whole entries. Such
  // a log is discarded: the last commit stands.
  Bytes dp = NewPageBuffer();
  PageHdr{.Type = DataIndex, .PageID = pages_[1], .UseSize = 40}.Write(dp);
  const auto inserts = [&](uint8_t fill, Bytes* page) {
    std::vector<RowEntry> rows;
    for (uint64_t id = 1; id <= 150; ++id) {
      Bytes row(100, fill);
      StoreBE64(row, 0, id);
      rows.push_back({pages_[1], WALOpInsert, row});
      applyRowToPage(*page, WALOpInsert, row);
    }
    return rows;
  };
  Bytes earlierPage = dp, newPage = dp;
  const std::vector<RowEntry> earlierRows = inserts(0xA0, &earlierPage);
  const std::vector<RowEntry> newRows = inserts(0xB0, &newPage);
  constexpr size_t kRow = 13 + 100;  // a row change entry
  struct Case {
    const char* what;
    size_t landed;  // leading bytes of the new third log page that reached the disk
    // The earlier log had the same commit number: a commit whose header
    // never reached the disk, so the next one took its number again.
    bool sameNumber;
    bool replayed;
  } cases[] = {
      {"the whole page landed", kPageSize, false, true},
      {"none of it: the earlier log's page is there", 0, false, false},
      {"torn behind its stamp word", 16, false, false},
      {"torn at an entry boundary: whole earlier entries behind", 26 + 10 * kRow, false, false},
      {"the whole page landed, same commit number", kPageSize, true, true},
      {"none of it, same commit number", 0, true, false},
  };
  const SimDisk::Snapshot clean = disk_->Save();
  for (const Case& c : cases) {
    disk_->Restore(clean);
    const std::vector<uint32_t> earlier = LeaveLog({{pages_[1], dp}}, kStamped, earlierRows);
    ASSERT_EQ(3u, earlier.size()) << "the rows fill the second and third log pages";
    const Bytes stale = Disk(earlier[2]);
    if (c.sameNumber) {
      File file(disk_->OpenFile());
      HeaderPage h = *file.ReadHeader();
      h.FirstWALPage = h.LastWALPage = 0;
      h.NextTxnID -= 1;
      ASSERT_TRUE(file.WriteHeader(h).ok());
    }
    const std::vector<uint32_t> log = LeaveLog({{pages_[1], dp}}, kStamped, newRows);
    ASSERT_EQ(earlier, log) << "the same pages again";
    Patch(log[2], [&](MutableByteView page) {
      std::copy(stale.begin() + static_cast<ptrdiff_t>(c.landed), stale.end(),
                page.begin() + static_cast<ptrdiff_t>(c.landed));
    });
    auto db = Open();
    ASSERT_TRUE(db);
    EXPECT_EQ(c.replayed, db->logAtOpen().replayed) << c.what;
    PageState want = committed_;
    if (c.replayed) want[pages_[1]] = newPage;
    ExpectState(*db, want, c.what);
    EXPECT_EQ(0u, db->header().FirstWALPage) << c.what;
  }
}

TEST(ApplyRowToPage, ReplayedChangesAreIdempotentAndStayInsideThePage) {
  Bytes page = NewPageBuffer();
  PageHdr{.Type = DataIndex, .PageID = 4, .UseSize = 40}.Write(page);
  const Bytes r1 = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  const Bytes r2 = {0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2};
  applyRowToPage(page, WALOpInsert, r1);
  applyRowToPage(page, WALOpInsert, r2);
  const Bytes two = page;

  applyRowToPage(page, WALOpInsert, r1);
  EXPECT_EQ(two, page) << "an insert of a row id already on the page is passed over";
  applyRowToPage(page, WALOpDelete, EncodeBE64(9));
  EXPECT_EQ(two, page) << "a delete of an absent row changes nothing";

  const Bytes r2new = {0, 0, 0, 0, 0, 0, 0, 2, 7, 7};
  applyRowToPage(page, WALOpUpdate, r2new);
  const Bytes once = page;
  applyRowToPage(page, WALOpUpdate, r2new);
  EXPECT_EQ(once, page) << "an update replayed twice leaves the same bytes";
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0, 0, 2, 7, 7, 0, 0}),
            Bytes(page.begin() + 40 + 16 + 4, page.begin() + 40 + 16 + 4 + 12));

  applyRowToPage(page, WALOpDelete, EncodeBE64(1));
  EXPECT_TRUE(LoadLE32(page, 40) & 0x80000000u);
  applyRowToPage(page, WALOpInsert, r1);
  EXPECT_EQ(2u, LoadLE32(page, 20)) << "a deleted row's id is not inserted again";

  // A row that does not fit is passed over; nothing is written past the page.
  Bytes nearlyFull = NewPageBuffer();
  PageHdr{.Type = DataIndex, .PageID = 4, .UseSize = 16380}.Write(nearlyFull);
  const Bytes before = nearlyFull;
  applyRowToPage(nearlyFull, WALOpInsert, r1);
  EXPECT_EQ(before, nearlyFull);
  Bytes wild = NewPageBuffer();
  PageHdr{.Type = DataIndex, .PageID = 4, .UseSize = 99999}.Write(wild);
  StoreLE32(wild, 20, 1000000);
  applyRowToPage(wild, WALOpDelete, EncodeBE64(1));  // must not run off the page
  applyRowToPage(wild, WALOpInsert, r1);
  EXPECT_EQ(1000000u, LoadLE32(wild, 20));
}

}  // namespace
}  // namespace harbor::core
