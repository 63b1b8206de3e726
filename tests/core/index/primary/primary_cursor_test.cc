#include "core/index/primary/primary_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/index/btree/tree_testing.h"
#include "core/index/primary/primary.h"
#include "core/index/primary/primary_handler.h"
#include "core/util/errors.h"
#include "support/mem_pages.h"
#include "support/result_testing.h"

namespace harbor::core {
namespace {

using testing::CheckPrimaryTree;
using testing::MemPages;
using testing::TreeShape;

// A row image: version byte 1, the 8-byte id, `pad` filler bytes.
Bytes Image(uint64_t id, size_t pad) {
  Bytes img(1 + 8 + pad, static_cast<uint8_t>(id));
  img[0] = 1;
  StoreBE64(img, 1, id);
  return img;
}

class PrimaryCursorTest : public ::testing::Test {
 protected:
  void Insert(uint64_t id, size_t pad = 40) {
    Result<uint32_t> r = handler_.insertRow(h_, root_, hint_, id, Image(id, pad));
    ASSERT_TRUE(r.ok()) << r.error().message();
    model_[id] = Image(id, pad);
  }
  void Delete(uint64_t id) {
    ASSERT_TRUE(handler_.DeleteByPK(h_, root_, id).ok());
    model_.erase(id);
  }
  // Every row id the cursor returns until the end, with a fixed write count.
  std::vector<uint64_t> Drain(PrimaryCursor& c, uint64_t writes = 0) {
    std::vector<uint64_t> ids;
    for (;;) {
      Result<std::optional<Bytes>> row = c.next(h_, root_, writes);
      EXPECT_TRUE(row.ok()) << row.error().message();
      if (!row.ok() || !*row) return ids;
      const uint64_t id = LoadBE64(**row, 0);
      EXPECT_EQ(model_.at(id), Bytes((*row)->begin() + 8, (*row)->end())) << "row " << id;
      ids.push_back(id);
    }
  }
  // The row ids the cursor returns up to the error that stops it, and that
  // error (none when it reached the end).
  std::pair<std::vector<uint64_t>, Error> DrainToError(PrimaryCursor& c) {
    std::vector<uint64_t> ids;
    for (;;) {
      Result<std::optional<Bytes>> r = c.next(h_, root_, 0);
      if (!r.ok()) return {ids, r.error()};
      if (!*r) return {ids, Error()};
      ids.push_back(LoadBE64(**r, 0));
    }
  }
  std::vector<uint64_t> ModelIDs(uint64_t first = 0, uint64_t last = UINT64_MAX) const {
    std::vector<uint64_t> ids;
    for (const auto& [id, img] : model_) {
      if (id >= first && id <= last) ids.push_back(id);
    }
    return ids;
  }
  // A tree of several leaves whose rows arrived in random order, some
  // deleted afterwards (their entries stay behind them).
  void BuildShuffledTree(uint32_t n, size_t minLeaves = 3) {
    std::vector<uint64_t> ids(n);
    for (uint32_t i = 0; i < n; ++i) ids[i] = 10 * (i + 1);
    std::mt19937_64 rng(7);
    std::shuffle(ids.begin(), ids.end(), rng);
    for (uint64_t id : ids) Insert(id);
    for (uint64_t id = 30; id <= 10 * n; id += 70) Delete(id);
    TreeShape shape;
    ASSERT_TRUE(CheckPrimaryTree(h_, root_, &shape));
    ASSERT_GE(shape.leaves.size(), minLeaves);
  }

