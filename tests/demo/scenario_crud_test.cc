// The demo driver's scenario 1, run as a user runs it: the binary in a
// directory of its own, setup and verify in separate processes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "demo/drill_output.h"

namespace {

using harbor::drill::testing::kSetup;
using harbor::drill::testing::kVerify;
using harbor::drill::testing::RunDrill;
using harbor::drill::testing::TempDir;

TEST(DrillScenario1, SetupThenVerifyInANewProcessPrintExactlyTheExpectedLines) {
  TempDir dir;
  int status = -1;
  EXPECT_EQ(kSetup, RunDrill(dir, "setup", &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(kVerify, RunDrill(dir, "verify extra-argument-ignored", &status));
  EXPECT_EQ(0, status);
  // Setup starts from an empty database every time.
  EXPECT_EQ(kSetup, RunDrill(dir, "setup"));
  EXPECT_EQ(kVerify, RunDrill(dir, "verify"));
}

TEST(DrillScenario1, VerifyWithoutASetupReportsTheMissingTable) {
  TempDir dir;
  EXPECT_EQ(
      "\n===== 测试 1 验证: 重新打开数据库 =====\n"
      "Table 'Users' not found!\n",
      RunDrill(dir, "verify"));
  // It created an empty database, which a second run opens again.
  EXPECT_EQ(
      "\n===== 测试 1 验证: 重新打开数据库 =====\n"
      "Table 'Users' not found!\n",
      RunDrill(dir, "verify"));
}

TEST(DrillScenario1, VerifyOfAForeignFileReportsTheOpenError) {
  TempDir dir;
  FILE* f = fopen((dir.path() / "harbor_drill.db").c_str(), "w");
  fputs("not a database, but somebody's notes", f);
  fclose(f);
  const std::string out = RunDrill(dir, "verify");
  EXPECT_EQ(0u, out.find("\n===== 测试 1 验证: 重新打开数据库 =====\nOpen DB error: ")) << out;
}

}  // namespace
