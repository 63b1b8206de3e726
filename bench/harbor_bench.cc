// Side-by-side runs of the same work on harbor and on SQLite, in one
// process, so the figures can be read as ratios on a shared, noisy machine.
// Both stores sync to disk on commit.
//
//   cmake --preset bench && cmake --build --preset bench &&
//   ./build/bench/bench/harbor_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "harbor/db.h"

namespace {

namespace fs = std::filesystem;

// Every store opened through this starts from an empty file, because whatever an earlier run left
// under `name` is deleted. The directory is shared between calls, so a name may have only one open
// store at a time: callers close "h.db" or "s.db" before they ask for it again.
std::string Scratch(const char* name) {
  const fs::path dir = fs::temp_directory_path() / "harbor_bench";
  fs::create_directories(dir);
  const fs::path p = dir / name;
  fs::remove(p);
  // SQLite looks for a rollback journal beside a database it opens, so one left by a killed run
  // must not meet the new file.
  fs::remove(p.string() + "-journal");
  return p.string();
}

// A benchmark whose operations fail measures nothing: stop at once.
void Check(bool ok, const char* what) {
  // A plain function rather than assert, since callers pass the operation itself as the argument:
  // an assert would drop the work when NDEBUG is set.
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::abort();
  }
}

// The row depends on `id` alone, so it can be rebuilt at any time: 1234 gives the name "name_1234"
// and the age 34. The field names and types must match the CreateTable calls below.
std::vector<harbor::FieldValue> Row(uint64_t id) {
  return {{"ID", id},
          {"Name", harbor::ToBytes("name_" + std::to_string(id))},
          {"Age", static_cast<int16_t>(id % 100)}};
}

// A table of `rows` rows; with `byName`, also a secondary B-tree over Name.
std::unique_ptr<harbor::DB> HarborWith(uint64_t rows, harbor::Table** table, bool byName = false) {
  auto db = harbor::DB::Open(Scratch("h.db"));
  Check(db.ok(), "open");
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto created = (*db)->CreateTable("T", {{harbor::FieldType_8byte, "ID"},
                                          {harbor::FieldType_32byte, "Name"},
                                          {harbor::FieldType_2byte, "Age"}});
  Check(created.ok(), "create table");
  *table = *created;
  // The indexes name their columns by position in the list above, counted from zero: {0} is ID and
  // {1} is Name. They exist before the first insert, so the load includes their upkeep.
  Check((*table)->CreateIndex("pk_id", harbor::kIndexPrimary, {0}).ok(), "create index");
  if (byName) {
    Check((*table)->CreateIndex("by_name", harbor::kIndexSecondary, {1}).ok(), "create index");
  }
  for (uint64_t id = 1; id <= rows; ++id) Check((*table)->InsertRow(Row(id)).ok(), "insert");
  // One commit ends the whole load, as the single COMMIT does in SqliteWith.
  Check((*db)->Commit().ok(), "commit");
  // The caller owns the database. The raw pointer left in `*table` belongs with it, and the
  // benchmarks use it only before Close.
  return std::move(db).value();
}

// The stored key of a Name: its bytes, zero-padded to the field's 32.
std::vector<uint8_t> NameKey(uint64_t id) {
  std::vector<uint8_t> key = harbor::ToBytes("name_" + std::to_string(id));
  // "name_42" is 7 bytes and gains 25 zeros. Even a 20-digit id makes only 25 bytes, so the resize
  // never cuts a name.
  key.resize(32, 0);
  return key;
}

