// The cursors over compose chains and time indexes on pages in memory: the
// order they give over many pages, and damage to a page ending the scan with
// an error that names the page, never with a silent early end.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/index/compose/compose_cursor.h"
#include "core/index/compose/compose_handler.h"
#include "core/index/time/time_cursor.h"
#include "core/index/time/time_handler.h"
#include "support/mem_pages.h"

namespace harbor::core {
namespace {

using Entries = std::vector<std::pair<Bytes, uint64_t>>;

constexpr uint32_t kEntryArea = 32;
constexpr KeyField kKey{9, 8};  // an 8-byte key right after the version byte

// A chain of about three pages of compose entries: 3000 keys with repeats,
// inserted in a scrambled order.
struct Chain {
  testing::MemPages pages;
  HandleDb handle = pages.Handle();
  uint32_t first = 0;
  Entries sorted;

  Chain() {
    ComposeChainHandler h;
    for (uint64_t id = 1; id <= 3000; ++id) {
      const Bytes key = EncodeBE64(id * 7919 % 1000);
      EXPECT_TRUE(h.Insert(handle, first, key, id, {}, kKey).ok());
      sorted.emplace_back(key, id);
    }
    std::sort(sorted.begin(), sorted.end());
  }
  uint32_t Next(uint32_t page) { return LoadLE32(pages.Page(page), hdr::kNextPage); }
};

Result<Entries> ScanChain(Chain& c, size_t batch = 0, bool reverse = false) {
  ComposeCursor cursor(8, false, std::nullopt, std::nullopt, reverse, batch);
  Entries got;
  for (;;) {
    auto e = cursor.peek(c.handle, c.first, 1);
    if (!e.ok()) return e.error();
    if (!*e) return got;
    got.emplace_back((*e)->key, (*e)->rowID);
    cursor.advance();
  }
}

// A time index of 3000 rows whose times come in a scrambled order, over
// several data pages.
struct TimeRows {
  testing::MemPages pages;
  HandleDb handle = pages.Handle();
  uint32_t first = 0;
  Entries byTime, byID;

