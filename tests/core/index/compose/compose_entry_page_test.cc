/*
 * Checks the codec that keeps fixed-length entries, a key followed by an 8-byte big-endian row id,
 * sorted in a plain byte area. The fixture owns the area and the number of entries in it. It
 * passes one slot more than is filled for an insert and exactly the filled slots for a search or
 * delete, and it adjusts count_ itself after each success.
 */
#include "core/index/compose/compose_entry_page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/util/errors.h"
#include "support/mem_pages.h"
#include "support/result_testing.h"

namespace harbor::core {
namespace {

using testing::MemPages;

// An entry area of room for `slots` entries of keyLen + 8 bytes, filled by the
// codec one insert at a time.
class ComposeArea : public ::testing::Test {
 protected:
  void Init(size_t keyLen, uint32_t slots) {
    keyLen_ = keyLen;
    el_ = static_cast<uint32_t>(keyLen + 8);
    area_.assign(size_t{slots} * el_, 0);
    count_ = 0;
  }
  void Insert(const Bytes& key, uint64_t id) {
    // The slice ends one slot past the live entries, as larger entries move up to make room. With
    // count_ 2 and el_ 16 it spans 48 bytes, so Init must have been given at least 3 slots.
    MutableByteView a = MutableByteView(area_).first(size_t{count_ + 1} * el_);
    Result<uint32_t> r = codec_.Insert(h_, a, el_, count_, key, id, {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(0u, *r);
    ++count_;
  }
  ByteView Live() const { return ByteView(area_).first(size_t{count_} * el_); }
  MutableByteView LiveMut() { return MutableByteView(area_).first(size_t{count_} * el_); }
  std::optional<uint64_t> Find(const Bytes& key) const {
    std::optional<Bytes> r = testing::OrNone(codec_.Search(h_, Live(), el_, key, {}));
    if (!r) return std::nullopt;
    // A hit gives the entry without its key, which leaves the 8 bytes of the row id.
    EXPECT_EQ(8u, r->size());
    return LoadBE64(*r, 0);
  }
  // (key, id) of every entry, in area order.
  std::vector<std::pair<Bytes, uint64_t>> Entries() const {
    std::vector<std::pair<Bytes, uint64_t>> out;
    for (uint32_t i = 0; i < count_; ++i) {
      const auto e = Live().subspan(size_t{i} * el_, el_);
      out.emplace_back(Bytes(e.begin(), e.begin() + keyLen_), LoadBE64(e, keyLen_));
    }
    return out;
  }

  MemPages mem_;
  // Has to follow mem_, which it is made from.
  HandleDb h_ = mem_.Handle();
  ComposeEntryPage codec_;
  Bytes area_;
  size_t keyLen_ = 0;
  uint32_t el_ = 0;
  uint32_t count_ = 0;
};

TEST_F(ComposeArea, EntriesSortByTheWholeKeyPartAndANewOneGoesBeforeItsEquals) {
  // Keys of 12 bytes whose only difference lies in the last 4, past the last
  // whole 8-byte word, and keys differing in their first byte only.
  const auto key = [](uint8_t first, uint8_t last) {
    Bytes k(12, 0);
    k[0] = first;
    k[11] = last;
    return k;
  };
  // Entries are 12 + 8 = 20 bytes. Comparing just the first 8 bytes would take the keys ending in
  // 3, 5 and 9 for equal and leave them in reverse order of insertion.
  Init(12, 8);
  Insert(key(0, 5), 1);
  Insert(key(0, 3), 2);
  Insert(key(1, 0), 3);
  Insert(key(0, 3), 4);
  Insert(key(0, 9), 5);
  const std::vector<std::pair<Bytes, uint64_t>> want = {
      {key(0, 3), 4}, {key(0, 3), 2}, {key(0, 5), 1}, {key(0, 9), 5}, {key(1, 0), 3}};
  EXPECT_EQ(want, Entries());
  EXPECT_EQ(1u, Find(key(0, 5)));
  EXPECT_EQ(5u, Find(key(0, 9)));
  EXPECT_EQ(3u, Find(key(1, 0)));
  EXPECT_FALSE(Find(key(0, 4)));
}

TEST_F(ComposeArea, FourByteKeysAreKeysToo) {
  // With keys shorter than 8 bytes, a compare that loads 8 at once would run into the row id.
  Init(4, 4);
  Insert({0, 0, 0, 2}, 20);
  Insert({0, 0, 0, 1}, 10);
  Insert({0, 0, 0, 3}, 30);
  for (uint8_t v = 1; v <= 3; ++v) EXPECT_EQ(10u * v, Find({0, 0, 0, v})) << int{v};
  EXPECT_FALSE(Find({0, 0, 0, 4}));
}

TEST_F(ComposeArea, DeleteTakesOneEntryOfTheKeyAndZeroesTheFreedSlot) {
  Init(8, 4);
  Insert(EncodeBE64(5), 1);
  Insert(EncodeBE64(7), 2);
  Insert(EncodeBE64(9), 3);
  Result<bool> r = codec_.Delete(h_, LiveMut(), el_, EncodeBE64(7), {});
  ASSERT_TRUE(r.ok() && *r);
  // The entry of key 9 moves from slot 2 to slot 1, and slot 2, bytes 32 to 47, is cleared. count_
  // must drop before the next search, or the zeroed slot would count as an entry.
  EXPECT_EQ(Bytes(el_, 0), Bytes(area_.begin() + 2 * el_, area_.begin() + 3 * el_));
  --count_;
  EXPECT_EQ(1u, Find(EncodeBE64(5)));
  EXPECT_EQ(3u, Find(EncodeBE64(9)));
  EXPECT_EQ(errComposeRowNotFound, codec_.Delete(h_, LiveMut(), el_, EncodeBE64(7), {}).error());
  EXPECT_EQ("row not found",
            codec_.Delete(h_, LiveMut(), el_, EncodeBE64(7), {}).error().message());
}

TEST_F(ComposeArea, ExactDeleteLooksThroughTheWholeRunForItsRowID) {
  Init(8, 8);
  // Each insert goes before its equals, so the run reads 5, 4, 3, 2, 1. Ids 1, 5 and 3 are its
  // last, first and middle entries, wherever a key search happens to land.
  for (uint64_t id : {1, 2, 3, 4, 5}) Insert(EncodeBE64(7), id);
  Insert(EncodeBE64(6), 60);
  Insert(EncodeBE64(8), 80);
  for (uint64_t id : {1, 5, 3}) {
    ASSERT_TRUE(ComposeEntryPage::DeleteExact(LiveMut(), el_, EncodeBE64(7), id)) << id;
    --count_;
  }
  EXPECT_FALSE(ComposeEntryPage::DeleteExact(LiveMut(), el_, EncodeBE64(7), 3));
  // Row id 60 exists, but under key 6; key and id must both match.
  EXPECT_FALSE(ComposeEntryPage::DeleteExact(LiveMut(), el_, EncodeBE64(7), 60));
  const std::vector<std::pair<Bytes, uint64_t>> want = {
      {EncodeBE64(6), 60}, {EncodeBE64(7), 4}, {EncodeBE64(7), 2}, {EncodeBE64(8), 80}};
  EXPECT_EQ(want, Entries());
}

TEST_F(ComposeArea, TheChainKeepsNoDataPagesAndDoesNotUpdate) {
  Init(8, 1);
  EXPECT_EQ("compose index does not create data pages",
            codec_.CreateDataPage(h_, EncodeBE64(1), 1, {}).error().message());
  EXPECT_EQ("compose index does not support update",
            codec_.Update(h_, Live(), el_, EncodeBE64(1), 1, {}, {}).message());
  EXPECT_EQ(2u, mem_.next_page()) << "no page taken";
}

TEST_F(ComposeArea, AreasThatDoNotFitTheEntryLengthAreRefused) {
  Init(8, 2);
  // One entry is said to be there already, so the insert needs 2 * 16 = 32 bytes and finds 16.
  Bytes tooShortArea(16);
  EXPECT_FALSE(codec_.Insert(h_, tooShortArea, 16, 1, EncodeBE64(1), 1, {}).ok());
  EXPECT_FALSE(codec_.Insert(h_, area_, 16, 0, Bytes(4, 0), 1, {}).ok()) << "key of 4 for 8";
  // An entry length of 8 is used up by the row id.
  EXPECT_FALSE(codec_.Insert(h_, area_, 8, 0, {}, 1, {}).ok()) << "no key part";
  // The search is given no count and has to get it from area size and entry length, so a length of
  // 0 must be caught before dividing.
  EXPECT_FALSE(testing::OrNone(codec_.Search(h_, area_, 0, EncodeBE64(0), {})));
  EXPECT_FALSE(codec_.Delete(h_, area_, 4, EncodeBE64(0), {}).ok());
}

}  // namespace
}  // namespace harbor::core
