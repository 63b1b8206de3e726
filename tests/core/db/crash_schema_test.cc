// Crash safety of schema changes: each change and the commit after it run
// on the simulated disk, which crashes at every write and flush in turn.
// After each crash the reopened file must hold the state from before the
// change or from after it, and pass the integrity check: no page a dropped
// structure gave back is leaked or used twice.
#include <gtest/gtest.h>

#include <functional>

#include "core/db/database.h"
#include "support/db_fixture.h"
#include "tests/core/db/schema_testing.h"

namespace harbor::core {
namespace {

using testing::DescribeDb;
using testing::SimDisk;
using testing::SimOptions;

using Change = std::function<Error(harbor::DB&)>;

// Fills two tables of the same shape; the changes touch only Items, and Other stands beside it as
// a neighbour that must come through unharmed. It returns void because the ASSERT macros leave the
// function they stand in.
void Build(harbor::DB& db) {
  for (const char* name : {"Items", "Other"}) {
    auto t = db.CreateTable(
        name, {{FieldType_8byte, "ID"}, {FieldType_32byte, "Name"}, {FieldType_4byte, "Qty"}});
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
    // The numbers are positions in the field list above: 0 is ID, 1 is Name, 2 is Qty.
    ASSERT_TRUE((*t)->CreateIndex("by_qty", kIndexSecondary, {2}).ok());
    ASSERT_TRUE((*t)->CreateIndex("by_name", kIndexCompose, {1}).ok());
    for (uint64_t id = 1; id <= 150; ++id) {
      // Qty runs through 0 to 4, so by_qty holds 30 rows under each value, while the ID and Name
      // values are all different.
      ASSERT_TRUE((*t)->InsertRow({{"ID", id},
                                   {"Name", ToBytes("n" + std::to_string(id))},
                                   {"Qty", int32_t(id % 5)}})
                      .ok());
    }
  }
}

// Looks the table up on each call because every round works on a newly opened database. A missing
// table becomes an error, which the counting run reports as a failed change.
Error Items(harbor::DB& db, const std::function<Error(harbor::Table&)>& change) {
  harbor::Table* t = db.FindTable("Items");
  return t == nullptr ? Error(ErrorCode::kTableNotFound, "Items") : change(*t);
}

// The change, then a commit; the first error ends it.
Error ApplyAndCommit(harbor::DB& db, const Change& change) {
  // Set here and not by the callers, so the counting run and the crash runs work under the same
  // setting and number their writes alike.
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  if (Error err = change(db); !err.ok()) return err;
  return db.Commit();
}

// The parameter pairs the name shown for the test with the change to make. Each test gets its own
// fixture object, so no two changes share a disk.
class CrashSchemaTest : public ::testing::TestWithParam<std::pair<const char*, Change>> {
 protected:
  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
};

// One undisturbed run yields the two permitted descriptions and the number of crash points; then
// each point replays the same change from the same starting image.
TEST_P(CrashSchemaTest, EveryCrashPointLeavesTheStateBeforeOrAfterTheChange) {
  const Change& change = GetParam().second;
  std::string before, after;
  {
    auto db = OpenDatabase("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok());
    Build(**db);
    ASSERT_TRUE((*db)->Close().ok());
  }
  // Taken after Close, so every round starts from a settled file with no commit of the setup still
  // open.
  const SimDisk::Snapshot setup = disk_->Save();
  uint64_t total = 0;
  {
    auto db = OpenDatabase("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok());
    before = DescribeDb(**db);
    // Counted from after the open, because the crash below is also armed only after the open.
    const uint64_t start = disk_->mutations();
    const Error err = ApplyAndCommit(**db, change);
    ASSERT_TRUE(err.ok()) << err.message();
    // Read before the checks and before the handle goes away, so total covers just the change and
    // its commit.
    total = disk_->mutations() - start;
    after = DescribeDb(**db);
    // Were both descriptions equal, the comparison in the loop could not tell a lost change from a
    // finished one.
    ASSERT_NE(before, after);
    const IntegrityReport report = (*db)->CheckIntegrity();
    ASSERT_TRUE(report.ok()) << report.ToString();
  }
  // A total of 0 would skip the loop and let the test pass without one crash.
  ASSERT_GT(total, 3u);
  for (uint64_t crashAt = 0; crashAt < total; ++crashAt) {
    // This repeats every three points and the second argument of CrashAtMutation every two, so six
    // points in a row cover all pairings: points 0 and 3 are process crashes with 5000 and 0,
    // points 2 and 1 are power losses with 5000 and 0.
    const bool processCrash = crashAt % 3 == 0;
    const std::string where = "crash at write " + std::to_string(crashAt) + " of " +
                              std::to_string(total) +
                              (processCrash ? ", process crash" : ", power loss");
    disk_->Restore(setup);
    {
      auto db = OpenDatabase("db", SimOptions(disk_));
      ASSERT_TRUE(db.ok());
      // The result of the change is dropped below, since an error is expected once the disk is
      // gone. The block then ends the handle before the disk comes back.
      disk_->CrashAtMutation(crashAt, crashAt % 2 == 0 ? 5000 : 0);
      (void)ApplyAndCommit(**db, change);
    }
    // Without this, a round that never reached its crash point would only test an ordinary commit.
    ASSERT_TRUE(disk_->crashed()) << where;
    if (processCrash) {
      disk_->RestartProcess();
    } else {
      // The crash point picks the fates, so they differ from round to round and can be had again
      // for a failing one.
      disk_->PowerLoss(SimDisk::RandomFates(crashAt));
    }
    auto db = OpenDatabase("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok()) << where << ": " << db.error().message();
    const std::string state = DescribeDb(**db);
    ASSERT_TRUE(state == before || state == after) << where << ":\n" << state;
    // A matching description speaks for the contents only; the page bookkeeping has to be checked
    // separately.
    const IntegrityReport report = (*db)->CheckIntegrity();
    ASSERT_TRUE(report.ok()) << where << ":\n" << report.ToString();
    ASSERT_TRUE((*db)->Close().ok()) << where;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CrashSchemaTest,
    ::testing::Values(std::pair<const char*, Change>{"DropTable",
                                                     [](harbor::DB& db) {
                                                       return db.DropTable("Items");
                                                     }},
                      std::pair<const char*, Change>{"DropIndex",
                                                     [](harbor::DB& db) {
                                                       return Items(db, [](harbor::Table& t) {
                                                         return t.DropIndex("by_name");
                                                       });
                                                     }},
                      std::pair<const char*, Change>{
                          "AddField",
                          [](harbor::DB& db) {
                            // The new field and a value in it go into one commit, so a file with
                            // Price added but row 3 not yet updated matches neither state.
                            return Items(db, [](harbor::Table& t) {
                              if (Error err = t.AddField({FieldType_8byte, "Price"}); !err.ok())
                                return err;
                              return t.UpdateRow("pk", EncodeKey(3),
                                                 {{"ID", uint64_t{3}}, {"Price", uint64_t{30}}});
                            });
                          }},
                      std::pair<const char*, Change>{"DropField",
                                                     [](harbor::DB& db) {
                                                       return Items(db, [](harbor::Table& t) {
                                                         // The index on Qty goes before the field itself. A
                                                         // crash between the two steps must not show the
                                                         // index gone and the field still there.
                                                         if (Error err = t.DropIndex("by_qty");
                                                             !err.ok())
                                                           return err;
                                                         return t.DropField("Qty");
                                                       });
                                                     }}),
    [](const ::testing::TestParamInfo<CrashSchemaTest::ParamType>& info) {
      // The names become part of the test names, so they must be unique and made of letters,
      // digits or underscores.
      return std::string(info.param.first);
    });

}  // namespace
}  // namespace harbor::core
