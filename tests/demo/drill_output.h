// Runs the demo driver as a user runs it (the binary in a directory of its
// own, each phase in a new process) and the lines each phase must print.
#pragma once

#include <array>
#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace harbor::drill::testing {

using harbor::core::testing::TempDir;

// Runs harbor_drill with `args` in `dir` and returns what it printed.
inline std::string RunDrill(const TempDir& dir, const std::string& args, int* status = nullptr) {
  // The single quotes keep spaces in either path intact, while args stays bare so the shell splits
  // it: "verify extra-argument-ignored" arrives as two arguments and "" as none. The && stops the
  // driver from running outside dir if cd fails, and 2>&1 puts its error output into the compared
  // text.
  const std::string cmd =
      "cd '" + dir.path().string() + "' && '" + HARBOR_DRILL_PATH + "' " + args + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // Reading to end of file first keeps the child from blocking on a full pipe. The result is a
  // wait status rather than a bare exit code, but 0 still means a normal exit with 0.
  const int rc = pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

// Updates leave the count alone, so 10 inserts less 2 deletes give 8. The space ending each
// found-row line is compared too.
inline const char* const kSetup =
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

// IDs 1 and 10 were neither updated nor deleted, so they keep their inserted ages, 20 plus the ID.
inline const char* const kVerify =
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

// The count of 9 is printed before the commit, so it already includes the transaction's own
// changes.
inline const char* const kTxnSetup =
    "===== 测试 2: 事务 CRUD + WAL =====\n"
    "\n--- 非事务插入 5 行 ---\n"
    "基础数据 TotalRows=5\n"
    "\n--- 开启事务 ---\n"
    "--- 事务内插入 5 行 (ID=6~10) ---\n"
    "--- 事务内更新 ID=2 ---\n"
    "--- 事务内删除 ID=4 ---\n"
    "\n事务内操作后 TotalRows=9 (期望: 9, 5+5-1)\n"
    "\n--- 事务 Commit ---\n"
    "事务 Commit OK\n"
    "数据库已关闭\n";

// Covers an untouched base row (1), an updated one (2), a deleted one (4) and two inserted in the
// transaction (6 and 10).
inline const char* const kTxnVerify =
    "\n===== 测试 2 验证: 重新打开数据库 =====\n"
    "TotalRows=9 (期望: 9)\n"
    "  ✅ ID=1: 找到 -> ID=1 Name=Base_1 Age=21 \n"
    "  ✅ ID=2: 找到 -> ID=2 Name=Base_2_TxnUpdated Age=77 \n"
    "  ✅ ID=4: 正确不存在\n"
    "  ✅ ID=6: 找到 -> ID=6 Name=Txn_6 Age=36 \n"
    "  ✅ ID=10: 找到 -> ID=10 Name=Txn_10 Age=40 \n"
    "\n✅ 测试 2 通过: 事务 CRUD + WAL 数据持久化成功\n";

// The count goes from 5 to 10 and back to 5, and is checked again after a reopen within the same
// phase.
inline const char* const kRollbackTest =
    "\n===== 测试 3: 事务 Rollback =====\n"
    "--- 插入 5 行基础数据 ---\n"
    "基础数据 TotalRows=5\n"
    "\n--- 开启事务, 插入 5 行 (ID=6~10) ---\n"
    "事务内 TotalRows=10 (期望: 10)\n"
    "\n--- 事务 Rollback ---\n"
    "Rollback OK\n"
    "回滚后 TotalRows=5 (期望: 5)\n"
    "  ✅ ID=1: 找到 -> ID=1 Name=Base_1 \n"
    "  ✅ ID=6: 正确不存在\n"
    "  ✅ ID=10: 正确不存在\n"
    "\n--- 重新打开数据库验证 ---\n"
    "重开后 TotalRows=5 (期望: 5)\n"
    "  ✅ ID=1: 找到 -> ID=1 Name=Base_1 \n"
    "  ✅ ID=6: 正确不存在\n"
    "\n✅ 测试 3 通过: 事务 Rollback 正确\n";

}  // namespace harbor::drill::testing
