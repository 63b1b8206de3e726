// Rows are (ID, K1[, K2, K3], Name): ID the primary key 1 .. rows, in order;
// each K a random key from a fixed seed with a secondary index of its own;
// Name 32 bytes. Keys are random 63-bit values: SQLite's integers are signed,
// and keys below 2^63 keep both stores' index order the same, so a range
// selects the same rows in both.
//
// Both stores open their files with their default options and the operating
// system's plain file layer (no counting layer here, so the timings carry no
// cost of it). The indexes exist before the load. SQLite loads in one
// transaction (WAL, synchronous=FULL, prepared statements reused); harbor
// loads once outside a transaction, then commits, and once inside one.
#include "compare_secondary.h"

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compare_support.h"
#include "core/page/page.h"
#include "core/storage/header_page.h"
#include "harbor/db.h"

namespace compare {
namespace {

constexpr size_t kMaxKeys = 3;
constexpr uint64_t kLargestKey = (uint64_t{1} << 63) - 1;

using Column = std::vector<uint64_t>;

struct SecondaryKeys {
  std::array<Column, kMaxKeys> columns;               // K1, K2, K3 of each row
  Column lookups;                                     // values of K1
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // K1 bounds, rangeRows rows each
  Column twoValues, unique;                           // K1 of the delete tables' rows
  Column deletes;                                     // their IDs to delete

  explicit SecondaryKeys(const SecondaryConfig& c) {
    std::mt19937_64 rng(20261218);
    for (Column& col : columns) {
      for (uint64_t i = 0; i < c.rows; ++i) col.push_back(rng() >> 1);
    }
    // Lookups and ranges count on K1 being unique; with this seed it is.
    Column sorted = columns[0];
    std::sort(sorted.begin(), sorted.end());
    Check(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end(), "unique K1 values");
    for (uint64_t i = 0; i < c.lookups; ++i) lookups.push_back(columns[0][rng() % c.rows]);
    for (uint64_t i = 0; i < c.ranges; ++i) {
      const uint64_t first = rng() % (c.rows - c.rangeRows + 1);
      ranges.emplace_back(sorted[first], sorted[first + c.rangeRows - 1]);
    }
    const uint64_t values[2] = {rng() >> 1, rng() >> 1};
    for (uint64_t i = 0; i < c.deleteRows; ++i) twoValues.push_back(values[rng() & 1]);
    unique.assign(columns[0].begin(), columns[0].begin() + static_cast<ptrdiff_t>(c.deleteRows));
    Column ids;
    for (uint64_t id = 1; id <= c.deleteRows; ++id) ids.push_back(id);
    std::shuffle(ids.begin(), ids.end(), rng);
    deletes.assign(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(c.deletes));
  }
};

std::string KeyName(size_t j) { return "K" + std::to_string(j + 1); }

// ------------------------------------------------------------ leaf fill ----

// How full the secondary B-tree leaves of a closed harbor file are, read
// straight from its pages: no interface reports it. Every leaf of every
// secondary index of the file counts.
struct LeafStats {
  uint64_t leaves = 0, entries = 0;
  double fill = 0;  // mean bytes in use over the page size
};

LeafStats SecondaryLeaves(const std::string& path) {
  namespace core = harbor::core;
  LeafStats s;
  std::ifstream in(path, std::ios::binary);
  in.seekg(core::PageSize4K);
  core::Bytes page = core::NewPageBuffer();
  uint64_t used = 0;
  while (in.read(reinterpret_cast<char*>(page.data()), core::kPageSize)) {
    const core::IndexHead h = core::IndexHead::Read(page);
    if (h.Hdr.Type != core::IndexDataIndex || h.IndexType != core::IndexTypeBTree ||
        h.IsLeaf != 1) {
      continue;
    }
    ++s.leaves;
    s.entries += h.Count;
    used += std::min(h.Hdr.UseSize, core::kPageSize);
  }
  if (s.leaves > 0) {
    s.fill = static_cast<double>(used) / static_cast<double>(s.leaves * core::kPageSize);
  }
  return s;
}

// ---------------------------------------------------------------- harbor ----

class HarborSecondary {
 public:
  static constexpr const char* kName = "harbor";

