// The demo driver's scenarios 2 and 3, and the whole run, as a user runs
// them: every phase in a new process, compared byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "demo/drill_output.h"

namespace harbor::drill::testing {
namespace {

TEST(DrillScenario2, TxnSetupThenTxnVerifyInANewProcessPrintExactlyTheExpectedLines) {
  TempDir dir;
  int status = -1;
  EXPECT_EQ(kTxnSetup, RunDrill(dir, "txn_setup", &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(kTxnVerify, RunDrill(dir, "txn_verify", &status));
  EXPECT_EQ(0, status);
  // Setup starts from an empty database every time; verify changes nothing.
  EXPECT_EQ(kTxnSetup, RunDrill(dir, "txn_setup"));
  EXPECT_EQ(kTxnVerify, RunDrill(dir, "txn_verify"));
  EXPECT_EQ(kTxnVerify, RunDrill(dir, "txn_verify"));
}

TEST(DrillScenario2, TxnVerifyWithoutItsSetupReportsTheMissingTable) {
  TempDir dir;
  RunDrill(dir, "setup");  // scenario 1's file has no TxnUsers
  EXPECT_EQ(
      "\n===== 测试 2 验证: 重新打开数据库 =====\n"
      "Table 'TxnUsers' not found!\n",
      RunDrill(dir, "txn_verify"));
}

TEST(DrillScenario3, RollbackTestPrintsExactlyTheExpectedLinesEveryTime) {
  TempDir dir;
  int status = -1;
  EXPECT_EQ(kRollbackTest, RunDrill(dir, "rollback_test", &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(kRollbackTest, RunDrill(dir, "rollback_test"));
}

TEST(DrillAll, NoArgumentPrintsEveryPhaseInAFreshDirectoryAndAgainInTheSameOne) {
  const std::string all =
      std::string(kSetup) + kVerify + "\n" + kTxnSetup + kTxnVerify + "\n" + kRollbackTest;
  TempDir dir;
  int status = -1;
  EXPECT_EQ(all, RunDrill(dir, "", &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(all, RunDrill(dir, ""));
  EXPECT_EQ(all, RunDrill(dir, "all"));
}

}  // namespace
}  // namespace harbor::drill::testing
