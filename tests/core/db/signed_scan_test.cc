// Scans through secondary indexes whose key field is a signed integer: the
// trees keep the keys' stored bytes, where a negative value sorts after every
// other, yet the rows come back in numeric order, with bounds and seeks read
// numerically. Other key fields keep the stored bytes' order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/db_fixture.h"
#include "support/scan_rows.h"

namespace harbor::core {
namespace {

const std::vector<FieldInfo> kNums = {{FieldType_8byte, "ID"},
                                      {FieldType_2byte, "S16"},
                                      {FieldType_4byte, "S32"},
                                      {FieldType_8byte, "U64"},
                                      {FieldType_16byte, "Tag"}};

// S32 holds n * kS32Scale where S16 holds n, so its keys differ in the high
// bytes as well as the low ones; the 16-bit extremes scaled still fit.
constexpr int64_t kS32Scale = 0xFFFF;

struct Num {
  uint64_t id;
  int16_t s16;
  int32_t s32;
};

// The row of `n`: U64 holds S32 widened and read unsigned, Tag the two
// stored bytes of S16; both are scanned in byte order.
std::vector<FieldValue> RowOf(const Num& n) {
  const auto s16 = static_cast<uint16_t>(n.s16);
  return {{"ID", n.id},
          {"S16", n.s16},
          {"S32", n.s32},
          {"U64", static_cast<uint64_t>(static_cast<int64_t>(n.s32))},
          {"Tag", ByteString{static_cast<uint8_t>(s16 >> 8), static_cast<uint8_t>(s16)}}};
}

// A signed key field, its value in a row, and a value as that field takes it.
struct SignedIndex {
  const char* name;
  int64_t scale;  // a case's number n stands for the value n * scale
  int64_t (*of)(const Num&);
  Value (*value)(int64_t);
};
const SignedIndex kSignedIndexes[] = {
    {"by_s16", 1, [](const Num& n) -> int64_t { return n.s16; },
     [](int64_t v) -> Value { return static_cast<int16_t>(v); }},
    {"by_s32", kS32Scale, [](const Num& n) -> int64_t { return n.s32; },
     [](int64_t v) -> Value { return static_cast<int32_t>(v); }},
};

// (row id, key) of each row as a scan returns them.
using Rows = testing::ScannedRows;

class SignedScanTest : public testing::SimDbTest {
 protected:
  void SetUp() override {
    OpenDb();
    auto t = db_->CreateTable("Nums", kNums);
    ASSERT_TRUE(t.ok()) << t.error().message();
    table_ = *t;
    const std::vector<std::pair<const char*, uint8_t>> indexes = {{"pk", kIndexPrimary},
                                                                  {"by_s16", kIndexSecondary},
                                                                  {"by_s32", kIndexSecondary},
                                                                  {"by_u64", kIndexSecondary},
                                                                  {"by_tag", kIndexSecondary}};
    for (size_t f = 0; f < indexes.size(); ++f) {
      const std::vector<uint8_t> key = {static_cast<uint8_t>(f)};
      ASSERT_TRUE(table_->CreateIndex(indexes[f].first, indexes[f].second, key).ok());
    }
    // More rows than one leaf of either tree holds; a few keys
    // held twice, among them the last negative and the first non-negative.
    std::vector<int> values;
    for (int v = -1000; v <= 1000; ++v) values.push_back(v);
    values.insert(values.end(), {-23, -1, -1, 0});
    for (int v : values) {
      nums_.push_back(
          {nums_.size() + 1, static_cast<int16_t>(v), static_cast<int32_t>(v * kS32Scale)});
    }
    nums_.push_back({nums_.size() + 1, std::numeric_limits<int16_t>::min(),
                     std::numeric_limits<int32_t>::min()});
    nums_.push_back({nums_.size() + 1, std::numeric_limits<int16_t>::max(),
                     std::numeric_limits<int32_t>::max()});
    // Highest row id first: each key's entries reach the tree against
    // row-id order, which the scan still gives.
    for (auto n = nums_.rbegin(); n != nums_.rend(); ++n) {
      auto id = table_->InsertRow(RowOf(*n));
      ASSERT_TRUE(id.ok()) << id.error().message();
    }
  }

  ByteString Key(const std::string& index, const Value& value) {
    auto key = table_->IndexKey(index, {value});
    EXPECT_TRUE(key.ok()) << key.error().message();
    return key.ok() ? *key : ByteString();
  }
  // The key of `n` in `index`, which is on field "by_" + 1..4 of RowOf.
  ByteString Key(const std::string& index, const Num& n) {
    const std::vector<std::string> byField = {"", "by_s16", "by_s32", "by_u64", "by_tag"};
    const auto pos = std::find(byField.begin(), byField.end(), index) - byField.begin();
    return Key(index, RowOf(n).at(static_cast<size_t>(pos)).value);
  }