// Loads the same ids, names and ages as HarborWith, but keeps each name at its own length, without
// padding. The caller closes the connection.
sqlite3* SqliteWith(uint64_t rows, bool byName = false) {
  sqlite3* db = nullptr;
  sqlite3_open(Scratch("s.db").c_str(), &db);
  // INTEGER PRIMARY KEY makes ID the rowid, so a lookup by ID descends the table's own tree and
  // needs no separate index.
  sqlite3_exec(
      db, "PRAGMA synchronous=FULL; CREATE TABLE T(ID INTEGER PRIMARY KEY, Name BLOB, Age INTEGER)",
      nullptr, nullptr, nullptr);
  // Without an explicit transaction each INSERT would commit, and sync, on its own.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO T VALUES(?,?,?)", -1, &st, nullptr);
  for (uint64_t id = 1; id <= rows; ++id) {
    const std::string name = "name_" + std::to_string(id);
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(id));
    // SQLITE_TRANSIENT makes SQLite take its own copy. The binding outlives this pass of the loop,
    // while `name` does not.
    sqlite3_bind_blob(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 3, static_cast<int>(id % 100));
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  // sqlite3_close refuses a connection that still has statements, and the caller gets only `db`,
  // so the statement must end here.
  sqlite3_finalize(st);
  // Built after the rows but inside the same transaction, so table and index become durable
  // together.
  if (byName) sqlite3_exec(db, "CREATE INDEX by_name ON T(Name)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

// Insert N rows and commit once, from an empty file.
void BM_InsertCommit_Harbor(benchmark::State& state) {
  for (auto _ : state) {
    // The whole life of the store is timed: open, create, load, commit and close. The SQLite side
    // times the same span.
    harbor::Table* t = nullptr;
    auto db = HarborWith(static_cast<uint64_t>(state.range(0)), &t);
    Check(db->Close().ok(), "close");
  }
  // Counts rows, not passes, so the reported rate is rows per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_InsertCommit_Sqlite(benchmark::State& state) {
  for (auto _ : state) sqlite3_close(SqliteWith(static_cast<uint64_t>(state.range(0))));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Point lookups by primary key in a table of N rows.
void BM_Lookup_Harbor(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  harbor::Table* t = nullptr;
  auto db = HarborWith(n, &t);
  // The SQLite twin uses the same seed, so both stores are asked for the same sequence of ids.
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    // The remainder is 0 to n-1, so the id is 1 to n and the row is there.
    auto row = t->SearchByIndex("pk_id", harbor::EncodeKey(1 + rng() % n));
    Check(row.ok(), "lookup");
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
  Check(db->Close().ok(), "close");
}
void BM_Lookup_Sqlite(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  sqlite3* db = SqliteWith(n);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT ID, Name, Age FROM T WHERE ID=?", -1, &st, nullptr);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(1 + rng() % n));
    benchmark::DoNotOptimize(sqlite3_step(st));
    // A statement that has been stepped must be reset before it takes new bindings.
    sqlite3_reset(st);
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Point lookups through a secondary B-tree over Name: one descent of that
// tree to the row id, then the primary lookup. Next to BM_Lookup_* above,
// which find the same rows by primary key.
void BM_SecondaryLookup_Harbor(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  harbor::Table* t = nullptr;
  auto db = HarborWith(n, &t, /*byName=*/true);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    const uint64_t id = 1 + rng() % n;
    auto row = t->SearchByIndex("by_name", NameKey(id));
    // The && keeps a failed result from being dereferenced. Comparing the ID, field 0, shows that
    // the index led to the right row and not just to some row.
    Check(row.ok() && std::get<uint64_t>((*row)[0].value) == id, "secondary lookup");
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
  Check(db->Close().ok(), "close");
}
void BM_SecondaryLookup_Sqlite(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  sqlite3* db = SqliteWith(n, /*byName=*/true);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT ID, Name, Age FROM T WHERE Name=?", -1, &st, nullptr);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    // Blobs compare by content and length, so the name must be unpadded, as SqliteWith stored it.
    // The 32-byte key of NameKey would find nothing here.
    const std::string name = "name_" + std::to_string(1 + rng() % n);
    sqlite3_bind_blob(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    Check(sqlite3_step(st) == SQLITE_ROW, "secondary lookup");
    sqlite3_reset(st);
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// One row changed and committed: the cost of a durable small commit.
void BM_UpdateCommit_Harbor(benchmark::State& state) {
  harbor::Table* t = nullptr;
  auto db = HarborWith(1000, &t);
  uint64_t i = 0;
  for (auto _ : state) {
    // Cycles through the loaded ids: 1 to 1000, then 1 again.
    const uint64_t id = 1 + (i++ % 1000);
    Check(t->UpdateRow("pk_id", harbor::EncodeKey(id), Row(id)).ok(), "update");
    Check(db->Commit().ok(), "commit");
  }
  Check(db->Close().ok(), "close");
}
void BM_UpdateCommit_Sqlite(benchmark::State& state) {
  sqlite3* db = SqliteWith(1000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "UPDATE T SET Age=? WHERE ID=?", -1, &st, nullptr);
  uint64_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int(st, 1, static_cast<int>(i % 100));
    // `i` advances in this second bind, so the Age bind has to come first: pass 0 sets Age 0 on ID
    // 1, pass 1 sets Age 1 on ID 2.
    sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(1 + (i++ % 1000)));
    // No BEGIN is open, so SQLite commits each UPDATE by itself, which matches the Commit per pass
    // on the harbor side.
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// N rows inserted inside an explicit transaction on top of 1000 committed
// rows, then committed (or rolled back).
void TxnInserts_Harbor(benchmark::State& state, bool commit) {
  harbor::Table* t = nullptr;
  auto db = HarborWith(1000, &t);
  // Never moves back, even after a rollback, so no id is used twice: with 1000 inserts a pass, the
  // first takes 1001 to 2000 and the second 2001 to 3000. When committing, the table grows with
  // every pass.
  uint64_t next = 1001;
  for (auto _ : state) {
    auto txn = db->BeginTransaction();
    Check(txn.ok(), "begin");
    for (int64_t i = 0; i < state.range(0); ++i) Check(t->InsertRow(Row(next++)).ok(), "insert");
    // Exactly one of the two calls ends the transaction, so the next pass can begin a new one.
    Check((commit ? (*txn)->Commit() : (*txn)->Rollback()).ok(), "end transaction");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  Check(db->Close().ok(), "close");
}
void TxnInserts_Sqlite(benchmark::State& state, bool commit) {
  sqlite3* db = SqliteWith(1000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO T VALUES(?,?,?)", -1, &st, nullptr);
  uint64_t next = 1001;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int64_t i = 0; i < state.range(0); ++i, ++next) {
      const std::string name = "name_" + std::to_string(next);
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(next));
      sqlite3_bind_blob(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 3, static_cast<int>(next % 100));
      Check(sqlite3_step(st) == SQLITE_DONE, "insert");
      sqlite3_reset(st);
    }
    sqlite3_exec(db, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  sqlite3_finalize(st);
  sqlite3_close(db);
}
// BENCHMARK registers functions that take only the state, so these four fix the `commit` flag.
void BM_TxnCommit_Harbor(benchmark::State& state) { TxnInserts_Harbor(state, true); }
void BM_TxnCommit_Sqlite(benchmark::State& state) { TxnInserts_Sqlite(state, true); }
void BM_TxnRollback_Harbor(benchmark::State& state) { TxnInserts_Harbor(state, false); }
void BM_TxnRollback_Sqlite(benchmark::State& state) { TxnInserts_Sqlite(state, false); }
// Primary-key operations on a table of 200 000 rows (even keys, so that odd
// keys miss), loaded once in key order and once in random key order. Every
// operation is one descent of the primary tree to one data page, so the two
// loads must cost the same. Arg 0: loaded in order; arg 1: in random order.
constexpr uint64_t kOrderRows = 200000;

// One database kept open across benchmarks. The four BM_PK functions share it, so what one changes
// the next one sees.
struct LoadedTable {
  std::unique_ptr<harbor::DB> db;
  harbor::Table* table = nullptr;
  std::vector<uint64_t> keys;  // the live keys, shuffled: the order operations visit them
  // Index into `keys` of the next row to delete; the keys before it are gone. It lives here
  // because the library may call a benchmark function several times while it settles the iteration
  // count.
  size_t nextDelete = 0;
};

// Builds the table for a load order on first use and returns that same table afterwards. Callers
// fetch it before their timed loop, so the load is not measured. The two files have different
// names because both can be open at once.
LoadedTable& Loaded(bool randomOrder) {
  static std::unique_ptr<LoadedTable> tables[2];
  std::unique_ptr<LoadedTable>& slot = tables[randomOrder ? 1 : 0];
  if (slot) return *slot;
  slot = std::make_unique<LoadedTable>();
  auto db = harbor::DB::Open(Scratch(randomOrder ? "random.db" : "ordered.db"));
  Check(db.ok(), "open");
  slot->db = std::move(db).value();
  slot->db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto created = slot->db->CreateTable("T", {{harbor::FieldType_8byte, "ID"},
                                             {harbor::FieldType_32byte, "Name"},
                                             {harbor::FieldType_2byte, "Age"}});
  Check(created.ok(), "create table");
  slot->table = *created;
  Check(slot->table->CreateIndex("pk_id", harbor::kIndexPrimary, {0}).ok(), "create index");
  // Keys 2, 4, up to 400000.
  for (uint64_t i = 1; i <= kOrderRows; ++i) slot->keys.push_back(2 * i);
  std::mt19937_64 rng(42);
  if (randomOrder) std::shuffle(slot->keys.begin(), slot->keys.end(), rng);
  for (uint64_t k : slot->keys) Check(slot->table->InsertRow(Row(k)).ok(), "load");
  Check(slot->db->Commit().ok(), "commit");
  // Shuffled again for both tables, so that the visiting order has nothing to do with the load
  // order. Otherwise the random table would be visited just as it was loaded, and the other one in
  // key order.
  std::shuffle(slot->keys.begin(), slot->keys.end(), rng);
  return *slot;
}

void BM_PKLookup(benchmark::State& state) {
  LoadedTable& l = Loaded(state.range(0) != 0);
  size_t i = 0;
  for (auto _ : state) {
    auto row = l.table->SearchByIndex("pk_id", harbor::EncodeKey(l.keys[i++ % l.keys.size()]));
    Check(row.ok(), "lookup");
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PKMiss(benchmark::State& state) {
  LoadedTable& l = Loaded(state.range(0) != 0);
  size_t i = 0;
  for (auto _ : state) {
    // A live key plus one is odd and so never loaded: 2 gives 3, and 400000 gives 400001, past the
    // last key.
    auto row = l.table->SearchByIndex("pk_id", harbor::EncodeKey(l.keys[i++ % l.keys.size()] + 1));
    Check(!row.ok(), "miss");
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PKUpdate(benchmark::State& state) {
  LoadedTable& l = Loaded(state.range(0) != 0);
  size_t i = 0;
  for (auto _ : state) {
    const uint64_t k = l.keys[i++ % l.keys.size()];
    // Row(k) has the key and values of the load, so the other benchmarks still find every row. No
    // Commit is called here, unlike in BM_UpdateCommit_Harbor.
    Check(l.table->UpdateRow("pk_id", harbor::EncodeKey(k), Row(k)).ok(), "update");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PKDelete(benchmark::State& state) {
  LoadedTable& l = Loaded(state.range(0) != 0);
  for (auto _ : state) {
    // Tested before the key is read: past the end there is no key left, and deleting a missing row
    // would fail the Check and abort the whole run.
    if (l.nextDelete == l.keys.size()) {
      state.SkipWithError("every row is deleted");
      // SkipWithError only marks the run as failed; the break is what leaves this pass.
      break;
    }
    const uint64_t k = l.keys[l.nextDelete++];
    Check(l.table->DeleteRow("pk_id", harbor::EncodeKey(k)).ok(), "delete");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_InsertCommit_Harbor)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertCommit_Sqlite)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup_Harbor)->Arg(10000)->Arg(200000);
BENCHMARK(BM_Lookup_Sqlite)->Arg(10000)->Arg(200000);
BENCHMARK(BM_SecondaryLookup_Harbor)->Arg(10000)->Arg(200000);
BENCHMARK(BM_SecondaryLookup_Sqlite)->Arg(10000)->Arg(200000);
// No Arg, since these two fix their table at 1000 rows.
BENCHMARK(BM_UpdateCommit_Harbor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateCommit_Sqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TxnCommit_Harbor)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TxnCommit_Sqlite)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TxnRollback_Harbor)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TxnRollback_Sqlite)->Arg(1000)->Unit(benchmark::kMillisecond);
// The deletes come last: they empty the tables the others use.
BENCHMARK(BM_PKLookup)->ArgName("random")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PKMiss)->ArgName("random")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PKUpdate)->ArgName("random")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// By default benchmarks run in the order they are registered, so one that needs live rows must be
// registered above this line.
BENCHMARK(BM_PKDelete)->ArgName("random")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
