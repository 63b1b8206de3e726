// Scans in both directions checked step by step against a model of the rows:
// every index kind, random bounds and seeks, and rows changed between steps.
// The trees are several levels deep (a 256-byte key leaves room for about 60
// entries a node) and the secondary keys repeat, so a key's run spans leaves
// and a reverse step has to find its way back through the parents.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/db/database.h"
#include "core/index/btree/bt_node.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace harbor::core {
namespace {

// "Keyed" stores its rows in a primary index on ID, with secondary trees on
// the signed Grp (few values, long runs), the signed S32 and the wide Name
// (few values as well), and a compose chain on Grp. "Timed" holds the same
// rows in a time index on Time, under the same row ids.
const std::vector<FieldInfo> kFields = {{FieldType_8byte, "ID"},
                                        {FieldType_4byte, "S32"},
                                        {FieldType_2byte, "Grp"},
                                        {FieldType_256byte, "Name"},
                                        {FieldType_8byte, "Time"}};
constexpr size_t kNameWidth = 256;

struct Rec {
  int32_t s32 = 0;
  int16_t grp = 0;
  std::string name;
  uint64_t time = 0;
};

ByteString BE(uint64_t v, size_t width) {
  ByteString b(width, 0);
  for (size_t i = 0; i < width; ++i) b[width - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// One index as a scan reads it: the stored key of a row, and whether that
// key is a signed integer (read numerically: sign bit flipped, byte order).
struct Ix {
  const char* table;
  const char* name;  // "" for the table's default scan
  ByteString (*key)(uint64_t id, const Rec&);
  bool signedKey = false;

  ByteString Ordered(ByteString k) const {
    if (signedKey && !k.empty()) k[0] ^= 0x80;
    return k;
  }
};

const Ix kIndexes[] = {
    {"Keyed", "", [](uint64_t id, const Rec&) { return BE(id, 8); }},
    {"Keyed", "by_grp", [](uint64_t, const Rec& r) { return BE(static_cast<uint16_t>(r.grp), 2); },
     true},
    {"Keyed", "by_s32", [](uint64_t, const Rec& r) { return BE(static_cast<uint32_t>(r.s32), 4); },
     true},
    {"Keyed", "by_name",
     [](uint64_t, const Rec& r) {
       ByteString k = ToBytes(r.name);
       k.resize(kNameWidth, 0);
       return k;
     }},
    {"Keyed", "grp_chain",
     [](uint64_t, const Rec& r) { return BE(static_cast<uint16_t>(r.grp), 2); }, true},
    {"Timed", "by_time", [](uint64_t, const Rec& r) { return BE(r.time, 8); }},
    {"Timed", "", [](uint64_t id, const Rec&) { return BE(id, 8); }},
};

// An index's entries in its scan order: ordered key, row id, stored key.
using Entry = std::tuple<ByteString, uint64_t, ByteString>;

class ReverseScanTest : public testing::SimDbTest {
 protected:
  void SetUp() override {
    OpenDb();
    auto k = db_->CreateTable("Keyed", kFields);
    ASSERT_TRUE(k.ok()) << k.error().message();
    keyed_ = *k;
    ASSERT_TRUE(keyed_->CreateIndex("pk", kIndexPrimary, {0}).ok());
    ASSERT_TRUE(keyed_->CreateIndex("by_grp", kIndexSecondary, {2}).ok());
    ASSERT_TRUE(keyed_->CreateIndex("by_s32", kIndexSecondary, {1}).ok());
    ASSERT_TRUE(keyed_->CreateIndex("by_name", kIndexSecondary, {3}).ok());
    ASSERT_TRUE(keyed_->CreateIndex("grp_chain", kIndexCompose, {2}).ok());
    auto t = db_->CreateTable("Timed", kFields);
    ASSERT_TRUE(t.ok()) << t.error().message();
    timed_ = *t;
    ASSERT_TRUE(timed_->CreateIndex("by_time", kIndexTime, {4}).ok());
  }

  harbor::Table* TableOf(const Ix& ix) const {
    return std::string(ix.table) == "Keyed" ? keyed_ : timed_;
  }
  uint64_t Pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  // A new row's values: S32 from all over its range, Grp and Name from a
  // few values each, and a time no other row has.
  Rec RandomRec() {
    const auto s32 = static_cast<int32_t>(static_cast<uint32_t>(rng_()));
    return {Pick(4) == 0 ? s32 : static_cast<int32_t>(Pick(2001)) - 1000,
            static_cast<int16_t>(static_cast<int>(Pick(47)) - 23),
            "name-" + std::to_string(Pick(40)), ++lastTime_};
  }
  static std::vector<FieldValue> Fields(const Rec& r, uint64_t id) {
    return {
        {"ID", id}, {"S32", r.s32}, {"Grp", r.grp}, {"Name", ToBytes(r.name)}, {"Time", r.time}};
  }

  void Insert(const Rec& r) {
    auto id = timed_->InsertRow(Fields(r, 0));
    ASSERT_TRUE(id.ok()) << id.error().message();
    auto same = keyed_->InsertRow(Fields(r, *id));
    ASSERT_TRUE(same.ok()) << same.error().message();
    ASSERT_EQ(*id, *same);
    model_[*id] = r;
    sorted_.clear();
  }
  void Delete(uint64_t id) {
    ASSERT_TRUE(timed_->DeleteRow("by_time", BE(model_.at(id).time, 8)).ok()) << id;
    ASSERT_TRUE(keyed_->DeleteRow("pk", BE(id, 8)).ok()) << id;
    model_.erase(id);
    sorted_.clear();
  }
  void Update(uint64_t id, const Rec& r) {
    Error err = timed_->UpdateRow("by_time", BE(model_.at(id).time, 8), Fields(r, id));
    ASSERT_TRUE(err.ok()) << err.message();
    err = keyed_->UpdateRow("pk", BE(id, 8), Fields(r, id));
    ASSERT_TRUE(err.ok()) << err.message();
    model_[id] = r;
    sorted_.clear();
  }
  uint64_t RandomID() {
    auto it = model_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(Pick(model_.size())));
    return it->first;
  }
  // One change between two steps of a scan: an insert, a delete, or an
  // update that moves the row to other keys.
  void Churn() {
    switch (Pick(3)) {
      case 0:
        return Insert(RandomRec());
      case 1:
        return Delete(RandomID());
      default:
        return Update(RandomID(), RandomRec());
    }
  }

  // The entries of `ix` in forward scan order.
  const std::vector<Entry>& Sorted(const Ix& ix) {
    std::vector<Entry>& s = sorted_[&ix];
    if (!s.empty() || model_.empty()) return s;
    for (const auto& [id, r] : model_) {
      const ByteString k = ix.key(id, r);
      s.emplace_back(ix.Ordered(k), id, k);
    }
    std::sort(s.begin(), s.end());
    return s;
  }

  // Where a scan stands: its bounds and direction, and the last (ordered
  // key, row id) it returned, or the ordered key its last seek named.
  struct Position {
    std::optional<ByteString> first, last;  // ordered
    bool reverse = false;
    std::optional<std::pair<ByteString, uint64_t>> after;
    std::optional<ByteString> from;
  };
  // The entry the next step must return, by the model as it is now.
  std::optional<Entry> Expected(const Ix& ix, const Position& p) {
    const std::vector<Entry>& s = Sorted(ix);
    const auto at = [](const ByteString& k, uint64_t id) { return Entry{k, id, {}}; };
    const auto less = [](const Entry& a, const Entry& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    };
    const auto lower = [&](const Entry& e) {
      return std::lower_bound(s.begin(), s.end(), e, less);
    };
    const auto upper = [&](const Entry& e) {
      return std::upper_bound(s.begin(), s.end(), e, less);
    };
    if (!p.reverse) {
      auto it = p.first ? lower(at(*p.first, 0)) : s.begin();
      if (p.after) {
        it = std::max(it, upper(at(p.after->first, p.after->second)));
      } else if (p.from) {
        it = std::max(it, lower(at(*p.from, 0)));
      }
      if (it == s.end() || (p.last && std::get<0>(*it) > *p.last)) return std::nullopt;
      return *it;
    }
    auto end = p.last ? upper(at(*p.last, UINT64_MAX)) : s.end();
    if (p.after) {
      end = std::min(end, lower(at(p.after->first, p.after->second)));
    } else if (p.from) {
      end = std::min(end, upper(at(*p.from, UINT64_MAX)));
    }
    if (end == s.begin() || (p.first && std::get<0>(*(end - 1)) < *p.first)) return std::nullopt;
    return *(end - 1);
  }

  // A key to bound or seek with: one a row has, or one next to it, or one
  // beyond every row.
  ByteString RandomKey(const Ix& ix) {
    const std::vector<Entry>& s = Sorted(ix);
    ByteString k = s.empty() ? ix.key(0, Rec{}) : std::get<2>(s[Pick(s.size())]);
    switch (Pick(4)) {
      case 0:
        ++k.back();  // may wrap: a key just below instead
        break;
      case 1:
        --k.back();
        break;
      case 2:
        if (Pick(4) == 0)
          std::fill(k.begin(), k.end(), static_cast<uint8_t>(Pick(2) == 0 ? 0x00 : 0xFF));
        break;
      default:
        break;
    }
    return k;
  }

  // One scan of `ix` walked step by step against the model: every row it
  // gives must be the one the model says comes next, as the row stands
  // then. Now and then a seek; with `churn`, rows change between steps.
  void Walk(const Ix& ix, bool reverse, size_t steps, bool churn) {
    Position p;
    p.reverse = reverse;
    ScanOptions o{.index = ix.name, .reverse = reverse};
    if (Pick(2) == 0) o.first = RandomKey(ix);
    if (Pick(2) == 0) o.last = RandomKey(ix);
    if (o.first) p.first = ix.Ordered(*o.first);
    if (o.last) p.last = ix.Ordered(*o.last);
    auto it = TableOf(ix)->Scan(o);
    ASSERT_TRUE(it.ok()) << it.error().message();
    for (size_t step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const uint64_t r = Pick(20);
      if (r == 0) {
        const ByteString k = RandomKey(ix);
        ASSERT_TRUE((*it)->Seek(k).ok());
        p.after.reset();
        p.from = ix.Ordered(k);
        continue;
      }
      if (churn && r <= 3) {
        ASSERT_NO_FATAL_FAILURE(Churn());
        continue;
      }
      const std::optional<Entry> want = Expected(ix, p);
      Result<std::optional<Row>> got = (*it)->Next();
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(want.has_value(), got->has_value())
          << (want ? "the scan ended early"
                   : "a row past the end: " + std::to_string((*got)->rowID));
      if (!want) continue;
      const auto& [ordered, id, stored] = *want;
      ASSERT_EQ(id, (*got)->rowID);
      ASSERT_EQ(stored, (*got)->key) << "row " << id;
      const Rec& rec = model_.at(id);
      ASSERT_EQ(rec.time, std::get<uint64_t>((*got)->fields.at(4).value)) << "row " << id;
      p.after.emplace(ordered, id);
    }
  }

  // Levels of the tree of the "Keyed" index `name`, down its first entries.
  size_t Depth(std::string_view name) {
    core::DB& engine = EngineOf(*db_);
    uint32_t pid = 0;
    for (const IndexMeta& m : engine.FindTable("Keyed")->indexMeta->metas()) {
      if (m.Name() == name) pid = m.EntryPage;
    }
    for (size_t depth = 1; depth <= btMaxDepth; ++depth) {
      Result<btNode> n = btLoad(engine.handle(), pid, 0);
      if (!n.ok()) {
        ADD_FAILURE() << n.error().message();
        return 0;
      }
      if (n->isLeaf()) return depth;
      pid = n->pid(0);
    }
    return 0;
  }

  harbor::Table* keyed_ = nullptr;
  harbor::Table* timed_ = nullptr;
  std::map<uint64_t, Rec> model_;
  std::map<const Ix*, std::vector<Entry>> sorted_;
  std::mt19937_64 rng_;
  uint64_t lastTime_ = 0;
};

TEST_F(ReverseScanTest, BothDirectionsFollowTheModelWithBoundsSeeksAndChanges) {
  const uint64_t seed = testing::SeedFromEnv(23);
  SCOPED_TRACE("HARBOR_SEED=" + std::to_string(seed));
  rng_.seed(seed);
  // Times are handed out in order, but the rows go in shuffled, so every
  // tree splits in the middle as well as at its end.
  constexpr size_t kRows = 4000;
  std::vector<Rec> recs;
  for (size_t i = 0; i < kRows; ++i) recs.push_back(RandomRec());
  std::shuffle(recs.begin(), recs.end(), rng_);
  for (const Rec& r : recs) ASSERT_NO_FATAL_FAILURE(Insert(r));
  for (size_t i = 0; i < kRows / 10; ++i) ASSERT_NO_FATAL_FAILURE(Delete(RandomID()));

  // Levels of several nodes each: a step back has to climb more than one.
  EXPECT_GE(Depth("pk"), 2u);
  EXPECT_GE(Depth("by_grp"), 2u);
  EXPECT_GE(Depth("by_name"), 3u);
  for (const Ix& ix : kIndexes) {
    SCOPED_TRACE(std::string(ix.table) + " index \"" + ix.name + "\"");
    // Whole scans both ways first: one the mirror of the other.
    for (const bool reverse : {false, true}) {
      std::vector<uint64_t> ids;
      ASSERT_TRUE(TableOf(ix)
                      ->Scan({.index = ix.name, .reverse = reverse},
                             [&](const Row& row) {
                               ids.push_back(row.rowID);
                               return true;
                             })
                      .ok());
      std::vector<uint64_t> want;
      for (const Entry& e : Sorted(ix)) want.push_back(std::get<1>(e));
      if (reverse) std::reverse(want.begin(), want.end());
      ASSERT_EQ(want, ids) << (reverse ? "reverse" : "forward");
    }
    for (size_t walk = 0; walk < 12; ++walk) {
      const bool reverse = walk % 2 == 1;
      const bool churn = walk >= 8;
      SCOPED_TRACE("walk " + std::to_string(walk) + (reverse ? " reverse" : " forward") +
                   (churn ? " with changes" : ""));
      ASSERT_NO_FATAL_FAILURE(Walk(ix, reverse, 300, churn));
    }
  }
}

}  // namespace
}  // namespace harbor::core
