// The integrity check on sound files whose trees grew from keys arriving in
// every order. Routing never reads the first key of an internal node, so keys
// that arrive below it leave it out of date: a check holding it to the order
// took sound files for damaged ones. Every index kind is here, the B-trees
// with root, inner and leaf levels (256-byte secondary keys keep them small);
// the check must report nothing as built, after deletes that merge leaves,
// and after a reopen. Damage to an inner node must be reported without
// losing the rest of its tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/db/db.h"
#include "core/db/integrity_testing.h"
#include "core/index/btree/bt_node.h"
#include "core/index/btree/tree_testing.h"
#include "support/db_fixture.h"
#include "support/result_testing.h"
#include "support/seed.h"

namespace harbor::core {
namespace {

using testing::PageOf;
using testing::SimDisk;
using testing::SimOptions;

constexpr uint64_t kRows = 1200;

uint64_t Seed() { return testing::SeedFromEnv(21); }

// The keys 1..n in the order they arrive.
struct Order {
  const char* name;
  std::vector<uint64_t> (*keys)(uint64_t n);
};
void PrintTo(const Order& o, std::ostream* os) { *os << o.name; }

std::vector<uint64_t> Ascending(uint64_t n) {
  std::vector<uint64_t> keys(n);
  for (uint64_t i = 0; i < n; ++i) keys[i] = i + 1;
  return keys;
}
std::vector<uint64_t> Descending(uint64_t n) {
  std::vector<uint64_t> keys = Ascending(n);
  std::reverse(keys.begin(), keys.end());
  return keys;
}
std::vector<uint64_t> Shuffled(uint64_t n) {
  std::vector<uint64_t> keys = Ascending(n);
  std::mt19937_64 rng(Seed());
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}
// Outwards from the middle, each key at the other end of the tree from the
// one before: n/2, n/2 + 1, n/2 - 1, ...
std::vector<uint64_t> AlternatingEnds(uint64_t n) {
  std::vector<uint64_t> keys;
  uint64_t lo = n / 2 + 1, hi = n / 2;  // the keys so far are lo..hi
  while (keys.size() < n) {
    if (lo > 1) keys.push_back(--lo);
    if (hi < n) keys.push_back(++hi);
  }
  return keys;
}

const Order kOrders[] = {{"Ascending", Ascending},
                         {"Descending", Descending},
                         {"Shuffled", Shuffled},
                         {"AlternatingEnds", AlternatingEnds}};

// A 256-byte string key whose byte order is the order of v.
ByteString Wide(uint64_t v) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(v));
  ByteString b(256, 0);
  std::copy_n(digits, 20, b.begin());
  return b;
}

// All rows but one in 150: most data pages empty, so their entries leave the
// primary tree and its leaves merge; the secondary trees keep their emptied
// leaves.
bool Deleted(uint64_t id) { return id % 150 != 0; }

// "People" keeps its rows in a primary tree on ID and indexes them by Name
// (kind 3), by Tag (kind 5; three rows share each tag, so runs of one key
// cross leaves) and by Age (a compose chain). "Events" keeps its rows in a
// time index on At and indexes them by Note (kind 5). Every key follows the
// order of the row's id.
void Fill(harbor::DB& db, const std::vector<uint64_t>& ids) {
  auto people = db.CreateTable("People", std::vector<FieldInfo>{{FieldType_8byte, "ID"},
                                                                {FieldType_256byte, "Name"},
                                                                {FieldType_256byte, "Tag"},
                                                                {FieldType_2byte, "Age"}});
  ASSERT_TRUE(people.ok());
  harbor::Table& p = **people;
  ASSERT_TRUE(p.CreateIndex("pk", kIndexPrimary, {0}).ok());
  ASSERT_TRUE(p.CreateIndex("by_name", kIndexSecondary, {1}).ok());
  ASSERT_TRUE(p.CreateIndex("by_tag", 5, {2}).ok());
  ASSERT_TRUE(p.CreateIndex("by_age", kIndexCompose, {3}).ok());
  auto events = db.CreateTable(
      "Events", std::vector<FieldInfo>{{FieldType_8byte, "At"}, {FieldType_256byte, "Note"}});
  ASSERT_TRUE(events.ok());
  harbor::Table& e = **events;
  ASSERT_TRUE(e.CreateIndex("at", kIndexTime, {0}).ok());
  ASSERT_TRUE(e.CreateIndex("by_note", 5, {1}).ok());
  for (uint64_t id : ids) {
    ASSERT_TRUE(p.InsertRow({{"ID", id},
                             {"Name", Wide(id)},
                             {"Tag", Wide(id / 3)},
                             {"Age", static_cast<int16_t>(id % 50)}})
                    .ok());
    ASSERT_TRUE(e.InsertRow({{"At", id * 1000}, {"Note", Wide(id)}}).ok());
  }
}

uint32_t RootOf(DB& engine, const char* table, const char* index) {
  for (const IndexMeta& m : engine.FindTable(table)->indexMeta->metas()) {
    if (m.Name() == index) return m.EntryPage;
  }
  return 0;
}

// The levels of a tree, read down its first entries, and the nodes on each.
std::vector<std::vector<uint32_t>> Levels(DB& engine, uint32_t root) {
  std::vector<std::vector<uint32_t>> levels{{root}};
  for (;;) {
    std::vector<uint32_t> below;
    for (uint32_t pid : levels.back()) {
      const std::optional<btNode> n = testing::OrNone(btLoad(engine.handle(), pid, 0));
      if (!n) return {};
      if (n->isLeaf()) return levels;
      for (uint32_t i = 0; i < n->count(); ++i) below.push_back(n->pid(i));
    }
    levels.push_back(std::move(below));
  }
}