  void Create(const std::string& path, size_t keys) {
    path_ = path;
    open();
    std::vector<harbor::FieldInfo> fields = {{harbor::FieldType_8byte, "ID"}};
    for (size_t j = 0; j < keys; ++j) fields.push_back({harbor::FieldType_8byte, KeyName(j)});
    fields.push_back({harbor::FieldType_32byte, "Name"});
    auto t = db_->CreateTable("T", fields);
    Check(t.ok(), "harbor create table");
    table_ = *t;
    Check(table_->CreateIndex("pk", harbor::kIndexPrimary, {0}).ok(), "harbor create index");
    for (size_t j = 0; j < keys; ++j) {
      Check(table_->CreateIndex(KeyName(j), harbor::kIndexSecondary, {static_cast<uint8_t>(j + 1)})
                .ok(),
            "harbor create secondary index");
    }
    Check(db_->Commit().ok(), "harbor commit");
    row_.clear();
    for (const harbor::FieldInfo& f : fields) row_.push_back({f.FieldName, uint64_t{0}});
  }
  void Reopen() {
    Close();
    open();
    table_ = db_->FindTable("T");
    Check(table_ != nullptr, "harbor find table");
  }
  void Close() {
    if (db_) Check(db_->Close().ok(), "harbor close");
    db_.reset();
    table_ = nullptr;
  }
  double LeafFill(uint64_t entries) const {
    const LeafStats s = SecondaryLeaves(path_);
    // Every entry found, and no more: the pages read are the index's leaves.
    Check(s.entries == entries, "harbor secondary leaves hold every row");
    return s.fill;
  }

  void Begin() {
    auto txn = db_->BeginTransaction();
    Check(txn.ok(), "harbor begin");
    txn_ = std::move(txn).value();
  }
  void End() {
    Check(txn_->Commit().ok(), "harbor transaction commit");
    txn_.reset();
  }
  void Commit() { Check(db_->Commit().ok(), "harbor commit"); }

  // The row's values go into one row object kept for every insert, as a
  // program that loads many rows would keep it.
  void Insert(uint64_t id, std::span<const uint64_t> keys) {
    row_.front().value = id;
    for (size_t j = 0; j < keys.size(); ++j) row_[j + 1].value = keys[j];
    row_.back().value = NameOf(id, 0);
    Check(table_->InsertRow(row_).ok(), "harbor insert");
  }
  bool Lookup(uint64_t k) {
    auto row = table_->SearchByIndex("K1", harbor::EncodeKey(k));
    if (!row.ok() || row->size() < 2) return false;
    const uint64_t* got = std::get_if<uint64_t>(&(*row)[1].value);
    return got != nullptr && *got == k;
  }
  // The rows whose K1 lies in [first, last], read in K1 order; their count.
  uint64_t Range(uint64_t first, uint64_t last) {
    harbor::ScanOptions options;
    options.index = "K1";
    options.first = indexKey(first);
    options.last = indexKey(last);
    auto it = table_->Scan(options);
    Check(it.ok(), "harbor scan");
    uint64_t n = 0;
    for (;;) {
      auto row = (*it)->Next();
      Check(row.ok(), "harbor scan step");
      if (!row->has_value()) return n;
      ++n;
    }
  }
  void Delete(uint64_t id) {
    Check(table_->DeleteRow("pk", harbor::EncodeKey(id)).ok(), "harbor delete");
  }

 private:
  void open() {
    auto db = harbor::DB::Open(path_);
    Check(db.ok(), "harbor open");
    db_ = std::move(db).value();
  }
  harbor::ByteString indexKey(uint64_t k) {
    auto key = table_->IndexKey("K1", {harbor::Value{k}});
    Check(key.ok(), "harbor index key");
    return std::move(key).value();
  }