  TimeRows() {
    TimeIndexHandler h;
    for (uint64_t id = 1; id <= 3000; ++id) {
      const Bytes key = EncodeBE64(id * 7919 % 3001);
      Bytes image = {1};
      image.insert(image.end(), key.begin(), key.end());
      image.resize(60, 0xAB);
      EXPECT_TRUE(h.Insert(handle, first, key, id, image, kKey).ok());
      byTime.emplace_back(key, id);
      byID.emplace_back(EncodeBE64(id), id);
    }
    std::sort(byTime.begin(), byTime.end());
  }
  // The data page named by entry i of the first entry page.
  uint32_t DataPage(uint32_t i) {
    return LoadBE32(pages.Page(first), kEntryArea + size_t{i} * 12 + 8);
  }
};

Result<Entries> ScanTime(TimeRows& t, TimeCursor::Order order, size_t batch = 0,
                         bool reverse = false) {
  TimeCursor::KeyPlaces places{};
  places[1] = kKey.storedOffset;
  TimeCursor cursor(order, 8, places, 12, std::nullopt, std::nullopt, reverse, batch);
  Entries got;
  for (;;) {
    auto r = cursor.next(t.handle, t.first, 1);
    if (!r.ok()) return r.error();
    if (!*r) return got;
    EXPECT_EQ((*r)->stored.size(), 68u);
    got.emplace_back((*r)->key, LoadBE64((*r)->stored, 0));
  }
}

// Batches of one entry, of a few, of fewer than a page holds, and of the
// default size: each fill keeps the smallest entries after the position
// however many it is offered, and the next fill carries on from there.
// Reversed, the same entries come back in exactly the opposite order.
TEST(ChainCursorTest, EveryPageIsMergedInKeyThenRowIdOrderWhateverTheBatchSize) {
  Chain c;
  ASSERT_NE(0u, c.Next(c.Next(c.first))) << "the chain should span three pages";
  TimeRows t;
  ASSERT_NE(t.DataPage(0), t.DataPage(5));
  const auto mirrored = [](bool reverse, Entries e) {
    if (reverse) std::reverse(e.begin(), e.end());
    return e;
  };
  for (const bool reverse : {false, true}) {
    for (const size_t batch : {size_t{1}, size_t{7}, size_t{500}, size_t{0}}) {
      SCOPED_TRACE("batch " + std::to_string(batch) + (reverse ? ", reversed" : ""));
      auto chain = ScanChain(c, batch, reverse);
      ASSERT_TRUE(chain.ok()) << chain.error().message();
      EXPECT_EQ(mirrored(reverse, c.sorted), *chain);
      for (const auto& [order, want] :
           {std::pair{TimeCursor::Order::kTime, &t.byTime}, {TimeCursor::Order::kRowID, &t.byID}}) {
        auto got = ScanTime(t, order, batch, reverse);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(mirrored(reverse, *want), *got);
      }
    }
  }
}

TEST(ChainCursorTest, ADamagedPageEndsTheScanWithAnErrorNamingIt) {
  struct Case {
    const char* what;
    bool time;  // a time index, else a compose chain
    // Damages the index; returns the page the error must name (0: any
    // error will do).
    std::function<uint32_t(Chain&, TimeRows&)> damage;
    ErrorCode code = ErrorCode::kCorrupt;
  };
  const Case cases[] = {
      {"a chain page counting more entries than it holds", false,
       [](Chain& c, TimeRows&) {
         const uint32_t p = c.Next(c.first);
         StoreLE32(c.pages.Page(p), hdr::kCount, 5000);
         return p;
       }},
      {"two entries of a chain page swapped", false,
       [](Chain& c, TimeRows&) {
         Bytes& page = c.pages.Page(c.first);
         std::swap_ranges(page.begin() + kEntryArea + 16 * 10, page.begin() + kEntryArea + 16 * 11,
                          page.begin() + kEntryArea + 16 * 400);
         return c.first;
       }},
      {"a chain that loops back", false,
       [](Chain& c, TimeRows&) {
         const uint32_t last = c.Next(c.Next(c.first));
         StoreLE32(c.pages.Page(last), hdr::kNextPage, c.first);
         return c.first;
       }},
      {"a chain page that cannot be read", false,
       [](Chain& c, TimeRows&) {
         c.pages.MakeUnreadable(c.Next(c.first));
         return 0u;
       },
       ErrorCode::kIO},
      {"a time entry naming a page that is not a data page", true,
       [](Chain&, TimeRows& t) {
         const uint32_t p = t.DataPage(3);
         t.pages.Page(p)[hdr::kType] = IndexDataIndex;
         return p;
       }},
      {"a time entry page counting more entries than it holds", true,
       [](Chain&, TimeRows& t) {
         StoreLE32(t.pages.Page(t.first), hdr::kCount, 5000);
         return t.first;
       }},
      {"a data page that cannot be read", true,
       [](Chain&, TimeRows& t) {
         t.pages.MakeUnreadable(t.DataPage(2));
         return 0u;
       },
       ErrorCode::kIO},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Chain c;
    TimeRows t;
    const uint32_t page = k.damage(c, t);
    std::vector<Error> errors;
    if (k.time) {
      for (auto order : {TimeCursor::Order::kTime, TimeCursor::Order::kRowID}) {
        errors.push_back(ScanTime(t, order).error());
      }
    } else {
      errors.push_back(ScanChain(c).error());
    }
    for (const Error& err : errors) {
      EXPECT_EQ(k.code, err.code()) << err.message();
      if (page != 0) {
        EXPECT_EQ(0u, err.message().rfind("page " + std::to_string(page) + ":", 0))
            << err.message();
      }
    }
  }
}

}  // namespace
}  // namespace harbor::core