  // The rows a scan of signed index `f` gives between the values lo and hi,
  // in numeric order, equal keys in row-id order.
  Rows Want(const SignedIndex& f, int64_t lo, int64_t hi) {
    std::vector<std::tuple<int64_t, uint64_t, ByteString>> sorted;
    for (const Num& n : nums_) {
      if (f.of(n) >= lo && f.of(n) <= hi) sorted.emplace_back(f.of(n), n.id, Key(f.name, n));
    }
    std::sort(sorted.begin(), sorted.end());
    Rows rows;
    for (auto& [v, id, key] : sorted) rows.emplace_back(id, std::move(key));
    return rows;
  }

  Rows ScanRows(const ScanOptions& o) {
    Rows rows;
    const Error err = table_->Scan(o, [&](const Row& r) {
      rows.emplace_back(r.rowID, r.key);
      return true;
    });
    EXPECT_TRUE(err.ok()) << err.message();
    return rows;
  }
  // Up to `count` rows from `it`.
  static Rows Read(RowIterator& it, size_t count = SIZE_MAX) {
    return testing::ReadRows(it, count);
  }

  harbor::Table* table_ = nullptr;
  std::vector<Num> nums_;
};

// Bounds as numbers a case's index scales; none is an open end.
struct Bounds {
  std::optional<int64_t> first, last;
};

TEST_F(SignedScanTest, SignedKeysScanInNumericOrderWithBoundsAndSeeksAfterAReopen) {
  constexpr int64_t kMin16 = std::numeric_limits<int16_t>::min();
  constexpr int64_t kMax16 = std::numeric_limits<int16_t>::max();
  const Bounds bounds[] = {
      {},                      // the whole index
      {-20, -5},               // both negative
      {0, 7},                  // both non-negative, from zero
      {3, 23},                 //
      {-5, 3},                 // across zero
      {-1, 0},                 // the two keys either side of zero
      {-1, -1},                // one key, held twice
      {3, -5},                 // first above last: nothing
      {-5, -20},               //
      {0, -1},                 //
      {std::nullopt, -3},      // open ends
      {-3, std::nullopt},      //
      {4, std::nullopt},       //
      {std::nullopt, 4},       //
      {kMin16, -999},          // the extremes of the 16-bit field
      {999, kMax16},           //
      {kMax16, std::nullopt},  //
      {std::nullopt, kMin16},  //
  };
  struct SeekCase {
    Bounds bounds;
    size_t before;  // rows read before the seek
    int64_t to;
  };
  const SeekCase seeks[] = {
      {{}, 0, -10},                 // into the negative range
      {{}, 3, -1},                  // to the last negative key, and on across zero
      {{}, 0, 5},                   // into the non-negative range
      {{}, 1500, -250},             // backwards, across zero
      {{}, 600, -900},              // backwards within the negative range
      {{}, 1800, 0},                // backwards to zero
      {{}, 10, kMax16},             // to the top
      {{}, 10, kMin16},             // back to the very first key
      {{-5, 3}, 0, -10},            // below the first bound: from the bound
      {{-5, 3}, 6, -2},             // backwards inside a bound range
      {{-5, 3}, 0, 4},              // past the last bound: nothing
      {{std::nullopt, -7}, 2, -8},  // forwards under a last bound
  };

  for (const char* when : {"as written", "after a reopen"}) {
    SCOPED_TRACE(when);
    if (std::string(when) != "as written") {
      ASSERT_TRUE(db_->Close().ok());
      OpenDb();
      table_ = db_->FindTable("Nums");
      ASSERT_NE(nullptr, table_);
    }
    for (const SignedIndex& f : kSignedIndexes) {
      SCOPED_TRACE(f.name);
      const auto key = [&](std::optional<int64_t> n) {
        return n ? std::optional<ByteString>(Key(f.name, f.value(*n * f.scale))) : std::nullopt;
      };
      const auto lo = [&](const Bounds& b) { return b.first ? *b.first * f.scale : INT64_MIN; };
      const auto hi = [&](const Bounds& b) { return b.last ? *b.last * f.scale : INT64_MAX; };

      const Rows whole = ScanRows({.index = f.name});
      ASSERT_EQ(nums_.size(), whole.size());
      EXPECT_EQ(Want(f, INT64_MIN, INT64_MAX), whole);

      for (const Bounds& b : bounds) {
        SCOPED_TRACE("bounds case " + std::to_string(&b - bounds));
        EXPECT_EQ(Want(f, lo(b), hi(b)),
                  ScanRows({.index = f.name, .first = key(b.first), .last = key(b.last)}));
      }

      for (const SeekCase& c : seeks) {
        SCOPED_TRACE("seek case " + std::to_string(&c - seeks));
        auto it = table_->Scan(
            {.index = f.name, .first = key(c.bounds.first), .last = key(c.bounds.last)});
        ASSERT_TRUE(it.ok()) << it.error().message();
        const Rows range = Want(f, lo(c.bounds), hi(c.bounds));
        const Rows before = Read(**it, c.before);
        ASSERT_EQ(Rows(range.begin(), range.begin() + static_cast<ptrdiff_t>(c.before)), before);
        ASSERT_TRUE((*it)->Seek(*key(c.to)).ok());
        EXPECT_EQ(Want(f, std::max(c.to * f.scale, lo(c.bounds)), hi(c.bounds)), Read(**it));
      }
    }
  }
}

// The scan's position sits on the last negative key, the last key of the
// tree bytewise, when rows change: it carries on into the non-negative keys.
TEST_F(SignedScanTest, ChangesMadeAtTheLastNegativeKeyAreSeenWhenReached) {
  const SignedIndex& f = kSignedIndexes[0];
  const ByteString minusOne = Key(f.name, f.value(-1));
  const Rows start = Want(f, -3, 3);
  size_t lastNegative = 0;  // the last row of key -1, in `start`
  for (size_t i = 0; i < start.size(); ++i) {
    if (start[i].second == minusOne) lastNegative = i;
  }
  ASSERT_EQ(Key(f.name, f.value(0)), start.at(lastNegative + 1).second);

  Rows got;
  const Error err = table_->Scan(
      {.index = f.name, .first = Key(f.name, f.value(-3)), .last = Key(f.name, f.value(3))},
      [&](const Row& r) {
        got.emplace_back(r.rowID, r.key);
        if (got.size() != lastNegative + 1) return true;
        uint64_t next = nums_.size() + 1;
        for (const int16_t v : {-2, 0, 2}) {
          nums_.push_back({next++, v, static_cast<int32_t>(v * kS32Scale)});
          EXPECT_TRUE(table_->InsertRow(RowOf(nums_.back())).ok());
        }
        // The first row of key 0, still ahead.
        const uint64_t gone = start[lastNegative + 1].first;
        EXPECT_TRUE(table_->DeleteRow("pk", EncodeKey(gone)).ok());
        std::erase_if(nums_, [&](const Num& n) { return n.id == gone; });
        return true;
      });
  ASSERT_TRUE(err.ok()) << err.message();
  // What came up to the change, then the rows as they stand past its
  // position: the new -2 is behind it and not met, the new 0 and 2 are, and
  // the deleted 0 is not.
  Rows want(start.begin(), start.begin() + static_cast<ptrdiff_t>(lastNegative + 1));
  const Rows now = Want(f, 0, 3);
  want.insert(want.end(), now.begin(), now.end());
  EXPECT_EQ(want, got);
}

// Unsigned integer and string key fields order by their stored bytes, bounds
// included: the row holding the widened -1 comes last, as do Tags of
// negative S16 values.
TEST_F(SignedScanTest, UnsignedAndStringKeysKeepByteOrder) {
  for (const char* index : {"by_u64", "by_tag"}) {
    SCOPED_TRACE(index);
    std::vector<std::tuple<ByteString, uint64_t>> sorted;
    for (const Num& n : nums_) sorted.emplace_back(Key(index, n), n.id);
    std::sort(sorted.begin(), sorted.end());
    const auto want = [&](const ByteString& lo, const ByteString& hi) {
      Rows rows;
      for (const auto& [key, id] : sorted) {
        if (key >= lo && key <= hi) rows.emplace_back(id, key);
      }
      return rows;
    };
    const Num& three =
        *std::find_if(nums_.begin(), nums_.end(), [](const Num& n) { return n.s16 == 3; });
    const Num& minusFive =
        *std::find_if(nums_.begin(), nums_.end(), [](const Num& n) { return n.s16 == -5; });
    const ByteString lo = Key(index, three), hi = Key(index, minusFive);
    const Rows all = want(std::get<0>(sorted.front()), std::get<0>(sorted.back()));
    EXPECT_EQ(all, ScanRows({.index = index}));
    const Rows ranged = want(lo, hi);
    EXPECT_LT(300u, ranged.size()) << "bytewise, 3 to -5 takes in the top and the negatives";
    EXPECT_EQ(ranged, ScanRows({.index = index, .first = lo, .last = hi}));
  }
}

}  // namespace
}  // namespace harbor::core
