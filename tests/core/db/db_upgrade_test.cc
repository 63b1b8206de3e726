// Upgrading a file written before page checksums: it keeps working before
// and after, its damage is found afterwards, and a crash anywhere in the
// upgrade leaves either the old file or the upgraded one.
#include "core/db/db_upgrade.h"

#include <gtest/gtest.h>

#include "core/db/database.h"
#include "core/db/sample_tables.h"
#include "core/index/datapage/data_page.h"
#include "core/util/errors.h"
#include "support/db_fixture.h"
#include "support/says.h"
#include "support/seed.h"

namespace harbor::core {
namespace {

using testing::AllRows;
using testing::AllRowsMap;
using testing::SaysAlone;
using testing::SimDisk;
using testing::SimFate;
using testing::SimFault;
using testing::SimOp;

class UpgradeTest : public ::testing::Test {
 protected:
  // A file as a version before page checksums wrote it: both sample tables,
  // rows deleted from the front of Items so that pages went back to the
  // free list, a commit, a close.
  void SetUp() override {
    OpenOptions old = options();
    old.pageChecksums = false;
    auto db = OpenDatabase("db", old);
    ASSERT_TRUE(db.ok()) << db.error().message();
    testing::FillSampleTables(**db, 1500, 300);
    harbor::Table* items = (*db)->FindTable("Items");
    for (uint64_t id = 1; id <= 450; ++id) ASSERT_TRUE(items->DeleteRow("pk", EncodeKey(id)).ok());
    ASSERT_TRUE((*db)->Close().ok());
    rows_ = rowsNow();
    ASSERT_EQ(1050u, rows_["Items"].size());
    const HeaderPage h = header();
    ASSERT_FALSE(h.HasPageChecksums());
    ASSERT_NE(0u, h.FreePageCount) << "the fixture must have free pages to stamp";
  }

  OpenOptions options() const {
    OpenOptions o = testing::SimOptions(disk_);
    o.autoCommitDelay = std::chrono::nanoseconds(0);
    // The upgrade's pages reach the file in several commits.
    o.dirtyPageThreshold = 8;
    return o;
  }

  HeaderPage header() {
    OpenOptions ro = options();
    ro.readOnly = true;
    auto db = DB::Open("db", ro);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? (*db)->header() : HeaderPage{};
  }

  AllRowsMap rowsNow() {
    OpenOptions ro = options();
    ro.readOnly = true;
    auto db = OpenDatabase("db", ro);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? AllRows(**db) : AllRowsMap{};
  }

  IntegrityReport check() { return CheckFileIntegrity("db", options()); }

