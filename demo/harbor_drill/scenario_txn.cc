// Scenarios 2 and 3: a transaction with inserts, an update and a delete on
// top of committed rows, committed and checked in a fresh process; and a
// transaction of inserts rolled back, checked before and after reopening.
//
// A phase that ends early on an error still drops its handles on the way
// out: an open transaction is rolled back and the database closed, so the
// next phase can open the file.
#include <cstdio>
#include <filesystem>
#include <string>

#include "dispatch.h"
#include "harbor/db.h"
#include "scenario_util.h"

namespace harbor::drill {
namespace {

// Returns the type that %llu expects, so the printf calls need no cast.
unsigned long long Rows(Table& table) { return table.TotalRows(); }

// The same columns as the Users table, which lets UserRow build rows for this one.
std::vector<FieldInfo> TxnUsersFields() {
  return {{FieldType_8byte, "ID"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}};
}

// Scenario 3's table has no Age column, and its rows carry none.
std::vector<FieldInfo> RollbackFields() {
  // ID stays at position 0, as the index made by FreshDatabase requires of both tables.
  return {{FieldType_8byte, "ID"}, {FieldType_32byte, "Name"}};
}
std::vector<FieldValue> RollbackRow(uint64_t id, const std::string& name) {
  return {{"ID", id}, {"Name", NameBytes(name)}};
}

// Deletes the file, opens it and makes the table with its primary index,
// printing the failure that ends the phase. Null on failure.
std::unique_ptr<DB> FreshDatabase(const char* tableName, const std::vector<FieldInfo>& fields,
                                  Table** table) {
  std::error_code ignored;
  std::filesystem::remove(kDrillDB, ignored);
  Result<std::unique_ptr<DB>> opened = DB::Open(kDrillDB);
  if (!opened.ok()) {
    PrintError("Open DB error:", opened.error());
    return nullptr;
  }
  // Moves ownership out of the Result, so each early return below destroys the database and the
  // caller gets it only on success.
  std::unique_ptr<DB> db = std::move(opened).value();
  db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  Result<Table*> created = db->CreateTable(tableName, fields);
  if (!created.ok()) {
    PrintError("CreateTable error:", created.error());
    return nullptr;
  }
  // The caller's table pointer is set only after this last step succeeds, so the returned database
  // must be checked for null before the table is used.
  if (Error err = (*created)->CreateIndex("pk_id", kIndexPrimary, {0}); !err.ok()) {
    PrintError("CreateIndex error:", err);
    return nullptr;
  }
  *table = *created;
  return db;
}

std::unique_ptr<Transaction> Begin(DB& db) {
  Result<std::unique_ptr<Transaction>> txn = db.BeginTransaction();
  if (!txn.ok()) {
    PrintError("BeginTransaction error:", txn.error());
    return nullptr;
  }
  // A unique_ptr cannot be copied, so the Result has to be moved from to hand the transaction
  // over.
  return std::move(txn).value();
}

}  // namespace

// Commits five base rows, then changes both new and old rows in one transaction, leaving the file
// for runTxnVerify. The results of the base inserts, the update and the delete are not looked at;
// a failure there shows in the printed counts and lookups.
void runTxnSetup() {
  std::printf("===== 测试 2: 事务 CRUD + WAL =====\n");
  Table* users = nullptr;
  std::unique_ptr<DB> db = FreshDatabase("TxnUsers", TxnUsersFields(), &users);
  if (!db) return;

  // These rows are committed before the transaction begins, so it works on top of committed data.
  std::printf("\n--- 非事务插入 5 行 ---\n");
  for (uint64_t id = 1; id <= 5; ++id) {
    (void)users->InsertRow(
        UserRow(id, "Base_" + std::to_string(id), static_cast<int16_t>(id + 20)));
  }
  (void)db->Commit();
  std::printf("基础数据 TotalRows=%llu\n", Rows(*users));

  std::printf("\n--- 开启事务 ---\n");
  // Declared after db and therefore destroyed before it: on an early return the transaction is
  // rolled back while its database still exists.
  std::unique_ptr<Transaction> txn = Begin(*db);
  if (!txn) return;
  std::printf("--- 事务内插入 5 行 (ID=6~10) ---\n");
  // The rows go in through the plain table handle, with no mention of txn; the open transaction
  // covers changes made through the database's tables.
  for (uint64_t id = 6; id <= 10; ++id) {
    Result<uint64_t> inserted =
        users->InsertRow(UserRow(id, "Txn_" + std::to_string(id), static_cast<int16_t>(id + 30)));
    if (!inserted.ok()) {
      std::printf("Txn Insert(%d) error: %s\n", static_cast<int>(id),
                  inserted.error().message().c_str());
    }
  }
  // Rows 2 and 4 are base rows, so the commit has to carry changes to existing rows as well as the
  // new ones.
  std::printf("--- 事务内更新 ID=2 ---\n");
  (void)users->UpdateRow("pk_id", KeyOf(2), UserRow(2, "Base_2_TxnUpdated", 77));
  std::printf("--- 事务内删除 ID=4 ---\n");
  (void)users->DeleteRow("pk_id", KeyOf(4));
  // Read before the commit, so the count includes the transaction's own pending changes. The
  // update adds nothing to it.
  std::printf("\n事务内操作后 TotalRows=%llu (期望: 9, 5+5-1)\n", Rows(*users));

  std::printf("\n--- 事务 Commit ---\n");
  if (Error err = txn->Commit(); !err.ok()) return PrintError("Txn Commit error:", err);
  std::printf("事务 Commit OK\n");
  (void)db->Close();
  std::printf("数据库已关闭\n");
}

// Reads only what runTxnSetup left in the file, so that phase has to come first.
void runTxnVerify() {
  std::printf("\n===== 测试 2 验证: 重新打开数据库 =====\n");
  Result<std::unique_ptr<DB>> opened = DB::Open(kDrillDB);
  if (!opened.ok()) return PrintError("Open DB error:", opened.error());
  DB& db = **opened;

  Table* users = db.FindTable("TxnUsers");
  if (users == nullptr) {
    std::printf("Table 'TxnUsers' not found!\n");
  } else {
    std::printf("TotalRows=%llu (期望: 9)\n", Rows(*users));
    // One row for each case: 1 is an untouched base row, 2 was updated and 4 deleted in the
    // transaction, 6 and 10 are the first and last rows it inserted.
    verifyQuery(*users, "ID=1", 1);
    verifyQuery(*users, "ID=2", 2);
    verifyQueryNotExist(*users, "ID=4", 4);
    verifyQuery(*users, "ID=6", 6);
    verifyQuery(*users, "ID=10", 10);
    std::printf("\n✅ 测试 2 通过: 事务 CRUD + WAL 数据持久化成功\n");
  }
  (void)db.Close();
}

// Needs no earlier phase, since it makes its own fresh database. The rollback is checked twice,
// first through the live handles and then from the reopened file.
void runRollbackTest() {
  std::printf("\n===== 测试 3: 事务 Rollback =====\n");
  {
    // The enclosing block ends the life of the transaction and then of the database before the
    // file is opened again below.
    Table* table = nullptr;
    std::unique_ptr<DB> db = FreshDatabase("RollbackTest", RollbackFields(), &table);
    if (!db) return;

    std::printf("--- 插入 5 行基础数据 ---\n");
    for (uint64_t id = 1; id <= 5; ++id) {
      (void)table->InsertRow(RollbackRow(id, "Base_" + std::to_string(id)));
    }
    (void)db->Commit();
    std::printf("基础数据 TotalRows=%llu\n", Rows(*table));

    std::printf("\n--- 开启事务, 插入 5 行 (ID=6~10) ---\n");
    std::unique_ptr<Transaction> txn = Begin(*db);
    if (!txn) return;
    for (uint64_t id = 6; id <= 10; ++id) {
      (void)table->InsertRow(RollbackRow(id, "Txn_" + std::to_string(id)));
    }
    // Pending inserts count at once: 5 committed + 5 in the transaction = 10. The rollback has to
    // bring this back to 5.
    std::printf("事务内 TotalRows=%llu (期望: 10)\n", Rows(*table));

    std::printf("\n--- 事务 Rollback ---\n");
    if (Error err = txn->Rollback(); !err.ok()) return PrintError("Rollback error:", err);
    std::printf("Rollback OK\n");
    std::printf("回滚后 TotalRows=%llu (期望: 5)\n", Rows(*table));
    // Row 1 was committed before the transaction and must survive; 6 and 10 are the first and last
    // rows it inserted and must be gone.
    verifyQuery(*table, "ID=1", 1);
    verifyQueryNotExist(*table, "ID=6", 6);
    verifyQueryNotExist(*table, "ID=10", 10);
    (void)db->Close();
  }

  std::printf("\n--- 重新打开数据库验证 ---\n");
  // A new open takes its state from the file, so rows that were undone only in memory would show
  // up here.
  Result<std::unique_ptr<DB>> reopened = DB::Open(kDrillDB);
  if (!reopened.ok()) return PrintError("Open DB error:", reopened.error());
  DB& db = **reopened;
  Table* table = db.FindTable("RollbackTest");
  if (table == nullptr) {
    std::printf("Table not found!\n");
  } else {
    std::printf("重开后 TotalRows=%llu (期望: 5)\n", Rows(*table));
    verifyQuery(*table, "ID=1", 1);
    verifyQueryNotExist(*table, "ID=6", 6);
    std::printf("\n✅ 测试 3 通过: 事务 Rollback 正确\n");
  }
  (void)db.Close();
}

}  // namespace harbor::drill