  std::string path_;
  std::unique_ptr<harbor::DB> db_;
  harbor::Table* table_ = nullptr;
  std::unique_ptr<harbor::Transaction> txn_;
  std::vector<harbor::FieldValue> row_;
};

// ---------------------------------------------------------------- SQLite ----

class SqliteSecondary {
 public:
  static constexpr const char* kName = "SQLite";

  ~SqliteSecondary() { Close(); }

  void Create(const std::string& path, size_t keys) {
    path_ = path;
    keys_ = keys;
    open();
    std::string table = "CREATE TABLE T(ID INTEGER PRIMARY KEY";
    for (size_t j = 0; j < keys; ++j) table += ", " + KeyName(j) + " INTEGER";
    exec((table + ", Name BLOB)").c_str());
    for (size_t j = 0; j < keys; ++j) {
      exec(("CREATE INDEX " + KeyName(j) + " ON T(" + KeyName(j) + ")").c_str());
    }
    prepareAll();
  }
  void Reopen() {
    Close();
    open();
    prepareAll();
  }
  void Close() {
    for (sqlite3_stmt* s : {insert_, select_, range_, delete_}) sqlite3_finalize(s);
    insert_ = select_ = range_ = delete_ = nullptr;
    if (db_ != nullptr) Check(sqlite3_close(db_) == SQLITE_OK, "sqlite close");
    db_ = nullptr;
  }
  // The same measure as harbor's, from SQLite's own page statistics: bytes
  // in use over the page size, over the leaves of the K1 index.
  double LeafFill(uint64_t /*entries*/) const {
    sqlite3* db = nullptr;
    Check(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
          "sqlite open for page statistics");
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db,
                             "SELECT sum(pgsize - unused), sum(pgsize) FROM dbstat"
                             " WHERE name = 'K1' AND pagetype = 'leaf'",
                             -1, &st, nullptr) == SQLITE_OK &&
              sqlite3_step(st) == SQLITE_ROW,
          "sqlite page statistics");
    const double used = sqlite3_column_double(st, 0), size = sqlite3_column_double(st, 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    Check(size > 0, "sqlite index leaves");
    return used / size;
  }

  void Begin() { exec("BEGIN"); }
  void End() { exec("COMMIT"); }
  void Commit() {}  // every statement outside BEGIN .. COMMIT is its own durable commit

  void Insert(uint64_t id, std::span<const uint64_t> keys) {
    const std::vector<uint8_t> name = NameOf(id, 0);
    sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(id));
    for (size_t j = 0; j < keys.size(); ++j) {
      sqlite3_bind_int64(insert_, static_cast<int>(j + 2), static_cast<sqlite3_int64>(keys[j]));
    }
    sqlite3_bind_blob(insert_, static_cast<int>(keys.size() + 2), name.data(),
                      static_cast<int>(name.size()), SQLITE_TRANSIENT);
    step(insert_, "sqlite insert");
  }
  bool Lookup(uint64_t k) {
    sqlite3_bind_int64(select_, 1, static_cast<sqlite3_int64>(k));
    const int rc = sqlite3_step(select_);
    bool found = false;
    if (rc == SQLITE_ROW) {
      // Read the values out, as harbor's lookup decodes its row.
      found = sqlite3_column_int64(select_, 0) > 0 &&
              sqlite3_column_int64(select_, 1) == static_cast<sqlite3_int64>(k) &&
              sqlite3_column_bytes(select_, 2) == 32 && sqlite3_column_blob(select_, 2) != nullptr;
    } else {
      Check(rc == SQLITE_DONE, "sqlite lookup");
    }
    sqlite3_reset(select_);
    return found;
  }
  uint64_t Range(uint64_t first, uint64_t last) {
    sqlite3_bind_int64(range_, 1, static_cast<sqlite3_int64>(first));
    sqlite3_bind_int64(range_, 2, static_cast<sqlite3_int64>(last));
    uint64_t n = 0;
    int rc;
    while ((rc = sqlite3_step(range_)) == SQLITE_ROW) {
      Check(sqlite3_column_int64(range_, 0) > 0 && sqlite3_column_blob(range_, 2) != nullptr,
            "sqlite range row");
      ++n;
    }
    Check(rc == SQLITE_DONE, "sqlite range");
    sqlite3_reset(range_);
    return n;
  }
  void Delete(uint64_t id) {
    sqlite3_bind_int64(delete_, 1, static_cast<sqlite3_int64>(id));
    step(delete_, "sqlite delete");
    Check(sqlite3_changes(db_) == 1, "sqlite delete changed one row");
  }