  // Opens the file for writing, inserts and deletes a row of Items and
  // inserts one into Events (the `n`-th time), checks it and closes it.
  void writeAndCheck(const std::string& where, uint64_t n) {
    SCOPED_TRACE(where);
    auto db = OpenDatabase("db", options());
    ASSERT_TRUE(db.ok()) << db.error().message();
    harbor::Table* items = (*db)->FindTable("Items");
    auto id = items->InsertRow(
        {{"ID", uint64_t{5000 + n}}, {"Name", ToBytes("late")}, {"Qty", int32_t{1}}});
    ASSERT_TRUE(id.ok()) << id.error().message();
    ASSERT_TRUE(items->DeleteRow("pk", EncodeKey(450 + n)).ok());
    auto ev = (*db)->FindTable("Events")->InsertRow(
        {{"Time", uint64_t{99990 + n}}, {"Code", n}, {"Note", ToBytes("late")}});
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    EXPECT_TRUE((*db)->CheckIntegrity().ok()) << (*db)->CheckIntegrity().ToString();
    ASSERT_TRUE((*db)->Close().ok());
    const size_t events = rows_["Events"].size();
    rows_ = rowsNow();
    EXPECT_EQ(1050u, rows_["Items"].size());
    EXPECT_EQ(events + 1, rows_["Events"].size());
    EXPECT_TRUE(rows_["Items"].count(5000 + n));
    EXPECT_TRUE(check().ok()) << check().ToString();
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  AllRowsMap rows_;
};

TEST_F(UpgradeTest, AFileWithoutChecksumsWorksBeforeAndAfterTheUpgrade) {
  EXPECT_TRUE(check().ok()) << check().ToString();
  writeAndCheck("before the upgrade", 1);
  const AllRowsMap before = rows_;

  Result<UpgradeResult> up = UpgradeToPageChecksums("db", options());
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_FALSE(up->alreadyHad);
  EXPECT_EQ(header().NextFreePage - 2, up->pagesStamped);
  EXPECT_TRUE(up->pagesLeft.empty());
  EXPECT_TRUE(up->check.ok()) << up->check.ToString();
  EXPECT_TRUE(header().HasPageChecksums());
  EXPECT_EQ(before, rowsNow());
  writeAndCheck("after the upgrade", 2);

  // Once is enough: the second run finds the flag and writes nothing.
  const Bytes file = disk_->Contents();
  up = UpgradeToPageChecksums("db", options());
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_TRUE(up->alreadyHad);
  EXPECT_TRUE(up->check.ok()) << up->check.ToString();
  EXPECT_EQ(file, disk_->Contents());
}

TEST_F(UpgradeTest, IsRefusedForAMissingFileAndWhileAWriterHasTheFile) {
  auto writer = OpenDatabase("db", options());
  ASSERT_TRUE(writer.ok());
  Result<UpgradeResult> up = UpgradeToPageChecksums("db", options());
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(ErrorCode::kLocked, up.error().code()) << up.error().message();
  ASSERT_TRUE((*writer)->Close().ok());
  EXPECT_FALSE(header().HasPageChecksums());

  std::shared_ptr<SimDisk> empty = SimDisk::Create();
  up = UpgradeToPageChecksums("db", testing::SimOptions(empty));
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(ErrorCode::kFileMissing, up.error().code()) << up.error().message();
  EXPECT_FALSE(empty->Exists());
}

// A byte changed where no structure looks (a row's quantity, which no index
// keys) passes the check of a file without checksums; once upgraded, a
// changed byte in any page, or in the header record, is found and the page
// named.
TEST_F(UpgradeTest, AfterTheUpgradeTheCheckFindsAChangedByteInEveryPage) {
  // A data page of Items that still holds rows.
  uint32_t dataPage = 0;
  {
    OpenOptions ro = options();
    ro.readOnly = true;
    auto db = DB::Open("db", ro);
    ASSERT_TRUE(db.ok());
    PageOwners owners;
    (void)(*db)->CheckIntegrity(&owners);
    for (const auto& [page, owner] : owners) {
      if (owner == "table Items index pk data page") dataPage = std::max(dataPage, page);
    }
  }
  ASSERT_NE(0u, dataPage);
  // The last byte of the first row's Qty: past the slot header, the row id,
  // the version byte, ID and Name.
  const size_t qtyByte = *PageOffset(dataPage) + dphdr::kSlots + 4 + 8 + 1 + 8 + 16 + 3;
  const Bytes sound = disk_->Contents();
  Bytes damaged = sound;
  damaged[qtyByte] ^= 0x01;
  disk_->SetContents(damaged);
  EXPECT_TRUE(check().ok()) << "without checksums no check can see it: " << check().ToString();
  disk_->SetContents(sound);

  ASSERT_TRUE(UpgradeToPageChecksums("db", options()).ok());
  const Bytes upgraded = disk_->Contents();
  const uint32_t pages = header().NextFreePage;
  struct Case {
    std::string what;
    size_t offset;  // in the file
    std::string says;  // found in the report, not followed by a digit
  };
  std::vector<Case> cases = {
      {"the header record", 200, "header"},
      {"a row's quantity", qtyByte, "page " + std::to_string(dataPage) + ": checksum"}};
  for (uint32_t p = 2; p < pages; ++p) {
    // Past byte 8 of every page: a free page's zeros, a used page's header
    // or contents.
    cases.push_back({"page " + std::to_string(p), *PageOffset(p) + 9 + (p * 1237) % (kPageSize - 9),
                     "page " + std::to_string(p)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    damaged = upgraded;
    damaged[c.offset] ^= 0x10;
    disk_->SetContents(damaged);
    const IntegrityReport report = check();
    EXPECT_TRUE(SaysAlone(report.ToString(), c.says)) << report.ToString();
  }
}

// The reboots a crash in the upgrade is followed by.
enum class Reboot { kProcess, kPowerLoss, kTornPowerLoss, kSomeWritesKept };

class UpgradeCrashTest : public UpgradeTest, public ::testing::WithParamInterface<Reboot> {};

// A crash at each write or flush of an upgrade: the file opens for writing,
// holds the same rows, passes the check, and is either upgraded or not; one
// that is not is upgraded by a second run.
TEST_P(UpgradeCrashTest, ACrashAnywhereLeavesTheOldFileOrTheUpgradedOne) {
  const Reboot mode = GetParam();
  const uint64_t seed = testing::SeedFromEnv(21);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const SimDisk::Snapshot before = disk_->Save();
  const uint64_t start = disk_->mutations();
  ASSERT_TRUE(UpgradeToPageChecksums("db", options()).ok());
  const uint64_t total = disk_->mutations() - start;
  size_t upgraded = 0, notYet = 0;
  for (uint64_t crashAt = 0; crashAt < total; ++crashAt) {
    SCOPED_TRACE("crash at mutation " + std::to_string(crashAt));
    disk_->Restore(before);
    auto seen = std::make_shared<uint64_t>(0);
    const bool torn = mode == Reboot::kTornPowerLoss;
    disk_->SetHook([=](SimOp op, uint64_t offset, size_t) {
      if (!testing::IsMutation(op) || (*seen)++ != crashAt) return SimFault{};
      // A page write tears inside the page; the header record is written
      // in one piece, as a disk sector is.
      return SimFault{SimFault::kCrash, torn && offset >= PageSize4K ? 3000u : 0u};
    });
    EXPECT_FALSE(UpgradeToPageChecksums("db", options()).ok());
    switch (mode) {
      case Reboot::kProcess:
        disk_->RestartProcess();
        break;
      case Reboot::kPowerLoss:
      case Reboot::kTornPowerLoss:
        disk_->PowerLoss();
        break;
      case Reboot::kSomeWritesKept:
        disk_->PowerLoss(SimDisk::RandomFates(seed + crashAt));
        break;
    }
    {
      auto db = OpenDatabase("db", options());
      ASSERT_TRUE(db.ok()) << db.error().message();
      EXPECT_EQ(rows_, AllRows(**db));
      EXPECT_TRUE((*db)->CheckIntegrity().ok()) << (*db)->CheckIntegrity().ToString();
      ASSERT_TRUE((*db)->Close().ok());
    }
    if (header().HasPageChecksums()) {
      ++upgraded;
      EXPECT_TRUE(check().ok()) << check().ToString();
      continue;
    }
    ++notYet;
    Result<UpgradeResult> again = UpgradeToPageChecksums("db", options());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(again->check.ok()) << again->check.ToString();
    EXPECT_TRUE(header().HasPageChecksums());
    EXPECT_EQ(rows_, rowsNow());
  }
  // Both outcomes happen: the flag is the upgrade's last durable step.
  EXPECT_GT(notYet, 0u);
  EXPECT_GT(upgraded, 0u);
}

INSTANTIATE_TEST_SUITE_P(Reboots, UpgradeCrashTest,
                         ::testing::Values(Reboot::kProcess, Reboot::kPowerLoss,
                                           Reboot::kTornPowerLoss, Reboot::kSomeWritesKept),
                         [](const ::testing::TestParamInfo<Reboot>& info) {
                           switch (info.param) {
                             case Reboot::kProcess:
                               return std::string("ProcessCrash");
                             case Reboot::kPowerLoss:
                               return std::string("PowerLoss");
                             case Reboot::kTornPowerLoss:
                               return std::string("TornPowerLoss");
                             case Reboot::kSomeWritesKept:
                               return std::string("PowerLossKeepingSomeWrites");
                           }
                           return std::string("?");
                         });

}  // namespace
}  // namespace harbor::core
