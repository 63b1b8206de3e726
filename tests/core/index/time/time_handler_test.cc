#include "core/index/time/time_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "core/index/btree/chain_util.h"
#include "core/index/datapage/data_page.h"
#include "core/util/errors.h"
#include "support/mem_pages.h"
#include "support/result_testing.h"

namespace harbor::core {
namespace {

using testing::MemPages;

// Row images of the fixtures: version byte 1, the 8-byte time, then `pad`
// filler bytes. The time sits at stored offset 9.
constexpr KeyField kTime{9, 8};
// Stored rows of 1000 bytes: a data page takes 16 of them.
constexpr size_t kPad = 983;

Bytes Image(uint64_t time, size_t pad = kPad, uint8_t fill = 0xAB) {
  Bytes img(1 + 8 + pad, fill);
  img[0] = 1;
  StoreBE64(img, 1, time);
  return img;
}

Bytes Stored(uint64_t id, ByteView image) {
  Bytes s(8 + image.size());
  StoreBE64(s, 0, id);
  std::copy(image.begin(), image.end(), s.begin() + 8);
  return s;
}

class TimeIndexTest : public ::testing::Test {
 protected:
  void Insert(uint64_t time, uint64_t id, size_t pad = kPad) {
    Result<uint32_t> r = handler_.Insert(h_, entry_, EncodeBE64(time), id, Image(time, pad), kTime);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(entry_, *r);
  }
  std::optional<Bytes> Find(uint64_t time) const {
    return testing::OrNone(handler_.Search(h_, entry_, EncodeBE64(time), kTime));
  }
  // The row id of the row Find returns.
  std::optional<uint64_t> FindID(uint64_t time) const {
    std::optional<Bytes> r = Find(time);
    if (!r) return std::nullopt;
    return LoadBE64(*r, 0);
  }
  // (time, data page) of every entry of the first entry page.
  std::vector<std::pair<uint64_t, uint32_t>> Entries(uint32_t page = 0) {
    if (page == 0) page = entry_;
    std::vector<std::pair<uint64_t, uint32_t>> out;
    const Bytes& p = mem_.Page(page);
    for (uint32_t i = 0; i < LoadLE32(p, hdr::kCount); ++i) {
      out.emplace_back(LoadBE64(p, 32 + 12 * i), LoadBE32(p, 40 + 12 * i));
    }
    return out;
  }
  DataPage Data(uint32_t page) {
    Result<DataPage> p = DataPage::Load(h_, page);
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
  }

