// Random inserts and deletes against a std::map model, checking the whole
// tree after every batch. Seed: HARBOR_SEED, else a fixed default; it is
// printed with any failure.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/index/btree/tree_testing.h"
#include "core/index/primary/primary.h"
#include "core/util/errors.h"
#include "support/mem_pages.h"
#include "support/result_testing.h"
#include "support/seed.h"

namespace harbor::core {
namespace {

using testing::CheckPrimaryTree;
using testing::Key;
using testing::MemPages;
using testing::TreeShape;

// The pages GetDataPageIDs must list: distinct, in the order the keys first
// name them.
std::vector<uint32_t> ExpectedPageIDs(const std::map<uint64_t, uint32_t>& model) {
  std::vector<uint32_t> ids;
  std::unordered_set<uint32_t> seen;
  for (const auto& [k, dp] : model) {
    if (seen.insert(dp).second) ids.push_back(dp);
  }
  return ids;
}

// Two cycles of growing the tree to many leaves and shrinking it to a few
// hundred keys. Shrinking only deletes, mostly runs of neighbouring keys, and
// the fill factor changes between the phases (a setting read on every use):
// leaves filled under 100 are too big to merge under 50, so a drained leaf
// empties beside them and borrows; the second cycle runs the other way round.
void RunRandomOps(uint64_t seed) {
  SCOPED_TRACE("HARBOR_SEED=" + std::to_string(seed));
  const int kGrowFactor[2] = {100, 50}, kShrinkFactor[2] = {50, 100};
  testing::FillFactorScope scope(kGrowFactor[0]);
  MemPages mem;
  const HandleDb h = mem.Handle();
  std::mt19937_64 rng(seed);

  // A fixed pool of keys spread over the whole unsigned range, so that keys
  // with the top bit set take part; data pages are shared by several keys.
  std::vector<uint64_t> pool(20000);
  for (uint64_t& k : pool) k = rng();
  auto pageOf = [](uint64_t key) { return 1000000 + static_cast<uint32_t>(key % 397); };

  std::map<uint64_t, uint32_t> model;
  uint32_t root = 0;
  bool growing = true;
  int cycles = 0;
  uint64_t cursor = 0;  // where the current run of neighbouring deletes continues
  bool down = false;    // and in which direction
  const size_t kHigh = 8000, kLow = 300;
  const int kOpsPerBatch = 1000;
  for (int batch = 0; cycles < 2; ++batch) {
    for (int op = 0; op < kOpsPerBatch; ++op) {
      if (growing && model.size() >= kHigh) {
        growing = false;
        BTreeFillFactor = kShrinkFactor[cycles];
      }
      if (!growing && model.size() <= kLow) {
        growing = true;
        if (++cycles == 2) break;
        BTreeFillFactor = kGrowFactor[cycles];
      }
      const uint64_t key = pool[rng() % pool.size()];
      if (growing && rng() % 100 < 80) {
        Result<BTreePKInsertResult> r = BTreePKInsert(root, Key(key), pageOf(key), h);
        ASSERT_TRUE(r.ok()) << r.error().message();
        const bool present = model.count(key) != 0;
        ASSERT_EQ(present, r->present) << "key " << key;
        if (present) {
          ASSERT_EQ(model[key], r->dataPage);
        }
        model.emplace(key, pageOf(key));
        root = r->root;
        continue;
      }
      // Deletes: while shrinking mostly the next key of a run, else a random
      // present key, and now and then a key that may be absent. A run goes
      // up from a random key or from the smallest key, or down from the
      // largest: draining an end leaf beside a big neighbour makes it empty
      // again and again, which exercises borrowing and merging.
      uint64_t victim = key;
      const unsigned kind = rng() % 10;
      if (kind != 0 && !model.empty()) {
        const bool run = !growing && kind < 7;
        if (run && rng() % 700 == 0) {
          const unsigned start = rng() % 3;
          down = start == 2;
          cursor = start == 0 ? key : start == 1 ? 0 : ~uint64_t{0};
        }
        std::map<uint64_t, uint32_t>::iterator at;
        if (run && down) {
          at = model.upper_bound(cursor);  // the largest key <= cursor, wrapping
          if (at == model.begin()) at = model.end();
          --at;
        } else {
          at = model.lower_bound(run ? cursor : key);  // the smallest key >= it, wrapping
          if (at == model.end()) at = model.begin();
        }
        victim = at->first;
        if (run) cursor = down ? victim - 1 : victim + 1;
      }
      Result<BTreePKDeleted> r = BTreePKDelete(root, Key(victim), h);
      auto it = model.find(victim);
      if (it == model.end()) {
        ASSERT_EQ(ErrNotFound, r.error()) << "key " << victim;
      } else {
        ASSERT_TRUE(r.ok()) << "key " << victim << ": " << r.error().message();
        ASSERT_EQ(root, r->root);
        ASSERT_EQ(it->second, r->dataPage);
        model.erase(it);
      }
    }

    SCOPED_TRACE("after batch " + std::to_string(batch) + ", fill factor " +
                 std::to_string(BTreeFillFactor.load()));
    TreeShape shape;
    ASSERT_TRUE(CheckPrimaryTree(h, root, &shape));
    const std::vector<std::pair<uint64_t, uint32_t>> want(model.begin(), model.end());
    ASSERT_EQ(want, shape.entries);
    ASSERT_EQ(ExpectedPageIDs(model), testing::Valued(GetDataPageIDs(h, root)));
    // Every node page ever handed out is in the tree or was given back.
    ASSERT_EQ(mem.next_page() - 2, shape.nodes + mem.FreeCount());
    for (int i = 0; i < 50; ++i) {
      const uint64_t key = pool[rng() % pool.size()];
      auto it = model.find(key);
      const std::optional<uint32_t> dp = testing::OrNone(BTreePKSearch(root, Key(key), h));
      ASSERT_EQ(it != model.end(), dp.has_value()) << "key " << key;
      if (dp) {
        ASSERT_EQ(it->second, *dp);
      }
    }
  }
  EXPECT_FALSE(mem.freed().empty()) << "the run merged no leaf";
}

TEST(PrimaryBTreeRandom, InsertsAndDeletesMatchAMapModel) { RunRandomOps(testing::SeedFromEnv(3)); }

}  // namespace
}  // namespace harbor::core
