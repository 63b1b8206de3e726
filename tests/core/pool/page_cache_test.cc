#include "core/pool/page_cache.h"

#include <gtest/gtest.h>

#include "core/page/page.h"

namespace harbor::core {
namespace {

Bytes Image(uint8_t fill) { return Bytes(kPageSize, fill); }
PageBytes Owned(uint8_t fill) { return PageBytes(kPageSize, fill); }

uint8_t CachedFill(PageCache& cache, uint32_t page) {
  Bytes out(8, 0xEE);
  return cache.Read(page, out) ? out[0] : 0xEE;
}

TEST(PageCache, KeepsTheLastImageAndEvictsTheLeastRecentlyUsedPage) {
  PageCache cache(2);
  cache.Put(1, Image(1));
  cache.Put(2, Image(2));
  cache.Put(1, Image(11));  // rewrite: newest bytes, and 1 is now the most recent
  EXPECT_EQ(11, CachedFill(cache, 1));
  cache.Put(3, Image(3));  // evicts 2, the least recently used
  EXPECT_EQ(2, cache.Size());
  EXPECT_EQ(0xEE, CachedFill(cache, 2));
  EXPECT_EQ(11, CachedFill(cache, 1));
  EXPECT_EQ(3, CachedFill(cache, 3));
  cache.Put(4, Image(4));  // 1 was read before 3: 1 goes
  EXPECT_EQ(0xEE, CachedFill(cache, 1));
  EXPECT_EQ(3, CachedFill(cache, 3));
  EXPECT_EQ(4, CachedFill(cache, 4));
}

// A commit hands its written images over: the very buffer is kept, and it
// takes its place in the recency order as a Put would.
TEST(PageCache, AnAdoptedImageIsKeptWithoutACopyAndEvictsLikeAPut) {
  PageCache cache(2);
  PageBytes first = Owned(1);
  const uint8_t* buffer = first.data();
  cache.Adopt(1, std::move(first));
  const uint8_t* seen = nullptr;
  EXPECT_TRUE(cache.View(1, [&](ByteView image) { seen = image.data(); }));
  EXPECT_EQ(buffer, seen);
  cache.Adopt(2, Owned(2));
  cache.Put(1, Image(11));   // 1 is now the most recent
  cache.Adopt(3, Owned(3));  // evicts 2
  EXPECT_EQ(2, cache.Size());
  EXPECT_EQ(0xEE, CachedFill(cache, 2));
  EXPECT_EQ(11, CachedFill(cache, 1));
  cache.Adopt(3, Owned(33));  // replaces the image in place of the entry
  EXPECT_EQ(33, CachedFill(cache, 3));
  cache.Adopt(1, PageBytes(100, 9));  // not a whole page: dropped
  EXPECT_EQ(0xEE, CachedFill(cache, 1));
  EXPECT_EQ(1, cache.Size());

  PageCache none(0);
  none.Adopt(1, Owned(1));
  EXPECT_EQ(0, none.Size());
}

TEST(PageCache, ShortImagesDropAndNothingIsKeptWithoutCapacity) {
  PageCache cache(4);
  cache.Put(1, Image(1));
  cache.Put(1, Bytes(100, 9));  // a partial write: the page is no longer known
  EXPECT_EQ(0xEE, CachedFill(cache, 1));
  cache.Put(2, Image(2));
  cache.Drop(2);
  EXPECT_EQ(0xEE, CachedFill(cache, 2));
  cache.Put(3, Image(3));
  cache.Clear();
  EXPECT_EQ(0, cache.Size());

  PageCache none(0);
  none.Put(1, Image(1));
  EXPECT_EQ(0, none.Size());
  EXPECT_EQ(0xEE, CachedFill(none, 1));
}

}  // namespace
}  // namespace harbor::core