void ExpectSound(const IntegrityReport& r, uint64_t rows, const char* when) {
  EXPECT_TRUE(r.ok()) << when << ":\n" << r.ToString();
  EXPECT_EQ(2 * rows, r.rows) << when;
}

class IntegrityKeyOrderTest : public ::testing::TestWithParam<Order> {
 protected:
  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
};

TEST_P(IntegrityKeyOrderTest, SoundFilePassesAsBuiltAfterMergingDeletesAndAfterAReopen) {
  SCOPED_TRACE("HARBOR_SEED=" + std::to_string(Seed()));
  testing::FillFactorScope halfFull(50);
  auto db = OpenDatabase("db", SimOptions(disk_));
  ASSERT_TRUE(db.ok());
  const std::vector<uint64_t> ids = GetParam().keys(kRows);
  ASSERT_NO_FATAL_FAILURE(Fill(**db, ids));
  ASSERT_TRUE((*db)->Commit().ok());
  DB& engine = EngineOf(**db);
  for (const char* index : {"by_name", "by_tag", "by_note"}) {
    const char* table = index == std::string("by_note") ? "Events" : "People";
    EXPECT_GE(Levels(engine, RootOf(engine, table, index)).size(), 3u) << index;
  }
  const size_t pkLeaves = Levels(engine, RootOf(engine, "People", "pk")).back().size();
  ASSERT_GE(pkLeaves, 2u);
  ExpectSound((*db)->CheckIntegrity(), kRows, "as built");

  uint64_t left = kRows;
  for (uint64_t id : ids) {
    if (!Deleted(id)) continue;
    ASSERT_TRUE((*db)->FindTable("People")->DeleteRow("pk", EncodeKey(id)).ok()) << id;
    ASSERT_TRUE((*db)->FindTable("Events")->DeleteRow("at", EncodeKey(id * 1000)).ok()) << id;
    --left;
  }
  ASSERT_TRUE((*db)->Commit().ok());
  EXPECT_LT(Levels(engine, RootOf(engine, "People", "pk")).back().size(), pkLeaves)
      << "no leaf merged";
  ExpectSound((*db)->CheckIntegrity(), left, "after the deletes");

  ASSERT_TRUE((*db)->Close().ok());
  ExpectSound(CheckFileIntegrity("db", SimOptions(disk_)), left, "after a reopen");
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, IntegrityKeyOrderTest, ::testing::ValuesIn(kOrders),
                         [](const ::testing::TestParamInfo<Order>& info) {
                           return std::string(info.param.name);
                         });

// Two routed keys of an inner node change places: the node is reported, and
// the walk still goes through every child of it and every sibling, so no page
// of the tree counts as leaked and no row as missing from the row store. The
// secondary tree's entries are looked up the way its operations route, so
// the rows whose entries the swap hides are reported too.
TEST(IntegrityDamagedInnerNode, IsReportedAndTheRestOfItsTreeIsStillWalked) {
  std::shared_ptr<SimDisk> disk = SimDisk::Create();
  struct Case {
    const char* index;
    size_t level;  // of the damaged node; 0 is the root
    uint32_t node = 0;
    uint16_t entryLen = 0;
  } cases[] = {{"pk", 0}, {"by_name", 1}};
  {
    testing::FillFactorScope halfFull(50);
    auto db = OpenDatabase("db", SimOptions(disk));
    ASSERT_TRUE(db.ok());
    ASSERT_NO_FATAL_FAILURE(Fill(**db, Descending(kRows)));
    ASSERT_TRUE((*db)->Commit().ok());
    DB& engine = EngineOf(**db);
    for (Case& c : cases) {
      const std::vector<std::vector<uint32_t>> levels =
          Levels(engine, RootOf(engine, "People", c.index));
      ASSERT_GT(levels.size(), c.level + 1) << c.index;
      ASSERT_TRUE(c.level == 0 || levels[c.level].size() >= 2) << c.index << ": no sibling";
      c.node = levels[c.level].back();
      const std::optional<btNode> n = testing::OrNone(btLoad(engine.handle(), c.node, 0));
      ASSERT_TRUE(n && n->count() >= 3) << c.index;
      c.entryLen = n->entryLen();
    }
    ASSERT_TRUE((*db)->Close().ok());
  }
  const Bytes sound = disk->Contents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    Bytes file = sound;
    MutableByteView page = PageOf(file, c.node);
    const size_t keyLen = c.entryLen - 4u;
    std::swap_ranges(page.begin() + IndexHeadSize + c.entryLen,
                     page.begin() + IndexHeadSize + c.entryLen + keyLen,
                     page.begin() + IndexHeadSize + 2 * c.entryLen);
    testing::RestampPages(file);
    disk->SetContents(file);
    const IntegrityReport r = CheckFileIntegrity("db", SimOptions(disk));
    const std::string text = r.ToString();
    EXPECT_NE(std::string::npos,
              text.find("node " + std::to_string(c.node) + " entry 2: keys out of order"))
        << text;
    EXPECT_EQ(0u, r.leakedPageCount) << text;
    EXPECT_EQ(2 * kRows, r.rows) << text;
    for (const char* lost : {"has no entry", "does not hold", "holds no such row", "live rows"}) {
      if (c.index == std::string("by_name") && lost == std::string("has no entry")) continue;
      EXPECT_EQ(std::string::npos, text.find(lost)) << text;
    }
    if (c.index == std::string("by_name")) {
      EXPECT_NE(std::string::npos, text.find("has no entry for its key where the tree leads to it"))
          << text;
    }
  }
}

}  // namespace
}  // namespace harbor::core
