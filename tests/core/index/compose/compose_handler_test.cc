/*
 * Checks the compose chain as a whole: 16-byte entries go into linked pages, each sorted only
 * within itself, and searches and deletes follow the links from the entry page. entry_ starts at 0
 * and is set by the first insert, so the later calls of a test depend on it. The helpers read the
 * stored pages directly, past the handler, to compare links, counts and order. Some tests make
 * pages or writes fail on purpose, and the last two call the page-linking and sorted-insert
 * functions without the handler.
 */
#include "core/index/compose/compose_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "core/index/btree/chain_util.h"
#include "core/util/errors.h"
#include "support/mem_pages.h"
#include "support/result_testing.h"

namespace harbor::core {
namespace {

using testing::MemPages;

// The width of 8 matches the keys from EncodeBE64. With the row id an entry takes 16 bytes, so a
// page holds (16384 - 32) / 16 = 1022 of them, the number the tests below fill up to.
constexpr KeyField k8{9, 8};

class ComposeChainTest : public ::testing::Test {
 protected:
  Error Insert(uint64_t key, uint64_t id) {
    // entry_ is changed by the call: at 0 the insert starts a chain and sets it. Later inserts
    // leave it alone, even when the entry lands on another page.
    Result<uint32_t> r = handler_.Insert(h_, entry_, EncodeBE64(key), id, {}, k8);
    if (!r.ok()) return r.error();
    EXPECT_EQ(entry_, *r);
    return Error();
  }
  std::optional<uint64_t> Find(uint64_t key) const {
    std::optional<Bytes> r = testing::OrNone(handler_.Search(h_, entry_, EncodeBE64(key), k8));
    if (!r) return std::nullopt;
    return LoadBE64(*r, 0);
  }
  // Page numbers of the chain, in order.
  std::vector<uint32_t> Chain() {
    std::vector<uint32_t> pages;
    for (uint32_t p = entry_; p != 0; p = LoadLE32(mem_.Page(p), hdr::kNextPage)) {
      pages.push_back(p);
      // Ends the walk if the chain loops, so that a wrong link fails the test and does not hang
      // it.
      if (pages.size() > 100) break;
    }
    return pages;
  }
  IndexHead Head(uint32_t page) { return IndexHead::Read(mem_.Page(page)); }
  // (key, id) pairs of one page, in page order.
  std::vector<std::pair<uint64_t, uint64_t>> Entries(uint32_t page) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const Bytes& p = mem_.Page(page);
    for (uint32_t i = 0; i < Head(page).Count; ++i) {
      // Entries start after the 32-byte header, each with its key first and its row id 8 bytes
      // further on. Entry 2, for example, is read at 64 and 72.
      out.emplace_back(LoadBE64(p, 32 + 16 * i), LoadBE64(p, 40 + 16 * i));
    }
    return out;
  }