  MemPages mem_;
  HandleDb h_ = mem_.Handle();
  TimeIndexHandler handler_;
  uint32_t entry_ = 0;
};

TEST_F(TimeIndexTest, FirstInsertMakesOneDataPageAndOneEntryPageAndKeepsTheRowID) {
  Insert(1000, 7);
  ASSERT_NE(0u, entry_);
  const IndexHead head = IndexHead::Read(mem_.Page(entry_));
  EXPECT_EQ(IndexDataIndex, head.Hdr.Type);
  EXPECT_EQ(0, head.IndexType);
  EXPECT_EQ(12, head.EntryLen);
  EXPECT_EQ(1u, head.Count);
  EXPECT_EQ(44u, head.Hdr.UseSize);
  const auto entries = Entries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(1000u, entries[0].first);
  EXPECT_EQ(Stored(7, Image(1000)), Find(1000));
  // The stored row carries its row id, so a lookup by id finds it.
  EXPECT_EQ(Stored(7, Image(1000)), testing::OrNone(handler_.FindByPK(h_, entry_, 7)));
  EXPECT_EQ(7u, Data(entries[0].second).MinPK());
}

TEST_F(TimeIndexTest, RowsFillTheLatestPageThenANewPageGetsASortedEntry) {
  for (uint64_t t = 100; t < 116; ++t) Insert(t, t);
  ASSERT_EQ(1u, Entries().size());
  EXPECT_EQ(16u, Data(Entries()[0].second).Count());
  Insert(116, 116);
  auto entries = Entries();
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(116u, entries[1].first);
  // An earlier time than every entry goes to the first entry's page, which
  // is full: it starts a page whose entry sorts first.
  Insert(50, 50);
  entries = Entries();
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ((std::vector<uint64_t>{50, 100, 116}),
            (std::vector<uint64_t>{entries[0].first, entries[1].first, entries[2].first}));
  // A small row still fits the first page.
  Insert(40, 40, 0);
  EXPECT_EQ(2u, Data(Entries()[0].second).Count());
  for (uint64_t t : {40, 50, 100, 107, 115, 116}) EXPECT_EQ(t, FindID(t)) << t;
}

// Pages fill up and new entries come in between, so a row can lie on a page
// other than the one its time picks now: lookups go on to the other pages.
TEST_F(TimeIndexTest, ARowOnAPageItsTimeNoLongerPicksIsStillFoundDeletedAndUpdated) {
  Insert(100, 1);
  Insert(130, 2);
  for (uint64_t t = 140; t < 154; ++t) Insert(t, t);
  Insert(120, 3);  // the first page is full: a page with entry 120 starts
  ASSERT_EQ(2u, Entries().size());
  ASSERT_EQ(120u, Entries()[1].first);
  EXPECT_EQ(2u, FindID(130)) << "130 picks the page of 120, but lies on the page of 100";
  ASSERT_TRUE(handler_.Update(h_, entry_, EncodeBE64(130), Image(130, kPad, 0xCD), 2, kTime).ok());
  EXPECT_EQ(Stored(2, Image(130, kPad, 0xCD)), Find(130));
  ASSERT_TRUE(handler_.Delete(h_, entry_, EncodeBE64(130), kTime).ok());
  EXPECT_FALSE(Find(130));
  EXPECT_EQ(ErrNotFound, handler_.Delete(h_, entry_, EncodeBE64(130), kTime));
  EXPECT_EQ(ErrNotFound, handler_.Update(h_, entry_, EncodeBE64(130), Image(130), 2, kTime));
}

TEST_F(TimeIndexTest, UpdateRewritesInPlaceAndRefusesALongerRow) {
  Insert(10, 1, 20);
  ASSERT_TRUE(handler_.Update(h_, entry_, EncodeBE64(10), Image(10, 20, 0x33), 1, kTime).ok());
  EXPECT_EQ(Stored(1, Image(10, 20, 0x33)), Find(10));
  EXPECT_EQ(errRowTooLarge, handler_.Update(h_, entry_, EncodeBE64(10), Image(10, 21), 1, kTime));
  EXPECT_EQ(Stored(1, Image(10, 20, 0x33)), Find(10));
}

// A freed data page is named by no entry, so the page can be reused for
// anything without a lookup through the time index ever reaching it.
TEST_F(TimeIndexTest, DeletingAPagesLastLiveRowFreesItAndRemovesItsEntry) {
  for (uint64_t t = 100; t < 117; ++t) Insert(t, t);  // pages: 100..115, 116
  const auto entries = Entries();
  ASSERT_EQ(2u, entries.size());
  const uint32_t second = entries[1].second;
  ASSERT_TRUE(handler_.Delete(h_, entry_, EncodeBE64(116), kTime).ok());
  EXPECT_EQ((std::vector<uint32_t>{second}), mem_.freed());
  EXPECT_EQ(1u, Entries().size());
  EXPECT_EQ(32u + 12, LoadLE32(mem_.Page(entry_), hdr::kUseSize));

  // The freed page comes back as a data page holding a row of time 116.
  DataPage reused = DataPage::New(h_);
  ASSERT_EQ(second, reused.PageID());
  ASSERT_TRUE(reused.AppendRow(Stored(999, Image(116))));
  ASSERT_TRUE(reused.Save().ok());
  EXPECT_FALSE(Find(116));
  EXPECT_FALSE(testing::OrNone(handler_.FindByPK(h_, entry_, 999)));
  EXPECT_EQ((std::vector<uint32_t>{entries[0].second}),
            testing::Valued(handler_.GetDataPageIDs(h_, entry_)));

  // Later rows of that time go to the remaining page, or a new one.
  Insert(116, 200);
  EXPECT_EQ(200u, FindID(116));
}

TEST_F(TimeIndexTest, RowIDOperationsFindRowsWhateverOrderTheirIDsLieIn) {
  // Times ascend while ids descend, on one page.
  for (uint64_t i = 0; i < 10; ++i) Insert(100 + i, 50 - i, 40);
  EXPECT_EQ(Stored(41, Image(109, 40)), testing::OrNone(handler_.FindByPK(h_, entry_, 41)));
  ASSERT_TRUE(handler_.UpdateByPK(h_, entry_, 45, Image(105, 40, 0x77)).ok());
  EXPECT_EQ(Stored(45, Image(105, 40, 0x77)), Find(105));
  Result<Bytes> gone = handler_.DeleteByPK(h_, entry_, 43);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(Stored(43, Image(107, 40)), *gone);
  EXPECT_FALSE(Find(107));
  EXPECT_EQ(ErrNotFound, handler_.DeleteByPK(h_, entry_, 43).error());
  EXPECT_EQ(ErrNotFound, handler_.UpdateByPK(h_, entry_, 43, Image(107, 40)));
  EXPECT_FALSE(testing::OrNone(handler_.FindByPK(h_, entry_, 43)));
  for (uint64_t id = 41; id <= 50; ++id) {
    if (id == 43) continue;
    ASSERT_TRUE(handler_.DeleteByPK(h_, entry_, id).ok()) << id;
  }
  EXPECT_EQ(1u, mem_.freed().size()) << "the emptied page is freed";
  EXPECT_TRUE(Entries().empty());
  EXPECT_TRUE(testing::Valued(handler_.GetDataPageIDs(h_, entry_)).empty());
  Insert(5, 60);  // the empty entry page takes a new entry
  EXPECT_EQ(1u, Entries().size());
  EXPECT_EQ(60u, FindID(5));
}

TEST_F(TimeIndexTest, KeysNarrowerThanEightBytesOrNotTheFieldsWidthAreRefused) {
  struct Case {
    Bytes key;
    KeyField field;
  } cases[] = {
      {Bytes(4, 0), KeyField{9, 4}}, {Bytes(4, 0), kTime}, {EncodeBE64(1), KeyField{9, 16}}};
  for (const Case& c : cases) {
    Result<uint32_t> r = handler_.Insert(h_, entry_, c.key, 1, Image(1), c.field);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(0u, entry_);
    EXPECT_FALSE(testing::OrNone(handler_.Search(h_, entry_, c.key, c.field)));
  }
  EXPECT_EQ(2u, mem_.next_page()) << "no page taken";
}

// A full first entry page: 1362 entries, all naming one full data page, so
// the next insert starts a data page whose entry needs a new entry page.
class TimeIndexFullEntryPage : public TimeIndexTest {
 protected:
  void SetUp() override {
    DataPage full = DataPage::New(h_);
    for (uint64_t t = 0; t < 16; ++t) ASSERT_TRUE(full.AppendRow(Stored(t + 1, Image(1000 + t))));
    ASSERT_TRUE(full.Save().ok());
    btNode page = btNew(h_, /*isLeaf=*/true, 12, 0);
    for (uint64_t i = 0; i < 1362; ++i) {
      Bytes e = EncodeBE64(i * 10);
      e.resize(12);
      StoreBE32(e, 8, full.PageID());
      ASSERT_TRUE(btInsEntry(page, e, page.count()));
    }
    ASSERT_TRUE(btSave(h_, page).ok());
    entry_ = page.pageID();
  }
};

TEST_F(TimeIndexFullEntryPage, TheNewEntryGoesToANewEntryPageAtTheEndOfTheChain) {
  Insert(5, 100);
  const uint32_t next = LoadLE32(mem_.Page(entry_), hdr::kNextPage);
  ASSERT_NE(0u, next);
  EXPECT_EQ(1u, Entries(next).size());
  EXPECT_EQ(100u, FindID(5));
  Insert(6, 101);  // and the next one after that
  EXPECT_EQ(101u, FindID(6));
}

TEST_F(TimeIndexFullEntryPage, AnEntryPageThatCannotBeLinkedGivesTheRowsPagesBack) {
  const uint32_t first = entry_;
  HandleDb failing = h_;
  failing.SavePage = [&](uint32_t p, ByteView b) {
    if (p == first) return IOError("injected write failure");
    return h_.SavePage(p, b);
  };
  Result<uint32_t> r = handler_.Insert(failing, entry_, EncodeBE64(5), 100, Image(5), kTime);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(first, entry_);
  EXPECT_EQ(0u, LoadLE32(mem_.Page(first), hdr::kNextPage));
  EXPECT_EQ(2u, mem_.freed().size()) << "the new data page and the new entry page";
  EXPECT_FALSE(testing::OrNone(handler_.FindByPK(h_, entry_, 100)));
}

// Damaged entry pages: an error or not-found, never a crash or a hang.
TEST_F(TimeIndexTest, DamagedEntryPagesGiveErrorsOrNotFound) {
  for (uint64_t t = 100; t < 117; ++t) Insert(t, t);
  const std::vector<std::pair<uint64_t, uint32_t>> entries = Entries();
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    bool insertFails;
  } cases[] = {
      {"EntryLenZero", [](Bytes& p) { StoreLE16(p, hdr::kEntryLen, 0); }, true},
      {"EntryLenTooSmall",
       [](Bytes& p) {
         StoreLE16(p, hdr::kEntryLen, 3);
         StoreLE32(p, hdr::kUseSize, 32 + 3 * 2);
       },
       true},
      {"CountPastThePage",
       [](Bytes& p) {
         StoreLE32(p, hdr::kCount, 5000);
         StoreLE32(p, hdr::kUseSize, 32 + 12 * 5000);
       },
       true},
      {"ChainLoops", [this](Bytes& p) { StoreLE32(p, hdr::kNextPage, entry_); }, false},
      {"EntriesNameTheEntryPageAndPageZero",
       [this](Bytes& p) {
         StoreBE32(p, 32 + 8, entry_);
         StoreBE32(p, 44 + 8, 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An insert may still land in a data page; every page is put back after.
    const Bytes keep = mem_.Page(entry_), keep0 = mem_.Page(entries[0].second),
                keep1 = mem_.Page(entries[1].second);
    c.damage(mem_.Page(entry_));
    const uint32_t next = mem_.next_page();
    EXPECT_FALSE(Find(5000));
    EXPECT_FALSE(handler_.Delete(h_, entry_, EncodeBE64(5000), kTime).ok());
    EXPECT_FALSE(handler_.Update(h_, entry_, EncodeBE64(5000), Image(5000), 1, kTime).ok());
    EXPECT_FALSE(testing::OrNone(handler_.FindByPK(h_, entry_, 5000)));
    EXPECT_FALSE(handler_.DeleteByPK(h_, entry_, 5000).ok());
    Result<uint32_t> ins = handler_.Insert(h_, entry_, EncodeBE64(5000), 5000, Image(5000), kTime);
    if (c.insertFails) {
      EXPECT_FALSE(ins.ok());
      EXPECT_EQ(next, mem_.next_page()) << "nothing written";
    }
    mem_.Page(entry_) = keep;
    mem_.Page(entries[0].second) = keep0;
    mem_.Page(entries[1].second) = keep1;
  }
  EXPECT_EQ(ErrorCode::kNotFound, handler_.Delete(h_, entry_, EncodeBE64(5000), kTime).code());
}

TEST_F(TimeIndexTest, ARowWhosePickedDataPageCannotBeReadStillGetsStored) {
  Insert(100, 1, 20);
  const uint32_t dp = Entries()[0].second;
  mem_.MakeUnreadable(dp);
  Insert(200, 2, 20);
  mem_.MakeReadable(dp);
  EXPECT_EQ(2u, FindID(200));
  EXPECT_EQ(1u, FindID(100));
}

}  // namespace
}  // namespace harbor::core
