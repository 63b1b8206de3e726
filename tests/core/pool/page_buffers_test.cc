#include "core/pool/page_buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace harbor::core {
namespace {

// Builds that cannot hand out region buffers (the address sanitizer's) use
// the general heap for every size; there is nothing of the regions to test.
bool RegionsInUse() {
  void* p = TakePageBuffer();
  if (p == nullptr) return false;
  EXPECT_TRUE(GivePageBuffer(p));
  return true;
}

TEST(PageBuffers, AGivenBackBufferIsHandedOutAgainAndOnlyRegionBuffersAreTaken) {
  if (!RegionsInUse()) GTEST_SKIP() << "page buffers come from the general heap in this build";
  void* a = TakePageBuffer();
  void* b = TakePageBuffer();
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  ASSERT_TRUE(GivePageBuffer(a));
  EXPECT_EQ(a, TakePageBuffer());
  int onTheStack = 0;
  std::vector<uint8_t> heap(kPageBufferBytes);
  EXPECT_FALSE(GivePageBuffer(&onTheStack));
  EXPECT_FALSE(GivePageBuffer(heap.data()));
  EXPECT_TRUE(GivePageBuffer(a));
  EXPECT_TRUE(GivePageBuffer(b));
}

TEST(PageBuffers, EmptiedRegionsGoBackToTheSystemButOne) {
  if (!RegionsInUse()) GTEST_SKIP() << "page buffers come from the general heap in this build";
  const size_t before = PageBufferRegions();
  // Four regions' worth, each buffer written from end to end.
  std::vector<PageBytes> held;
  for (int i = 0; i < 4 * 128; ++i) held.emplace_back(kPageBufferBytes, static_cast<uint8_t>(i));
  EXPECT_GE(PageBufferRegions(), before + 3);
  for (size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(std::all_of(held[i].begin(), held[i].end(),
                            [i](uint8_t v) { return v == static_cast<uint8_t>(i); }))
        << "buffer " << i << " was overwritten by another";
  }
  held.clear();
  EXPECT_LE(PageBufferRegions(), std::max<size_t>(before, 1));
}

TEST(PageBuffers, PageBytesKeepTheirContentWhateverSizeTheyPassThrough) {
  // Grown through exactly a page's capacity and past it, and shrunk back:
  // the bytes move between region buffers and the general heap intact.
  PageBytes b;
  b.reserve(kPageBufferBytes);
  for (size_t i = 0; i < kPageBufferBytes + 100; ++i) b.push_back(static_cast<uint8_t>(i * 7));
  b.resize(50);
  b.shrink_to_fit();
  b.resize(kPageBufferBytes);
  for (size_t i = 0; i < 50; ++i) ASSERT_EQ(static_cast<uint8_t>(i * 7), b[i]) << i;
  PageBytes copy = b;
  EXPECT_EQ(b, copy);
  // A short image copied into a page's worth comes out padded with zeros,
  // whatever the reused buffer held before.
  const std::vector<uint8_t> shortImage{1, 2, 3};
  for (int round = 0; round < 2; ++round) {
    const PageBytes page = CopyToPageBytes(shortImage, kPageBufferBytes);
    ASSERT_EQ(kPageBufferBytes, page.size());
    EXPECT_TRUE(std::equal(shortImage.begin(), shortImage.end(), page.begin()));
    EXPECT_TRUE(std::all_of(page.begin() + 3, page.end(), [](uint8_t v) { return v == 0; }));
    PageBytes dirty(kPageBufferBytes, 0xAB);  // leaves its buffer behind for the next round
  }
}

}  // namespace
}  // namespace harbor::core