 private:
  void open() { db_ = SqliteOpen(path_, /*vfs=*/nullptr); }
  void prepareAll() {
    std::string insert = "INSERT INTO T VALUES(?";
    for (size_t j = 0; j <= keys_; ++j) insert += ",?";
    insert_ = prepare((insert + ")").c_str());
    select_ = prepare("SELECT ID, K1, Name FROM T WHERE K1 = ?");
    range_ = prepare("SELECT ID, K1, Name FROM T WHERE K1 BETWEEN ? AND ? ORDER BY K1");
    delete_ = prepare("DELETE FROM T WHERE ID = ?");
  }
  void exec(const char* sql) { SqliteExec(db_, sql); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = SqlitePrepare(db_, sql);
    Check(st != nullptr, sql);
    return st;
  }
  static void step(sqlite3_stmt* st, const char* what) { SqliteStep(st, what); }

  std::string path_;
  size_t keys_ = 0;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* range_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
};

// ------------------------------------------------------------- workloads ----

// Loads rows 1 .. n with the first `keys` columns as their K values; in one
// transaction, or (harbor) outside any and then one commit. The seconds.
template <typename Store>
double Load(Store& s, const std::array<const Column*, kMaxKeys>& columns, size_t keys, bool inTxn) {
  const uint64_t n = columns[0]->size();
  std::array<uint64_t, kMaxKeys> k{};
  const Clock::time_point t0 = Clock::now();
  if (inTxn) s.Begin();
  for (uint64_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < keys; ++j) k[j] = (*columns[j])[i];
    s.Insert(i + 1, std::span<const uint64_t>(k.data(), keys));
  }
  if (inTxn) {
    s.End();
  } else {
    s.Commit();
  }
  return Since(t0);
}

struct LoadFigures {
  double seconds = 0;
  double peakMiB = 0;     // above the resident size before the load
  double writtenMiB = 0;  // handed to the operating system during the load
  double leafFill = 0;    // of K1's leaves, with one index
  double lookup = 0;      // seconds per lookup through K1
  double range = 0;       // seconds per range of rangeRows rows through K1
};

// A load into a new file; with `readBack`, then the leaf fill, and lookups
// and range scans through K1 on the reopened file.
template <typename Store>
LoadFigures LoadJob(const SecondaryConfig& c, const SecondaryKeys& keys, size_t indexes, bool inTxn,
                    bool readBack) {
  LoadFigures f;
  Store s;
  s.Create(Scratch(std::string(Store::kName) + "_secondary.db"), indexes);
  ResetPeak();
  const uint64_t rssBefore = StatusKiB("VmRSS:");
  const uint64_t writtenBefore = WrittenBytes();
  f.seconds = Load(s, {&keys.columns[0], &keys.columns[1], &keys.columns[2]}, indexes, inTxn);
  f.writtenMiB = static_cast<double>(WrittenBytes() - writtenBefore) / (1024.0 * 1024.0);
  f.peakMiB = PeakAboveMiB(rssBefore);
  s.Close();
  if (!readBack) return f;
  f.leafFill = s.LeafFill(c.rows * indexes);

  // One untimed pass warms the caches with the pages the lookups need.
  s.Reopen();
  for (uint64_t k : keys.lookups) Check(s.Lookup(k), "warm-up lookup");
  Clock::time_point t0 = Clock::now();
  for (uint64_t k : keys.lookups) Check(s.Lookup(k), "secondary lookup");
  f.lookup = Since(t0) / static_cast<double>(keys.lookups.size());
  t0 = Clock::now();
  for (const auto& [first, last] : keys.ranges) {
    Check(s.Range(first, last) == c.rangeRows, "range holds its rows");
  }
  f.range = Since(t0) / static_cast<double>(keys.ranges.size());
  s.Close();
  return f;
}

