#include "core/index/time/time_data_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/index/btree/bt_node.h"
#include "core/index/btree/chain_util.h"
#include "support/mem_pages.h"

namespace harbor::core {
namespace {

using testing::MemPages;

Bytes TimeEntry(uint64_t time, uint32_t page) {
  Bytes e = EncodeBE64(time);
  e.resize(12);
  StoreBE32(e, 8, page);
  return e;
}

// Entries are placed by insertEntrySorted and looked up by
// findDataPageByTime; both must read times in one order, or a lookup lands on
// a page its time was never placed by. A time with the top bit set is a large
// time, after every smaller one.
TEST(TimeEntries, PlacementAndLookupShareOneUnsignedOrder) {
  MemPages mem;
  btNode page = btNew(mem.Handle(), /*isLeaf=*/true, 12, 0);
  const uint64_t top = 0x8000000000000000ull;
  for (const auto& [t, p] :
       std::vector<std::pair<uint64_t, uint32_t>>{{top, 30}, {5, 20}, {1, 10}, {~0ull, 40}}) {
    ASSERT_TRUE(insertEntrySorted(page, TimeEntry(t, p)));
  }
  const ByteView entries = page.entries(0, page.count());
  struct Case {
    uint64_t time;
    uint32_t page;
  } cases[] = {{0, 10},       {1, 10},   {4, 10},         {5, 20},
               {top - 1, 20}, {top, 30}, {~0ull - 1, 30}, {~0ull, 40}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.page, findDataPageByTime(entries, 12, 4, EncodeBE64(c.time))) << c.time;
  }
  EXPECT_EQ(20u, findDataPageByTime(entries, 12, 2, EncodeBE64(~0ull))) << "only n entries count";
  EXPECT_EQ(0u, findDataPageByTime(entries, 12, 0, EncodeBE64(5)));
  EXPECT_EQ(0u, findDataPageByTime(entries, 0, 4, EncodeBE64(5))) << "entry length 0";
  EXPECT_EQ(10u, findDataPageByTime(entries.first(20), 12, 4, EncodeBE64(5)))
      << "n past the area is cut to the entries it holds";
}

TEST(TimeEntries, ANewDataPageCarriesTheRowsRealRowID) {
  MemPages mem;
  const HandleDb h = mem.Handle();
  const TimeDataPage codec;
  const Bytes image = {1, 0, 0, 0, 0, 0, 0, 0, 77};
  Result<uint32_t> dp = codec.CreateDataPage(h, EncodeBE64(77), 4242, image);
  ASSERT_TRUE(dp.ok());
  Result<DataPage> page = DataPage::Load(h, *dp);
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->IsDataPage());
  EXPECT_EQ(1u, page->Count());
  EXPECT_EQ(4242u, page->MinPK());
  Bytes want(8 + image.size());
  StoreBE64(want, 0, 4242);
  std::copy(image.begin(), image.end(), want.begin() + 8);
  EXPECT_EQ(want, page->FindRowByPK(EncodeBE64(4242)));
}

}  // namespace
}  // namespace harbor::core
