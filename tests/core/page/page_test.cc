/*
 * Checks the byte layout that page and index headers write and read back, and the split threshold
 * computed from the global fill factor.
 */
#include "core/page/page.h"

#include <gtest/gtest.h>

namespace harbor::core {
namespace {

TEST(PageHeader, FieldsAreLittleEndianAtTheirOffsets) {
  Bytes page = NewPageBuffer();
  page[1] = page[2] = page[3] = 0xEE;  // reserved bytes are rewritten as zero
  PageHdr{.Type = DataIndex, .PageID = 2, .PrePage = 3, .NextPage = 4, .UseSize = 40}.Write(page);
  const Bytes want = {2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 40, 0, 0, 0};
  EXPECT_EQ(want, Bytes(page.begin(), page.begin() + PageHdrSize));
  const PageHdr back = PageHdr::Read(page);
  EXPECT_EQ(2u, back.PageID);
  EXPECT_EQ(40u, back.UseSize);
}

TEST(PageHeader, IndexHeadRoundTripsAndClearsReservedBytes) {
  // The 0xFF fill makes the zero checks on bytes 21, 29 and 31 prove that Write cleared them.
  Bytes page(kPageSize, 0xFF);
  IndexHead h;
  h.Hdr = {.Type = IndexDataIndex, .PageID = 9, .UseSize = IndexHeadSize};
  h.IndexType = IndexTypePrimary;
  h.EntryLen = 12;
  h.Count = 0;
  h.IsLeaf = 1;
  h.Write(page);
  EXPECT_EQ(0, page[21]);
  EXPECT_EQ(0, page[29]);
  EXPECT_EQ(0, page[31]);
  const IndexHead back = IndexHead::Read(page);
  EXPECT_EQ(IndexDataIndex, back.Hdr.Type);
  EXPECT_EQ(9u, back.Hdr.PageID);
  EXPECT_EQ(32u, back.Hdr.UseSize);
  EXPECT_EQ(IndexTypePrimary, back.IndexType);
  EXPECT_EQ(12, back.EntryLen);
  EXPECT_EQ(1, back.IsLeaf);
}

TEST(PageHeader, FillFactorIsClampedBeforeTheThresholdIsDerived) {
  struct Case {
    int factor;
    uint32_t threshold;
  } cases[] = {{100, 16384}, {30, 8192}, {150, 16384}, {75, 12288}, {50, 8192}};
  for (const Case& c : cases) {
    // Factors are limited to 50 through 100 first: 30 counts as 50 and gives 16384 * 50 / 100 =
    // 8192, while 150 counts as 100.
    BTreeFillFactor = c.factor;
    EXPECT_EQ(c.threshold, BTreeSplitThreshold()) << "fill factor " << c.factor;
  }
  // The factor is global, so later tests in this process would see the last case's 50.
  BTreeFillFactor = 100;
}

}  // namespace
}  // namespace harbor::core
