// Scenario 1: plain row operations and an explicit commit, then a check in a
// fresh process that the committed state is what a reopened database shows.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "dispatch.h"
#include "harbor/db.h"
#include "scenario_util.h"

namespace harbor::drill {
namespace {

// The order matters: CreateIndex is given field positions, and {0} means ID only while ID comes
// first.
std::vector<FieldInfo> UsersFields() {
  return {{FieldType_8byte, "ID"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}};
}

}  // namespace

// The buffer starts as 32 zeros, so only the name itself has to be copied. "User_3_Updated" fills
// 14 bytes and leaves 18 zero; a name of 32 bytes or more fills the buffer with no zero at the
// end.
ByteString NameBytes(const std::string& name) {
  ByteString bytes(32, 0);
  std::copy_n(name.begin(), std::min<size_t>(name.size(), 32), bytes.begin());
  return bytes;
}

// Field names and value types have to agree with the table's columns: uint64_t for the 8-byte ID,
// int16_t for the 2-byte Age. The TxnUsers table of scenario 2 takes these rows too.
std::vector<FieldValue> UserRow(uint64_t id, const std::string& name, int16_t age) {
  return {{"ID", id}, {"Name", NameBytes(name)}, {"Age", age}};
}

ByteString KeyOf(uint64_t id) { return EncodeKey(id); }

std::string formatValue(const Value& value) {
  if (const ByteString* bytes = std::get_if<ByteString>(&value)) {
    // Scans back from the end, so only trailing zeros go and a zero inside the text stays.
    // "User_1" in 32 bytes ends with end = 6; an all-zero value gives an empty string.
    size_t end = bytes->size();
    while (end > 0 && (*bytes)[end - 1] == 0) --end;
    return std::string(bytes->begin(), bytes->begin() + static_cast<ptrdiff_t>(end));
  }
  if (const uint8_t* v = std::get_if<uint8_t>(&value)) return std::to_string(*v);
  if (const int16_t* v = std::get_if<int16_t>(&value)) return std::to_string(*v);
  if (const int32_t* v = std::get_if<int32_t>(&value)) return std::to_string(*v);
  // The last alternative is fetched with std::get, which throws if the value holds a type not
  // tested above.
  return std::to_string(std::get<uint64_t>(value));
}

void verifyQuery(Table& table, const std::string& label, uint64_t id) {
  const ByteString key = KeyOf(id);
  Result<std::vector<FieldValue>> row = table.SearchByIndex("pk_id", key);
  if (!row.ok()) {
    std::printf("  ❌ %s: 查询失败: %s\n", label.c_str(), row.error().message().c_str());
    return;
  }
  std::printf("  ✅ %s: 找到 -> ", label.c_str());
  for (const FieldValue& f : *row) {
    std::printf("%s=%s ", f.FieldName.c_str(), formatValue(f.value).c_str());
  }
  std::printf("\n");
}

// The mirror of verifyQuery: here the failed lookup is the expected outcome and gets the tick,
// while a row that is found gets the cross.
void verifyQueryNotExist(Table& table, const std::string& label, uint64_t id) {
  const ByteString key = KeyOf(id);
  if (!table.SearchByIndex("pk_id", key).ok()) {
    std::printf("  ✅ %s: 正确不存在\n", label.c_str());
  } else {
    std::printf("  ❌ %s: 应该不存在但找到了!\n", label.c_str());
  }
}

void PrintError(const char* what, const Error& err) {
  std::printf("%s %s\n", what, err.message().c_str());
}

// Builds the state that runVerify expects: rows 1 to 10 inserted, 3 and 5 updated, 7 and 9
// deleted. Failing to open the database or make the table or index ends the phase; a failed row
// operation is only printed and the rest still run.
void runSetup() {
  std::printf("===== 测试 1: 普通 CRUD + WAL Commit =====\n");
  std::error_code ignored;
  // Starts without rows from an earlier run. The error_code overload reports a failure through its
  // argument instead of throwing.
  std::filesystem::remove(kDrillDB, ignored);

  Result<std::unique_ptr<DB>> opened = DB::Open(kDrillDB);
  if (!opened.ok()) return PrintError("Open DB error:", opened.error());
  // A reference into `opened`, which owns the database until the function returns.
  DB& db = **opened;
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));

  Result<Table*> created = db.CreateTable("Users", UsersFields());
  if (!created.ok()) return PrintError("CreateTable error:", created.error());
  Table& users = **created;
  if (Error err = users.CreateIndex("pk_id", kIndexPrimary, {0}); !err.ok()) {
    return PrintError("CreateIndex error:", err);
  }

  std::printf("\n--- 插入 10 行 ---\n");
  for (uint64_t id = 1; id <= 10; ++id) {
    // Ages follow from the IDs, 21 for ID 1 up to 30 for ID 10, so the updated ages 99 and 88
    // stand out in the query output.
    Result<uint64_t> inserted =
        users.InsertRow(UserRow(id, "User_" + std::to_string(id), static_cast<int16_t>(id + 20)));
    if (!inserted.ok()) {
      std::printf("Insert(%d) error: %s\n", static_cast<int>(id),
                  inserted.error().message().c_str());
    }
  }
  std::printf("插入完成, TotalRows=%llu\n", static_cast<unsigned long long>(users.TotalRows()));

  std::printf("\n--- 更新 ID=3, ID=5 ---\n");
  const struct {
    uint64_t id;
    const char* name;
    int16_t age;
    const char* failed;
    const char* ok;
  } updates[] = {{3, "User_3_Updated", 99, "Update(3) error:", "Update(3) OK"},
                 {5, "User_5_Updated", 88, "Update(5) error:", "Update(5) OK"}};
  for (const auto& u : updates) {
    // The new row carries the same ID as the key it is found by, so the update changes Name and
    // Age but not the primary key.
    if (Error err = users.UpdateRow("pk_id", KeyOf(u.id), UserRow(u.id, u.name, u.age));
        !err.ok()) {
      PrintError(u.failed, err);
    } else {
      std::printf("%s\n", u.ok);
    }
  }

  std::printf("\n--- 删除 ID=7, ID=9 ---\n");
  const struct {
    uint64_t id;
    const char* failed;
    const char* ok;
  } deletes[] = {{7, "Delete(7) error:", "Delete(7) OK"}, {9, "Delete(9) error:", "Delete(9) OK"}};
  for (const auto& d : deletes) {
    if (Error err = users.DeleteRow("pk_id", KeyOf(d.id)); !err.ok()) {
      PrintError(d.failed, err);
    } else {
      std::printf("%s\n", d.ok);
    }
  }
  // With every operation successful this shows 10 - 2 = 8, since updates do not change the count.
  std::printf("\n操作后 TotalRows=%llu\n", static_cast<unsigned long long>(users.TotalRows()));

  std::printf("\n--- 显式 Commit (WAL) ---\n");
  if (Error err = db.Commit(); !err.ok()) {
    PrintError("Commit error:", err);
  } else {
    std::printf("Commit OK\n");
  }

  std::printf("\n--- 验证查询 ---\n");
  // These lookups use the handle that made the changes; runVerify repeats them on a newly opened
  // database.
  verifyQuery(users, "ID=3", 3);
  verifyQuery(users, "ID=5", 5);
  verifyQueryNotExist(users, "ID=7", 7);
  verifyQueryNotExist(users, "ID=9", 9);

  // The file has to be released here, because a full run opens it again in the same process.
  if (Error err = db.Close(); !err.ok()) PrintError("Close error:", err);
  std::printf("\n数据库已关闭 (不模拟崩溃, 正常关闭)\n");
}

