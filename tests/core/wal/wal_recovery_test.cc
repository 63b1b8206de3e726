#include "core/wal/wal_recovery.h"

#include <gtest/gtest.h>

#include "core/wal/wal.h"
#include "support/db_fixture.h"

namespace harbor::core {
namespace {

using testing::ExpectState;
using testing::PageState;
using testing::SimDisk;
using testing::SimOptions;
using testing::TestPage;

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

  // Writes a log of `images` (and row changes) the way a commit does, marked
  // or not, and leaves it there. Returns the log pages.
  std::vector<uint32_t> LeaveLog(const PageState& images, bool mark,
                                 const std::vector<RowEntry>& rows = {}) {
    File file(disk_->OpenFile());
    HeaderPage h = *file.ReadHeader();
    WALWriter w(h.NextTxnID++, file, h);
    for (const auto& [p, img] : images) w.RecordPage(p, img);
    for (const RowEntry& r : rows) w.RecordRowChange(r.PageID, r.OpType, r.StoreRow);
    auto log = w.writeWALPages();
    EXPECT_TRUE(log.ok());
    if (mark) {
      EXPECT_TRUE(w.markCommitted(log->front()).ok());
    }
    EXPECT_TRUE(file.sync().ok());
    return *log;
  }

  std::unique_ptr<DB> Open() {
    auto db = DB::Open("db", SimOptions(disk_));
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? std::move(db).value() : nullptr;
  }

  Bytes Disk(uint32_t p) {
    File file(disk_->OpenFile());
    Bytes b = NewPageBuffer();
    EXPECT_TRUE(file.readPageDisk(p, b).ok());
    return b;
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  std::vector<uint32_t> pages_;
  PageState committed_;
};

TEST_F(RecoveryTest, UnmarkedLogIsDiscardedAndItsPagesFreed) {
  const PageState next = {{pages_[0], TestPage(pages_[0], 9)}};
  const std::vector<uint32_t> log = LeaveLog(next, /*mark=*/false);
  auto db = Open();
  ASSERT_TRUE(db);
  ExpectState(*db, committed_, "after discarding");
  EXPECT_EQ(0u, db->header().FirstWALPage);
  EXPECT_EQ(log.back(), db->header().FreePageStart) << "log pages go on the free list";
}

TEST_F(RecoveryTest, MarkedLogIsReplayedOnceAndASecondOpenChangesNothing) {
  PageState next = committed_;
  next[pages_[0]] = TestPage(pages_[0], 9, 16384);  // spans two log pages
  next[pages_[2]] = TestPage(pages_[2], 8, 40);
  LeaveLog({{pages_[0], next[pages_[0]]}, {pages_[2], next[pages_[2]]}}, /*mark=*/true);
  {
    auto db = Open();
    ASSERT_TRUE(db);
    ExpectState(*db, next, "after replay");
    EXPECT_EQ(0u, db->header().FirstWALPage);
    ASSERT_TRUE(db->Close().ok());
  }
  const Bytes settled = disk_->Contents();
  ASSERT_TRUE(Open()->Close().ok());
  EXPECT_EQ(settled, disk_->Contents());
}

TEST_F(RecoveryTest, DamagedThirdEntryReplaysOnlyTheFirstTwo) {
  PageState next;
  for (uint32_t p : pages_) next[p] = TestPage(p, 0x70);
  const std::vector<uint32_t> log = LeaveLog(next, /*mark=*/true);
  ASSERT_EQ(3u, log.size());
  {
    File file(disk_->OpenFile());
    Bytes third = Disk(log[2]);
    third[26 + 12 + 30] ^= 0xFF;  // a byte of the image, under the CRC
    ASSERT_TRUE(file.WritePageDirect(log[2], third).ok());
  }
  auto db = Open();
  ASSERT_TRUE(db);
  PageState want = committed_;
  want[pages_[0]] = next[pages_[0]];
  want[pages_[1]] = next[pages_[1]];
  ExpectState(*db, want, "after partial replay");
}

TEST_F(RecoveryTest, LogRangePastTheEndOfTheFileIsCleared) {
  File file(disk_->OpenFile());
  HeaderPage h = *file.ReadHeader();
  h.NextFreePage += 10;
  h.FirstWALPage = h.LastWALPage = h.NextFreePage - 1;  // never written
  ASSERT_TRUE(file.WriteHeader(h).ok());
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(0u, db->header().FirstWALPage);
  ExpectState(*db, committed_, "after clearing");
}

TEST_F(RecoveryTest, ChainIntoALivePageStopsThereAndFreesOnlyLogPages) {
  PageState next = committed_;
  next[pages_[0]] = TestPage(pages_[0], 0x33);
  next[pages_[1]] = TestPage(pages_[1], 0x44);
  const std::vector<uint32_t> log =
      LeaveLog({{pages_[0], next[pages_[0]]}, {pages_[1], next[pages_[1]]}},
               /*mark=*/true);
  {
    // Point the first log page's next link at a live data page, and stretch
    // the range as a damaged header might.
    File file(disk_->OpenFile());
    Bytes first = Disk(log[0]);
    StoreLE32(first, wal::kFirstNext, pages_[2]);
    ASSERT_TRUE(file.WritePageDirect(log[0], first).ok());
  }
  auto db = Open();
  ASSERT_TRUE(db);
  PageState want = committed_;
  want[pages_[0]] = next[pages_[0]];
  ExpectState(*db, want, "after stopping at the live page");
  EXPECT_EQ(committed_[pages_[2]], Disk(pages_[2])) << "the live page was not freed";
}

TEST_F(RecoveryTest, PageImagesApplyBeforeRowChangesAndRowsStayOnce) {
  // A data page holding row 5, logged as an image and as an insert of row 5.
  Bytes dp = NewPageBuffer();
  PageHdr{.Type = DataIndex, .PageID = pages_[1], .UseSize = 40}.Write(dp);
  const Bytes row = {0, 0, 0, 0, 0, 0, 0, 5, 0xAA, 0xBB};
  applyRowToPage(dp, WALOpInsert, row);
  const Bytes row6 = {0, 0, 0, 0, 0, 0, 0, 6, 0xCC, 0xDD};
  LeaveLog({{pages_[1], dp}}, /*mark=*/true,
           {{pages_[1], WALOpInsert, row}, {pages_[1], WALOpInsert, row6}});
  auto db = Open();
  ASSERT_TRUE(db);
  Bytes want = dp;
  applyRowToPage(want, WALOpInsert, row6);
  Bytes got = NewPageBuffer();
  ASSERT_TRUE(db->handle().ReadPage(pages_[1], got).ok());
  EXPECT_EQ(want, got);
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
  const std::vector<uint32_t> log = LeaveLog({{pages_[1], dp}}, /*mark=*/true, rows);
  // The 52-byte image entry and 144 rows of 113 bytes on the first log page,
  // the other 6 rows on the second.
  EXPECT_EQ(2u, log.size());
  auto db = Open();
  ASSERT_TRUE(db);
  Bytes got = NewPageBuffer();
  ASSERT_TRUE(db->handle().ReadPage(pages_[1], got).ok());
  EXPECT_EQ(150u, LoadLE32(got, 20));
  EXPECT_EQ(want, got);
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
