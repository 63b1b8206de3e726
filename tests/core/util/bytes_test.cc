/*
 * Pins exact bytes and values for the byte-order, string and CRC-32 helpers, so a change to their
 * results fails here.
 */
#include "core/util/bytes.h"

#include <gtest/gtest.h>

#include "core/util/crc32.h"

namespace harbor::core {
namespace {

TEST(Bytes, LittleAndBigEndianStoresPutBytesInOppositeOrder) {
  Bytes b(16, 0);
  StoreLE32(b, 0, 0x01020304);
  StoreBE32(b, 4, 0x01020304);
  StoreLE64(b, 8, 0x1122334455667788ULL);
  EXPECT_EQ((Bytes{4, 3, 2, 1, 1, 2, 3, 4, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}), b);
  EXPECT_EQ(0x01020304u, LoadLE32(b, 0));
  EXPECT_EQ(0x01020304u, LoadBE32(b, 4));
  // The little-endian store put 0x88 first, so a big-endian load of those bytes gives the value
  // reversed.
  EXPECT_EQ(0x8877665544332211ULL, LoadBE64(b, 8));
  StoreBE16(b, 0, 0xABCD);
  EXPECT_EQ(0xCDABu, LoadLE16(b, 0));
}

TEST(Bytes, BytesToStringStopsAtFirstZeroOrTakesWholeWidth) {
  const uint8_t padded[] = {'a', 'b', 0, 'c'};
  const uint8_t full[] = {'a', 'b', 'c'};
  // The 'c' behind the zero is dropped.
  EXPECT_EQ("ab", BytesToString(padded));
  EXPECT_EQ("abc", BytesToString(full));
  EXPECT_EQ("", BytesToString(ByteView{}));
}

TEST(Bytes, HighBitMarksDeleted) {
  // Only bit 7 counts: 0x7F sets every other bit and still fails.
  EXPECT_TRUE(IsHighBitSet(0x80));
  EXPECT_TRUE(IsHighBitSet(0xFF));
  EXPECT_FALSE(IsHighBitSet(0x7F));
}

TEST(Crc32, MatchesTheIeeeCheckValueAndContinues) {
  const std::string s = "123456789";
  const ByteView v(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  EXPECT_EQ(0xCBF43926u, Crc32(v));  // the standard check value of CRC-32/IEEE
  // The finished CRC of "1234" is passed in as is to continue over "56789".
  EXPECT_EQ(Crc32(v), Crc32Update(Crc32(v.first(4)), v.subspan(4)));
  EXPECT_EQ(0u, Crc32(ByteView{}));
}

}  // namespace
}  // namespace harbor::core
