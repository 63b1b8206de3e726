// Scans through the index kinds that keep no single sorted structure: a time
// index (time order, or row-id order as the default scan of the table whose
// rows it stores) and compose chains (key order; a signed key numerically),
// equal keys in row-id order. Checked against a model of the rows for
// inserts in several orders, with duplicates, deletes and updates, ranges,
// seeks, and rows changed between the steps of a scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/db_fixture.h"
#include "support/scan_rows.h"
#include "support/seed.h"

namespace harbor::core {
namespace {

// Both tables hold the same rows: "Events" in a time index on Time,
// "Coded" in a primary index on ID (the row id "Events" gave the row), with a
// compose chain on Code and one on the signed Level.
const std::vector<FieldInfo> kEventFields = {{FieldType_8byte, "ID"},
                                             {FieldType_8byte, "Time"},
                                             {FieldType_8byte, "Code"},
                                             {FieldType_2byte, "Level"},
                                             {FieldType_16byte, "Note"}};

struct Event {
  uint64_t time = 0;
  uint64_t code = 0;
  int16_t level = 0;
};

ByteString LevelKey(int16_t v) {
  const auto u = static_cast<uint16_t>(v);
  return {static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
}

// One index as a scan reads it: the stored key of a row, and that key mapped
// so that byte order is the scan's order (a signed key's sign bit flipped).
struct ScannedIndex {
  const char* table;
  const char* name;  // "" for the default scan
  std::function<ByteString(uint64_t id, const Event&)> key;
  bool signedKey = false;

  ByteString Ordered(ByteString k) const {
    if (signedKey && !k.empty()) k[0] ^= 0x80;
    return k;
  }
};

const ScannedIndex kIndexes[] = {
    {"Events", "by_time", [](uint64_t, const Event& e) { return EncodeKey(e.time); }},
    {"Events", "", [](uint64_t id, const Event&) { return EncodeKey(id); }},
    {"Coded", "by_code", [](uint64_t, const Event& e) { return EncodeKey(e.code); }},
    {"Coded", "by_level", [](uint64_t, const Event& e) { return LevelKey(e.level); }, true},
};

// (row id, stored key) in the order a scan returns them.
using Rows = testing::ScannedRows;

class ChainScanTest : public testing::SimDbTest {
 public:
  void SetUp() override {
    OpenDb();
    auto t = db_->CreateTable("Events", kEventFields);
    ASSERT_TRUE(t.ok()) << t.error().message();
    table_ = *t;
    ASSERT_TRUE(table_->CreateIndex("by_time", kIndexTime, {1}).ok());
    auto c = db_->CreateTable("Coded", kEventFields);
    ASSERT_TRUE(c.ok()) << c.error().message();
    coded_ = *c;
    ASSERT_TRUE(coded_->CreateIndex("pk", kIndexPrimary, {0}).ok());
    ASSERT_TRUE(coded_->CreateIndex("by_code", kIndexCompose, {2}).ok());
    ASSERT_TRUE(coded_->CreateIndex("by_level", kIndexCompose, {3}).ok());
  }
  // A new database, empty.
  void Fresh() {
    db_.reset();
    disk_ = testing::SimDisk::Create();
    model_.clear();
    SetUp();
  }
  void Reopen() {
    ASSERT_TRUE(db_->Close().ok());
    OpenDb();
    table_ = db_->FindTable("Events");
    coded_ = db_->FindTable("Coded");
    ASSERT_NE(nullptr, table_);
    ASSERT_NE(nullptr, coded_);
  }
  harbor::Table* TableOf(const ScannedIndex& ix) {
    return std::string(ix.table) == "Events" ? table_ : coded_;
  }

  static std::vector<FieldValue> Fields(const Event& e, uint64_t id = 0) {
    return {{"ID", id},
            {"Time", e.time},
            {"Code", e.code},
            {"Level", e.level},
            {"Note", ToBytes("t" + std::to_string(e.time))}};
  }
  uint64_t Insert(const Event& e) {
    auto id = table_->InsertRow(Fields(e));
    EXPECT_TRUE(id.ok()) << id.error().message();
    if (!id.ok()) return 0;
    auto same = coded_->InsertRow(Fields(e, *id));
    EXPECT_TRUE(same.ok() && *same == *id) << (same.ok() ? "" : same.error().message());
    model_[*id] = e;
    return *id;
  }
  void Delete(uint64_t id) {
    ASSERT_TRUE(table_->DeleteRow("by_time", EncodeKey(model_.at(id).time)).ok()) << id;
    ASSERT_TRUE(coded_->DeleteRow("pk", EncodeKey(id)).ok()) << id;
    model_.erase(id);
  }
  // Rewrites row `id` (found by its time, which must be unique) with `e`.
  void Update(uint64_t id, const Event& e) {
    Error err = table_->UpdateRow("by_time", EncodeKey(model_.at(id).time), Fields(e));
    ASSERT_TRUE(err.ok()) << err.message();
    err = coded_->UpdateRow("pk", EncodeKey(id), Fields(e, id));
    ASSERT_TRUE(err.ok()) << err.message();
    model_[id] = e;
  }

  // The rows of `ix` whose keys lie in [first, last], in the scan's order.
  Rows Want(const ScannedIndex& ix, const std::optional<ByteString>& first = std::nullopt,
            const std::optional<ByteString>& last = std::nullopt) const {
    std::vector<std::tuple<ByteString, uint64_t, ByteString>> sorted;
    for (const auto& [id, e] : model_) {
      const ByteString k = ix.key(id, e);
      const ByteString o = ix.Ordered(k);
      if (first && o < ix.Ordered(*first)) continue;
      if (last && o > ix.Ordered(*last)) continue;
      sorted.emplace_back(o, id, k);
    }
    std::sort(sorted.begin(), sorted.end());
    Rows rows;
    for (auto& [o, id, k] : sorted) rows.emplace_back(id, std::move(k));
    return rows;
  }
  // Every row a scan gives; each one's key must be the key of the fields it
  // comes with.
  Rows Scan(const ScannedIndex& ix, const std::optional<ByteString>& first = std::nullopt,
            const std::optional<ByteString>& last = std::nullopt) {
    Rows rows;
    const Error err =
        TableOf(ix)->Scan({.index = ix.name, .first = first, .last = last}, [&](const Row& r) {
          rows.emplace_back(r.rowID, r.key);
          EXPECT_EQ(ix.key(r.rowID, FromFields(r)), r.key) << "row " << r.rowID;
          return true;
        });
    EXPECT_TRUE(err.ok()) << err.message();
    return rows;
  }
  static Rows Read(RowIterator& it, size_t count = SIZE_MAX) {
    return testing::ReadRows(it, count);
  }
  static Event FromFields(const Row& r) {
    return {std::get<uint64_t>(r.fields.at(1).value), std::get<uint64_t>(r.fields.at(2).value),
            std::get<int16_t>(r.fields.at(3).value)};
  }

  harbor::Table* table_ = nullptr;
  harbor::Table* coded_ = nullptr;
  std::map<uint64_t, Event> model_;
};

// Bounds of a range case, picked from the keys a scan of the index gives.
ByteString Between(const ByteString& k) {
  ByteString b = k;
  for (size_t i = b.size(); i-- > 0;) {
    if (++b[i] != 0) break;
  }
  return b;
}

TEST_F(ChainScanTest, EveryOrderOfInsertsScansLikeTheModelWithRangesAndSeeks) {
  const uint64_t seed = testing::SeedFromEnv(31);
  SCOPED_TRACE("HARBOR_SEED=" + std::to_string(seed));
  // More rows than one batch of 8-byte keys holds, so a scan refills; a few
  // codes and levels only, so their runs span chain pages and batches.
  constexpr uint64_t kRows = 3500;
  enum Order { kAscending, kDescending, kRandom };
  for (const Order order : {kAscending, kDescending, kRandom}) {
    SCOPED_TRACE("insert order " + std::to_string(order));
    Fresh();
    std::mt19937_64 rng(seed + order);
    std::vector<uint64_t> times(kRows);
    for (uint64_t i = 0; i < kRows; ++i) times[i] = 1000 + 10 * i;
    if (order == kDescending) std::reverse(times.begin(), times.end());
    if (order == kRandom) std::shuffle(times.begin(), times.end(), rng);
    std::vector<uint64_t> ids;
    for (const uint64_t t : times) {
      ids.push_back(Insert({t, rng() % 40 * 1000, static_cast<int16_t>(int(rng() % 21) - 10)}));
    }
    // Deletes, and updates that move rows to other times, codes and levels.
    for (size_t i = 0; i < ids.size(); i += 7) Delete(ids[i]);
    for (size_t i = 3; i < ids.size(); i += 11) {
      if (model_.count(ids[i]) == 0) continue;
      Update(ids[i], {model_.at(ids[i]).time + 5, rng() % 40 * 1000 + 500,
                      static_cast<int16_t>(int(rng() % 21) - 10)});
    }
    ASSERT_NO_FATAL_FAILURE(Reopen());

    for (const ScannedIndex& ix : kIndexes) {
      SCOPED_TRACE(std::string("index \"") + ix.name + "\"");
      const Rows all = Want(ix);
      ASSERT_EQ(model_.size(), all.size());
      ASSERT_EQ(all, Scan(ix));
      // Keys of rows a quarter and three quarters in, and keys between keys.
      const ByteString lo = all[all.size() / 4].second, hi = all[3 * all.size() / 4].second;
      const ByteString top = all.back().second;
      const std::pair<std::optional<ByteString>, std::optional<ByteString>> ranges[] = {
          {lo, hi},                      // closed
          {lo, std::nullopt},            // open above
          {std::nullopt, hi},            // open below
          {Between(lo), Between(hi)},    // bounds between keys (or on the next)
          {lo, lo},                      // one key, maybe held by several rows
          {hi, lo},                      // first above last: nothing
          {Between(top), std::nullopt},  // above every key
      };
      for (const auto& [first, last] : ranges) {
        SCOPED_TRACE("range case " + std::to_string(&first - &ranges[0].first));
        EXPECT_EQ(Want(ix, first, last), Scan(ix, first, last));
      }

      // Seeks forwards, back, and past the end.
      auto it = TableOf(ix)->Scan({.index = ix.name});
      ASSERT_TRUE(it.ok()) << it.error().message();
      const Rows head = Read(**it, 100);
      ASSERT_EQ(Rows(all.begin(), all.begin() + 100), head);
      ASSERT_TRUE((*it)->Seek(hi).ok());
      EXPECT_EQ(Want(ix, hi), Read(**it));
      ASSERT_TRUE((*it)->Seek(lo).ok());
      EXPECT_EQ(Want(ix, lo), Read(**it));
      ASSERT_TRUE((*it)->Seek(Between(top)).ok());
      EXPECT_EQ(Rows(), Read(**it));
      // A seek below the first bound lands on it.
      auto ranged = TableOf(ix)->Scan({.index = ix.name, .first = lo, .last = hi});
      ASSERT_TRUE(ranged.ok());
      ASSERT_TRUE((*ranged)->Seek(all.front().second).ok());
      EXPECT_EQ(Want(ix, lo, hi), Read(**ranged));
    }
  }
}

// Rows changed from inside a scan's visitor, around its position: the scan
// carries on after the last (key, row id) it returned.
TEST_F(ChainScanTest, ChangesMadeDuringAScanAreSeenAsTheyStandWhenReached) {
  struct Case {
    const ScannedIndex* index;
    std::vector<Event> start;
    size_t changeAfter;  // rows returned before the change
    std::function<void(ChainScanTest&)> change;
    std::vector<std::pair<uint64_t, uint64_t>> want;  // (time, code) of each row returned
  };
  const ScannedIndex& byTime = kIndexes[0];
  const ScannedIndex& byCode = kIndexes[2];
  const auto id = [](ChainScanTest& t, uint64_t time) {
    for (const auto& [i, e] : t.model_) {
      if (e.time == time) return i;
    }
    return uint64_t{0};
  };
  const Case cases[] = {
      {&byTime,
       {{10, 1, 0}, {20, 1, 0}, {30, 1, 0}, {40, 1, 0}, {50, 1, 0}, {60, 1, 0}},
       2,
       [&](ChainScanTest& t) {
         t.Delete(id(t, 30));              // the next row: not met
         t.Insert({5, 1, 0});              // behind: not met
         t.Insert({45, 1, 0});             // ahead: met
         t.Update(id(t, 10), {55, 2, 0});  // returned, moved ahead: met again
         t.Update(id(t, 50), {15, 3, 0});  // moved behind: not met
         t.Update(id(t, 60), {60, 9, 0});  // changed in place: met as it is
       },
       {{10, 1}, {20, 1}, {40, 1}, {45, 1}, {55, 2}, {60, 9}}},
      {&byCode,
       {{10, 7, 0}, {20, 7, 0}, {30, 7, 0}, {40, 8, 0}, {50, 8, 0}},
       2,
       [&](ChainScanTest& t) {
         t.Delete(id(t, 30));              // same key, next row id: not met
         t.Insert({60, 7, 0});             // same key, larger row id: met
         t.Insert({70, 6, 0});             // a key behind: not met
         t.Update(id(t, 10), {10, 9, 0});  // returned, its key moved ahead: met again
         t.Update(id(t, 50), {50, 1, 0});  // moved behind: not met
       },
       {{10, 7}, {20, 7}, {60, 7}, {40, 8}, {10, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index->name);
    Fresh();
    for (const Event& e : c.start) Insert(e);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    const Error err = TableOf(*c.index)->Scan({.index = c.index->name}, [&](const Row& r) {
      const Event e = FromFields(r);
      EXPECT_EQ(c.index->key(r.rowID, e), r.key);
      got.emplace_back(e.time, e.code);
      if (got.size() == c.changeAfter) c.change(*this);
      return true;
    });
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(c.want, got);
  }
}

TEST_F(ChainScanTest, BoundsAndSeekKeysOfAnotherWidthAreRefused) {
  Insert({1, 2, 3});
  struct Case {
    harbor::Table* table;
    ScanOptions options;
    const char* says;
  } cases[] = {
      {table_, {.index = "by_time", .first = ByteString(4, 0)}, "4 bytes"},
      {coded_, {.index = "by_level", .last = EncodeKey(1)}, "8 bytes"},
      {table_, {.index = "", .first = ByteString(2, 0)}, "2 bytes"},
  };
  for (const Case& c : cases) {
    auto it = c.table->Scan(c.options);
    ASSERT_FALSE(it.ok()) << c.says;
    EXPECT_EQ(ErrorCode::kInvalidArgument, it.error().code());
    EXPECT_NE(std::string::npos, it.error().message().find(c.says)) << it.error().message();
  }
  for (const ScannedIndex& ix : kIndexes) {
    const char* index = ix.name;
    auto it = TableOf(ix)->Scan({.index = index});
    ASSERT_TRUE(it.ok()) << index;
    EXPECT_EQ(ErrorCode::kInvalidArgument, (*it)->Seek(ByteString(3, 0)).code()) << index;
    auto row = (*it)->Next();
    ASSERT_TRUE(row.ok() && *row) << index << ": a refused seek leaves the position";
  }
}

}  // namespace
}  // namespace harbor::core