  MemPages pages_;
  HandleDb h_ = pages_.Handle();
  PrimaryHandler handler_;
  uint32_t root_ = 0;
  uint32_t hint_ = 0;
  std::map<uint64_t, Bytes> model_;
};

TEST_F(PrimaryCursorTest, ReturnsTheLiveRowsOfARangeInKeyOrderWhateverTheInsertOrder) {
  BuildShuffledTree(4000);
  struct Case {
    uint64_t first, last;
  };
  for (const Case& c : std::vector<Case>{{0, UINT64_MAX},      // everything
                                         {25, 1000},           // bounds between keys
                                         {30, 30},             // a deleted row only
                                         {40, 40},             // one row
                                         {20000, 30000},       // the tail
                                         {40001, UINT64_MAX},  // past the last key
                                         {500, 100}}) {        // first after last
    PrimaryCursor cursor(c.first, c.last);
    std::vector<uint64_t> want = ModelIDs(c.first, c.last);
    EXPECT_EQ(want, Drain(cursor)) << c.first << ".." << c.last;
    PrimaryCursor backwards(c.first, c.last, /*reverse=*/true);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(want, Drain(backwards)) << c.first << ".." << c.last << " backwards";
  }
  PrimaryCursor empty(0, UINT64_MAX);
  EXPECT_TRUE(empty.next(h_, 0, 0).value() == std::nullopt) << "an empty tree has no rows";
}

// Seeks in either direction, through a tree of several leaves whose PrePage
// links are all wrong: a reverse cursor climbs through the parents instead.
TEST_F(PrimaryCursorTest, SeekRepositionsForwardsAndBackwards) {
  BuildShuffledTree(4000);
  TreeShape shape;
  ASSERT_TRUE(CheckPrimaryTree(h_, root_, &shape));
  for (const uint32_t leaf : shape.leaves) StoreLE32(pages_.Page(leaf), hdr::kPrePage, leaf);
  struct Step {
    uint64_t seek;
    std::vector<uint64_t> next;  // the rows the following calls give; {} for the end
  };
  struct Case {
    bool reverse;
    uint64_t first, last;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {false,
       110,
       4000,
       {{2005, {2010}},          // between keys: the one above
        {50, {110}},             // below the first bound: the bound holds
        {4001, {}},              // past the end
        {3990, {3990, 4000}}}},  // a finished cursor starts again
      {true,
       110,
       30000,
       {{20005, {20000}},     // between keys: the one below
        {50000, {30000}},     // above the last bound: the bound holds
        {100, {}},            // below the range (100 itself was deleted)
        {120, {120, 110}}}},  // a finished cursor starts again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reverse ? "backwards" : "forwards");
    PrimaryCursor cursor(c.first, c.last, c.reverse);
    for (const Step& step : c.steps) {
      cursor.seek(step.seek);
      std::vector<uint64_t> got;
      while (got.size() < step.next.size()) {
        Result<std::optional<Bytes>> r = cursor.next(h_, root_, 0);
        if (!r.ok() || !*r) break;
        got.push_back(LoadBE64(**r, 0));
      }
      EXPECT_EQ(step.next, got) << "seek " << step.seek;
      // A step that ends on the range's far end leaves nothing after it.
      if (step.next.empty() || step.next.back() == (c.reverse ? c.first : c.last)) {
        EXPECT_TRUE(cursor.next(h_, root_, 0).value() == std::nullopt) << "seek " << step.seek;
      }
    }
  }
}

TEST_F(PrimaryCursorTest, AnUnreadableLeafOnTheWayBackIsAnErrorAndTheNextCallTriesAgain) {
  BuildShuffledTree(4000);
  TreeShape shape;
  ASSERT_TRUE(CheckPrimaryTree(h_, root_, &shape));
  // Once readable again the same cursor carries on where it stopped, no row
  // returned twice or left out.
  PrimaryCursor d(0, UINT64_MAX, /*reverse=*/true);
  pages_.MakeUnreadable(shape.leaves[1]);
  auto [got, err] = DrainToError(d);
  ASSERT_EQ("injected read failure", err.message());
  pages_.MakeReadable(shape.leaves[1]);
  const std::vector<uint64_t> rest = Drain(d);
  got.insert(got.end(), rest.begin(), rest.end());
  std::vector<uint64_t> want = ModelIDs();
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(want, got);
}

TEST_F(PrimaryCursorTest, UnchangedPagesAreReadOnceAndChangesAreSeenAfterTheWriteCountMoves) {
  // Rows in key order, so that every data page holds a run of keys.
  MemPages ordered;
  HandleDb oh = ordered.Handle();
  uint32_t root = 0, hint = 0;
  for (uint64_t id = 1; id <= 3000; ++id) {
    ASSERT_TRUE(handler_.insertRow(oh, root, hint, id, Image(id, 40)).ok());
  }
  const std::vector<uint32_t> dataPages = testing::Valued(GetDataPageIDs(oh, root));
  TreeShape shape;
  ASSERT_TRUE(CheckPrimaryTree(oh, root, &shape));
  PrimaryCursor c(0, UINT64_MAX);
  const int before = ordered.reads();
  uint64_t count = 0;
  while (c.next(oh, root, 5).value()) ++count;
  EXPECT_EQ(3000u, count);
  // The descent, then each leaf and each data page once.
  EXPECT_LE(ordered.reads() - before,
            static_cast<int>(shape.height + shape.leaves.size() + dataPages.size()));

  // A row deleted and one inserted ahead of the position between two calls.
  PrimaryCursor d(0, UINT64_MAX);
  ASSERT_EQ(1u, LoadBE64(**d.next(oh, root, 1), 0));
  ASSERT_TRUE(handler_.DeleteByPK(oh, root, 2).ok());
  ASSERT_TRUE(handler_.insertRow(oh, root, hint, 5000, Image(5000, 40)).ok());
  std::vector<uint64_t> rest;
  for (;;) {
    std::optional<Bytes> row = d.next(oh, root, 2).value();
    if (!row) break;
    rest.push_back(LoadBE64(*row, 0));
  }
  ASSERT_EQ(2999u, rest.size());
  EXPECT_EQ(3u, rest.front()) << "the deleted row 2 is not returned";
  EXPECT_EQ(5000u, rest.back()) << "the row inserted ahead is";
}

TEST_F(PrimaryCursorTest, DamageGivesAnErrorNotALoopAndTheNextCallTriesAgain) {
  BuildShuffledTree(3000);
  TreeShape shape;
  ASSERT_TRUE(CheckPrimaryTree(h_, root_, &shape));
  const uint32_t second = shape.leaves[1];

  // An unreadable leaf stops the walk with an error; once readable again the
  // same cursor carries on where it stopped.
  {
    PrimaryCursor c(0, UINT64_MAX);
    pages_.MakeUnreadable(second);
    auto [got, err] = DrainToError(c);
    EXPECT_EQ("injected read failure", err.message()) << "the read's own error";
    pages_.MakeReadable(second);
    const std::vector<uint64_t> rest = Drain(c);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(ModelIDs(), got);
  }
  // A leaf chain that comes back to an earlier leaf.
  {
    Bytes& last = pages_.Page(shape.leaves.back());
    StoreLE32(last, hdr::kNextPage, shape.leaves.front());
    PrimaryCursor c(0, UINT64_MAX);
    Result<std::optional<Bytes>> r = c.next(h_, root_, 0);
    size_t n = 0;
    while (r.ok() && *r && n < 10000) {
      ++n;
      r = c.next(h_, root_, 0);
    }
    ASSERT_FALSE(r.ok()) << "walk ended after " << n << " rows";
    EXPECT_EQ(model_.size(), n) << "every row before the loop";
    StoreLE32(last, hdr::kNextPage, 0);
  }
  // An entry naming a page that is not a data page.
  {
    btNode leaf = *btLoad(h_, second);
    leaf.setPID(0, shape.leaves.front());
    ASSERT_TRUE(btSave(h_, leaf).ok());
    PrimaryCursor c(LoadBE64(leaf.key(0), 0), UINT64_MAX);
    Result<std::optional<Bytes>> r = c.next(h_, root_, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(std::string::npos, r.error().message().find("not a data page"));
  }
}

}  // namespace
}  // namespace harbor::core