// Seconds per delete by primary key, `deletes` of them in one transaction,
// from a table whose one secondary index holds `keyOfRow`. Afterwards the
// index must hold exactly the rows left.
template <typename Store>
double DeleteAmong(const Column& keyOfRow, const Column& deletes) {
  Store s;
  s.Create(Scratch(std::string(Store::kName) + "_deletes.db"), 1);
  Load(s, {&keyOfRow}, 1, /*inTxn=*/true);
  const Clock::time_point t0 = Clock::now();
  s.Begin();
  for (uint64_t id : deletes) s.Delete(id);
  s.End();
  const double seconds = Since(t0);
  Check(s.Range(0, kLargestKey) == keyOfRow.size() - deletes.size(),
        "secondary index holds the rows left after the deletes");
  s.Close();
  return seconds / static_cast<double>(deletes.size());
}

struct DeleteFigures {
  double twoValues = 0;  // seconds per delete
  double unique = 0;
};

template <typename Store>
DeleteFigures DeleteJob(const SecondaryKeys& keys) {
  return {DeleteAmong<Store>(keys.twoValues, keys.deletes),
          DeleteAmong<Store>(keys.unique, keys.deletes)};
}

// The leaf fill after a load whose K1 values arrive in increasing order.
template <typename Store>
double InOrderFill(const SecondaryConfig& c, bool inTxn) {
  Column ordered;
  for (uint64_t i = 1; i <= c.rows; ++i) ordered.push_back(2 * i);
  Store s;
  s.Create(Scratch(std::string(Store::kName) + "_in_order.db"), 1);
  Load(s, {&ordered}, 1, inTxn);
  s.Close();
  return s.LeafFill(c.rows);
}

struct StoreFigures {
  LoadFigures one, oneInTxn, three, threeInTxn;  // SQLite: only one and three
  DeleteFigures deletes;
};

struct Fill {
  double value = 0;
};

// ---------------------------------------------------------------- report ----

Must FillAtLeast(double fill, double bound) {
  char text[16];
  std::snprintf(text, sizeof text, ">= %.0f%%", bound * 100);
  return {text, fill >= bound};
}

Must NotAbove(double inTxn, double outside) { return {"<= outside", inTxn <= outside}; }