  MemPages mem_;
  HandleDb h_ = mem_.Handle();
  ComposeChainHandler handler_;
  uint32_t entry_ = 0;
};

TEST_F(ComposeChainTest, FirstInsertStartsTheChainWithOneSortedEntryPage) {
  const std::pair<uint64_t, uint64_t> inserts[] = {{5, 1}, {3, 2}, {9, 3}, {3, 4}};
  for (const auto& [k, id] : inserts) ASSERT_TRUE(Insert(k, id).ok());
  ASSERT_EQ(1u, Chain().size());
  const IndexHead head = Head(entry_);
  EXPECT_EQ(IndexDataIndex, head.Hdr.Type);
  EXPECT_EQ(entry_, head.Hdr.PageID);
  EXPECT_EQ(0u, head.Hdr.PrePage);
  EXPECT_EQ(0, head.IndexType);
  EXPECT_EQ(16, head.EntryLen);
  EXPECT_EQ(1, head.IsLeaf);
  EXPECT_EQ(32u + 4 * 16, head.Hdr.UseSize);
  // Key 3 went in with id 2 and later with id 4; the later one stands first.
  const std::vector<std::pair<uint64_t, uint64_t>> want = {{3, 4}, {3, 2}, {5, 1}, {9, 3}};
  EXPECT_EQ(want, Entries(entry_));
  EXPECT_EQ(1u, Find(5));
  EXPECT_EQ(3u, Find(9));
  EXPECT_FALSE(Find(4));
}

TEST_F(ComposeChainTest, A1023rdEntryStartsASecondPageLinkedFromTheFirst) {
  for (uint64_t k = 1; k <= 1022; ++k) ASSERT_TRUE(Insert(k, k).ok());
  ASSERT_EQ(1u, Chain().size());
  // 32 + 1022 * 16 uses the page to its last byte, so the next entry cannot fit, whatever its key.
  EXPECT_EQ(16384u, Head(entry_).Hdr.UseSize);
  const uint32_t first = entry_;
  // Key 0 is smaller than every key on the first page and still goes to the second, as nothing
  // moves between pages. Key order therefore holds within a page but not along the chain.
  ASSERT_TRUE(Insert(0, 5000).ok());
  EXPECT_EQ(first, entry_);
  const std::vector<uint32_t> chain = Chain();
  ASSERT_EQ(2u, chain.size());
  EXPECT_EQ(1u, Head(chain[1]).Count);
  EXPECT_EQ(5000u, Find(0)) << "pages are sorted each on their own; the search visits both";
  EXPECT_EQ(1022u, Find(1022));
}

TEST_F(ComposeChainTest, AnEmptiedPageStaysInTheChainAndTakesEntriesAgain) {
  for (uint64_t k = 1; k <= 1023; ++k) ASSERT_TRUE(Insert(k, k).ok());
  const std::vector<uint32_t> chain = Chain();
  ASSERT_EQ(2u, chain.size());
  // Key 1023 is the second page's only entry, so this delete empties it and UseSize falls back to
  // the 32 header bytes.
  ASSERT_TRUE(handler_.Delete(h_, entry_, EncodeBE64(1023), k8).ok());
  EXPECT_EQ(0u, Head(chain[1]).Count);
  EXPECT_EQ(32u, Head(chain[1]).Hdr.UseSize);
  EXPECT_EQ(chain, Chain());
  EXPECT_EQ(ErrNotFound, handler_.Delete(h_, entry_, EncodeBE64(1023), k8));
  // The first page has no room; the emptied second page takes the entry.
  ASSERT_TRUE(Insert(2000, 7).ok());
  EXPECT_EQ(chain, Chain());
  EXPECT_EQ(1u, Head(chain[1]).Count);
  EXPECT_EQ(7u, Find(2000));
}

TEST_F(ComposeChainTest, ExactDeleteFindsItsRowOnAnyPage) {
  // With equal keys only the row id tells entries apart. Ids 1 to 1022 fill the first page and
  // 1023 to 1030 go to the second, so the deletes of 1025 and 1 each hit a different page.
  for (uint64_t id = 1; id <= 1030; ++id) ASSERT_TRUE(Insert(7, id).ok());
  ASSERT_EQ(2u, Chain().size());
  ASSERT_TRUE(handler_.DeleteEntry(h_, entry_, EncodeBE64(7), 1025, k8).ok());
  ASSERT_TRUE(handler_.DeleteEntry(h_, entry_, EncodeBE64(7), 1, k8).ok());
  EXPECT_EQ(ErrNotFound, handler_.DeleteEntry(h_, entry_, EncodeBE64(7), 1, k8));
  // Id 2 is still stored, but under key 7, so the id alone is no match.
  EXPECT_EQ(ErrNotFound, handler_.DeleteEntry(h_, entry_, EncodeBE64(8), 2, k8));
  std::set<uint64_t> left;
  for (uint32_t p : Chain()) {
    for (const auto& [k, id] : Entries(p)) left.insert(id);
  }
  EXPECT_EQ(1028u, left.size());
  EXPECT_EQ(0u, left.count(1) + left.count(1025));
}

TEST_F(ComposeChainTest, UpdateChangesNothingAndReportsKeyNotFound) {
  ASSERT_TRUE(Insert(5, 1).ok());
  const Bytes before = mem_.Page(entry_);
  const int saves = mem_.saves();
  // Key 5 is in the chain, so ErrNotFound does not mean here that the key is missing.
  EXPECT_EQ(ErrNotFound, handler_.Update(h_, entry_, EncodeBE64(5), {}, 9, k8));
  EXPECT_EQ(before, mem_.Page(entry_));
  EXPECT_EQ(saves, mem_.saves());
}

TEST_F(ComposeChainTest, KeysOfAnotherWidthThanTheFieldAreRefusedOrFindNothing) {
  ASSERT_TRUE(Insert(5, 1).ok());
  // A 4-byte key would make an entry of 12 bytes, which does not fit the page's 16-byte slots.
  EXPECT_FALSE(handler_.Insert(h_, entry_, Bytes(4, 0), 2, {}, k8).ok());
  EXPECT_FALSE(testing::OrNone(handler_.Search(h_, entry_, Bytes(9, 0), k8)));
  EXPECT_EQ(ErrNotFound, handler_.DeleteEntry(h_, entry_, Bytes(4, 0), 1, k8));
  EXPECT_EQ(1u, Head(entry_).Count);
}

// An insert whose new page cannot be linked into the chain reports it, and
// the page it took goes back: no entry is left where no walk finds it.
TEST_F(ComposeChainTest, ANewPageThatCannotBeLinkedIsGivenBackAndTheErrorReturned) {
  // A full first page forces the next insert to take a second one, and linking that one means
  // saving the first page again.
  for (uint64_t k = 1; k <= 1022; ++k) ASSERT_TRUE(Insert(k, k).ok());
  const uint32_t first = entry_;
  // A copy of the handle with just SavePage replaced. Writes to the first page fail and others
  // pass through, so the new page can be written and only the link to it is lost.
  HandleDb failing = h_;
  failing.SavePage = [&](uint32_t p, ByteView b) {
    if (p == first) return IOError("injected write failure");
    return h_.SavePage(p, b);
  };
  Result<uint32_t> r = handler_.Insert(failing, entry_, EncodeBE64(2000), 9, {}, k8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(first, entry_);
  ASSERT_EQ(1u, mem_.freed().size());
  // The page taken last has the number just below next_page(), so this shows that the one given
  // back is the new page.
  EXPECT_EQ(mem_.next_page() - 1, mem_.freed()[0]);
  EXPECT_EQ(1u, Chain().size());
  EXPECT_FALSE(Find(2000));
}

// Damaged entry pages: an error or not-found, never a crash or a hang.
TEST_F(ComposeChainTest, DamagedEntryPagesGiveErrorsOrNotFound) {
  // Keys 1 to 1022 fill the first page and 1023 stands alone on the second, so damage to the first
  // lies on the way to it.
  for (uint64_t k = 1; k <= 1023; ++k) ASSERT_TRUE(Insert(k, k).ok());
  const std::vector<uint32_t> chain = Chain();
  ASSERT_EQ(2u, chain.size());
  struct Case {
    const char* name;
    std::function<void(Bytes& first, Bytes& second)> damage;
  } cases[] = {
      {"EntryLenZero", [](Bytes& p, Bytes&) { StoreLE16(p, hdr::kEntryLen, 0); }},
      {"EntryLenTooSmall",
       [](Bytes& p, Bytes&) {
         StoreLE16(p, hdr::kEntryLen, 4);
         // Kept in step with the count, 32 + 4 * 1022 = 4120, so that only the entry length is
         // wrong: 4 bytes cannot hold even the row id.
         StoreLE32(p, hdr::kUseSize, 32 + 4 * 1022);
       }},
      {"CountPastThePage",
       [](Bytes& p, Bytes&) {
         StoreLE32(p, hdr::kCount, 100000);
         // Count and UseSize agree with each other, but 32 + 16 * 100000 = 1600032 is far past the
         // 16384-byte page. Comparing the two with each other is not enough; they must also be
         // held against the page size.
         StoreLE32(p, hdr::kUseSize, 32 + 16 * 100000);
       }},
      {"UseSizeDisagrees", [](Bytes& p, Bytes&) { StoreLE32(p, hdr::kUseSize, 100); }},
      {"ChainLoops", [this](Bytes&, Bytes& second) { StoreLE32(second, hdr::kNextPage, entry_); }},
      {"ChainIntoAnotherKindOfPage",
       [](Bytes&, Bytes& second) { StoreLE32(second, hdr::kNextPage, 999); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes keep0 = mem_.Page(chain[0]), keep1 = mem_.Page(chain[1]);
    // Target of the last case: a page that can be read but whose header bytes, all 0x11, are not
    // those of an entry page.
    mem_.Page(999) = Bytes(kPageSize, 0x11);
    c.damage(mem_.Page(chain[0]), mem_.Page(chain[1]));
    const uint32_t next = mem_.next_page();
    (void)handler_.Search(h_, entry_, EncodeBE64(1023), k8);
    // Key 5000 is on no page, so whatever the damage, there is nothing to find or delete. The
    // search for 1023 above may end either way and only has to return.
    EXPECT_FALSE(testing::OrNone(handler_.Search(h_, entry_, EncodeBE64(5000), k8)));
    EXPECT_FALSE(handler_.Delete(h_, entry_, EncodeBE64(5000), k8).ok());
    EXPECT_FALSE(handler_.DeleteEntry(h_, entry_, EncodeBE64(5000), 1, k8).ok());
    // The second page has room; past it the chain is damaged and cannot be
    // linked to, so an insert either lands there or fails writing nothing.
    (void)handler_.Insert(h_, entry_, EncodeBE64(5000), 1, {}, k8);
    EXPECT_EQ(next, mem_.next_page()) << "no page taken";
    // This also takes key 5000 out again where the insert landed on the second page, so the next
    // case starts from the same chain.
    mem_.Page(chain[0]) = keep0;
    mem_.Page(chain[1]) = keep1;
  }
  mem_.MakeUnreadable(chain[1]);
  EXPECT_EQ(1u, Find(1)) << "pages before the unreadable one are still searched";
  // The first page has no room, so the insert must go on to the second and meets the read error
  // there.
  EXPECT_FALSE(handler_.Insert(h_, entry_, EncodeBE64(5000), 1, {}, k8).ok());
  EXPECT_FALSE(handler_.Delete(h_, entry_, EncodeBE64(5000), k8).ok());
}

TEST(ChainUtil, ANewPageIsLinkedOnlyAfterTheChainsLastPage) {
  MemPages mem;
  const HandleDb h = mem.Handle();
  uint32_t entry = 0;
  const Bytes e(12, 0xAA);
  // With entry 0 and last page 0 the call starts a chain and sets entry. From then on the last
  // argument names the page to link after.
  ASSERT_TRUE(writeToNewIndexPage(h, entry, e, 0).ok());
  const uint32_t first = entry;
  ASSERT_TRUE(writeToNewIndexPage(h, entry, e, first).ok());
  EXPECT_EQ(first, entry);
  const uint32_t second = LoadLE32(mem.Page(first), hdr::kNextPage);
  ASSERT_NE(0u, second);
  const uint32_t next = mem.next_page();
  // first links to second already, and setting that link anew would drop second from the chain.
  // This and the next refusal have to come before a page is taken, or that page would be lost.
  EXPECT_FALSE(writeToNewIndexPage(h, entry, e, first).ok()) << "not the last page";
  EXPECT_FALSE(writeToNewIndexPage(h, entry, e, 0).ok()) << "no page to link after";
  EXPECT_EQ(next, mem.next_page()) << "no page taken";
  EXPECT_EQ(second, LoadLE32(mem.Page(first), hdr::kNextPage));
}

TEST(ChainUtil, InsertEntrySortedGoesBeforeEqualKeysByUnsignedBytes) {
  MemPages mem;
  const HandleDb h = mem.Handle();
  btNode page = btNew(h, /*isLeaf=*/true, 12, 0);
  const auto entry = [](uint64_t key, uint32_t pid) {
    Bytes e = EncodeBE64(key);
    // Lengthens the 8-byte key by 4 zero bytes, which StoreBE32 then fills at offset 8.
    e.resize(12);
    StoreBE32(e, 8, pid);
    return e;
  };
  // As a signed number 0x8000000000000000 is negative and would sort first; by unsigned bytes it
  // comes last. Key 5 comes twice and its later entry goes in front, which gives 3, 4, 1, 2.
  for (const auto& [k, p] : std::vector<std::pair<uint64_t, uint32_t>>{
           {5, 1}, {0x8000000000000000ull, 2}, {1, 3}, {5, 4}}) {
    ASSERT_TRUE(insertEntrySorted(page, entry(k, p)));
  }
  std::vector<uint32_t> pids;
  for (uint32_t i = 0; i < page.count(); ++i) pids.push_back(page.pid(i));
  EXPECT_EQ((std::vector<uint32_t>{3, 4, 1, 2}), pids);
  EXPECT_EQ(32u + 4 * 12, page.useSize());
}

}  // namespace
}  // namespace harbor::core