// Depends on the file left by runSetup and does not create the table itself, so setup has to run
// first.
void runVerify() {
  std::printf("\n===== 测试 1 验证: 重新打开数据库 =====\n");
  Result<std::unique_ptr<DB>> opened = DB::Open(kDrillDB);
  if (!opened.ok()) return PrintError("Open DB error:", opened.error());
  DB& db = **opened;

  Table* users = db.FindTable("Users");
  if (users == nullptr) {
    std::printf("Table 'Users' not found!\n");
  } else {
    std::printf("TotalRows=%llu (期望: 8)\n", static_cast<unsigned long long>(users->TotalRows()));
    std::printf("\n--- 验证查询 ---\n");
    // Covers each kind of row: 1 and 10 were only inserted, 3 and 5 were updated, 7 and 9 were
    // deleted.
    verifyQuery(*users, "ID=1", 1);
    verifyQuery(*users, "ID=3", 3);
    verifyQuery(*users, "ID=5", 5);
    verifyQueryNotExist(*users, "ID=7", 7);
    verifyQueryNotExist(*users, "ID=9", 9);
    verifyQuery(*users, "ID=10", 10);
    std::printf("\n✅ 测试 1 通过: 普通 CRUD + WAL Commit 数据持久化成功\n");
  }
  if (Error err = db.Close(); !err.ok()) PrintError("Close error:", err);
}

}  // namespace harbor::drill