void Print(const SecondaryConfig& c, const StoreFigures& h, const StoreFigures& s, double hOrdered,
           double sOrdered) {
  std::printf(
      "\nsecondary indexes: %llu rows (ID, random 63-bit keys K1 [K2 K3] each indexed, "
      "a 32-byte name), indexes made before the load; SQLite loads in one transaction\n\n",
      static_cast<unsigned long long>(c.rows));
  const std::string range = "range of " + std::to_string(c.rangeRows) + " rows through K1";
  const std::string among =
      "delete " + std::to_string(c.deletes) + " of " + std::to_string(c.deleteRows) + " rows, K1 ";
  PrintTable({
      {"load, 1 index, outside a transaction", h.one.seconds, s.one.seconds, 1e3, "ms",
       RatioAtMost(h.one.seconds, s.one.seconds, 1.5)},
      {"  peak memory above start", h.one.peakMiB, s.one.peakMiB, 1, "MiB"},
      {"  written", h.one.writtenMiB, s.one.writtenMiB, 1, "MiB"},
      {"load, 1 index, in one transaction", h.oneInTxn.seconds, s.one.seconds, 1e3, "ms",
       NotAbove(h.oneInTxn.seconds, h.one.seconds)},
      {"  peak memory above start", h.oneInTxn.peakMiB, s.one.peakMiB, 1, "MiB"},
      {"  written", h.oneInTxn.writtenMiB, s.one.writtenMiB, 1, "MiB"},
      {"load, 3 indexes, outside a transaction", h.three.seconds, s.three.seconds, 1e3, "ms",
       RatioAtMost(h.three.seconds, s.three.seconds, 1.5)},
      {"  peak memory above start", h.three.peakMiB, s.three.peakMiB, 1, "MiB"},
      {"  written", h.three.writtenMiB, s.three.writtenMiB, 1, "MiB"},
      {"load, 3 indexes, in one transaction", h.threeInTxn.seconds, s.three.seconds, 1e3, "ms",
       NotAbove(h.threeInTxn.seconds, h.three.seconds)},
      {"  peak memory above start", h.threeInTxn.peakMiB, s.three.peakMiB, 1, "MiB"},
      {"  written", h.threeInTxn.writtenMiB, s.three.writtenMiB, 1, "MiB"},
      {"lookup through K1, warm", h.one.lookup, s.one.lookup, 1e6, "us"},
      {range, h.one.range, s.one.range, 1e6, "us"},
      {among + "of 2 values, per row", h.deletes.twoValues, s.deletes.twoValues, 1e6, "us"},
      {among + "unique, per row", h.deletes.unique, s.deletes.unique, 1e6, "us"},
      {"leaf fill of K1, in-order load", hOrdered, sOrdered, 100, "%", FillAtLeast(hOrdered, 0.85)},
      {"leaf fill of K1, random keys", h.one.leafFill, s.one.leafFill, 100, "%",
       FillAtLeast(h.one.leafFill, 0.65)},
  });
}

}  // namespace

void RunSecondaryWorkloads(const SecondaryConfig& c, int repeat) {
  const SecondaryKeys keys(c);
  const auto harborLoad = [&](size_t indexes, bool inTxn, bool readBack) {
    return InChild<LoadFigures>(
        "harbor load", [&] { return LoadJob<HarborSecondary>(c, keys, indexes, inTxn, readBack); });
  };
  const auto sqliteLoad = [&](size_t indexes, bool readBack) {
    return InChild<LoadFigures>("SQLite load", [&] {
      return LoadJob<SqliteSecondary>(c, keys, indexes, /*inTxn=*/true, readBack);
    });
  };
  std::vector<StoreFigures> h, s;
  for (int r = 0; r < repeat; ++r) {
    // Alternating, so that a slow spell of the machine does not fall on one
    // store only.
    StoreFigures hf, sf;
    // harbor reads back from the file it loaded outside a transaction.
    hf.one = harborLoad(1, /*inTxn=*/false, /*readBack=*/true);
    sf.one = sqliteLoad(1, /*readBack=*/true);
    hf.oneInTxn = harborLoad(1, /*inTxn=*/true, /*readBack=*/false);
    hf.three = harborLoad(3, /*inTxn=*/false, /*readBack=*/false);
    sf.three = sqliteLoad(3, /*readBack=*/false);
    hf.threeInTxn = harborLoad(3, /*inTxn=*/true, /*readBack=*/false);
    hf.deletes =
        InChild<DeleteFigures>("harbor deletes", [&] { return DeleteJob<HarborSecondary>(keys); });
    sf.deletes =
        InChild<DeleteFigures>("SQLite deletes", [&] { return DeleteJob<SqliteSecondary>(keys); });
    h.push_back(hf);
    s.push_back(sf);
  }
  // A fill does not vary between runs: measured once.
  const Fill hOrdered = InChild<Fill>(
      "harbor fill", [&] { return Fill{InOrderFill<HarborSecondary>(c, /*inTxn=*/false)}; });
  const Fill sOrdered = InChild<Fill>(
      "SQLite fill", [&] { return Fill{InOrderFill<SqliteSecondary>(c, /*inTxn=*/true)}; });
  Print(c, Best(h), Best(s), hOrdered.value, sOrdered.value);
}

}  // namespace compare
