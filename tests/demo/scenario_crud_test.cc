// The demo driver's scenario 1, run as a user runs it: the binary in a
// directory of its own, setup and verify in separate processes.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace {

using harbor::core::testing::TempDir;

// Runs harbor_drill with `args` in `dir` and returns what it printed.
std::string RunDrill(const TempDir& dir, const std::string& args, int* status = nullptr) {
  const std::string cmd =
      "cd '" + dir.path().string() + "' && '" + HARBOR_DRILL_PATH + "' " + args + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  const int rc = pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

const char* const kSetup =
    "===== 测试 1: 普通 CRUD + WAL Commit =====\n"
    "\n--- 插入 10 行 ---\n"
    "插入完成, TotalRows=10\n"
    "\n--- 更新 ID=3, ID=5 ---\n"
    "Update(3) OK\n"
    "Update(5) OK\n"
    "\n--- 删除 ID=7, ID=9 ---\n"
    "Delete(7) OK\n"
    "Delete(9) OK\n"
    "\n操作后 TotalRows=8\n"
    "\n--- 显式 Commit (WAL) ---\n"
    "Commit OK\n"
    "\n--- 验证查询 ---\n"
    "  ✅ ID=3: 找到 -> ID=3 Name=User_3_Updated Age=99 \n"
    "  ✅ ID=5: 找到 -> ID=5 Name=User_5_Updated Age=88 \n"
    "  ✅ ID=7: 正确不存在\n"
    "  ✅ ID=9: 正确不存在\n"
    "\n数据库已关闭 (不模拟崩溃, 正常关闭)\n";

const char* const kVerify =
    "\n===== 测试 1 验证: 重新打开数据库 =====\n"
    "TotalRows=8 (期望: 8)\n"
    "\n--- 验证查询 ---\n"
    "  ✅ ID=1: 找到 -> ID=1 Name=User_1 Age=21 \n"
    "  ✅ ID=3: 找到 -> ID=3 Name=User_3_Updated Age=99 \n"
    "  ✅ ID=5: 找到 -> ID=5 Name=User_5_Updated Age=88 \n"
    "  ✅ ID=7: 正确不存在\n"
    "  ✅ ID=9: 正确不存在\n"
    "  ✅ ID=10: 找到 -> ID=10 Name=User_10 Age=30 \n"
    "\n✅ 测试 1 通过: 普通 CRUD + WAL Commit 数据持久化成功\n";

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
