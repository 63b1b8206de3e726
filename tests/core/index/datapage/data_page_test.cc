/*
 * Exercises the slotted data page: a 40-byte header followed by rows, each behind a 4-byte
 * little-endian slot header that holds the length and, in bit 31, a deleted mark. Tests build a
 * page in memory, append rows, and then query that object or save it and load a second one from
 * the same in-memory store. The damage tests depend on order: save a page, overwrite fields in the
 * stored image, then load it again. The last test runs the slot walk on bare byte buffers with no
 * page object.
 */
#include "core/index/datapage/data_page.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/mem_pages.h"

namespace harbor::core {
namespace {

using testing::MemPages;

Bytes Key(uint64_t k) { return EncodeBE64(k); }

// A stored row: the 8-byte big-endian row id, then `tail`.
Bytes Row(uint64_t pk, const Bytes& tail = {0xAA, 0xBB}) {
  Bytes r = Key(pk);
  r.insert(r.end(), tail.begin(), tail.end());
  return r;
}

class DataPageTest : public ::testing::Test {
 protected:
  // Checks with EXPECT because the ASSERT macros return without a value and do not compile in a
  // function that returns a page. The page is not saved here.
  DataPage PageWith(const std::vector<Bytes>& rows) {
    DataPage p = DataPage::New(h_);
    for (const Bytes& r : rows) EXPECT_TRUE(p.AppendRow(r));
    return p;
  }
  // Builds a second object from the stored bytes, so it shows what was saved, or patched into the
  // store since, and not unsaved changes in the page that wrote them.
  DataPage Reload(uint32_t pid) {
    Result<DataPage> p = DataPage::Load(h_, pid);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return std::move(p).value();
  }

  MemPages mem_;
  HandleDb h_ = mem_.Handle();
};

TEST_F(DataPageTest, NewPageIsEmptyAndReachesStorageOnlyOnSave) {
  DataPage p = DataPage::New(h_);
  EXPECT_EQ(0u, p.Count());
  EXPECT_EQ(40u, p.DataEnd());
  EXPECT_EQ(0u, p.MinPK());
  EXPECT_EQ(0u, p.MaxPK());
  EXPECT_TRUE(p.AllDeleted());
  EXPECT_TRUE(p.IsDataPage());
  // The empty page reports the range 0..0, which key 0 falls into, so these misses have to come
  // from the page having no rows.
  EXPECT_FALSE(p.FindRowByPK(Key(0)));
  EXPECT_FALSE(p.FindRowByIndexKey(Key(0), 0, 8));
  EXPECT_EQ(errNotFound, p.UpdateByPK(Key(0), Row(0)));
  EXPECT_EQ("key not found", p.UpdateByPK(Key(0), Row(0)).message());
  EXPECT_EQ(errNotFound, p.FindAndUpdateByIndexKey(Key(0), 0, 8, Row(0)));
  EXPECT_FALSE(mem_.Has(p.PageID()));

  ASSERT_TRUE(p.Save().ok());
  const Bytes& img = mem_.Page(p.PageID());
  const PageHdr hdr = PageHdr::Read(img);
  EXPECT_EQ(DataIndex, hdr.Type);
  EXPECT_EQ(p.PageID(), hdr.PageID);
  EXPECT_EQ(0u, hdr.PrePage);
  EXPECT_EQ(0u, hdr.NextPage);
  EXPECT_EQ(40u, hdr.UseSize);
  EXPECT_EQ(Bytes(kPageSize - 20, 0), Bytes(img.begin() + 20, img.end()));
}

TEST_F(DataPageTest, SaveAndLoadRoundTripTheSlotsAndHeader) {
  DataPage p = PageWith({Row(5, {1, 2, 3}), Row(9)});
  ASSERT_TRUE(p.DeleteByPK(Key(5)));
  ASSERT_TRUE(p.Save().ok());
  const Bytes& img = mem_.Page(p.PageID());
  // The deleted row keeps its place: the count stays 2 and the data ends at 40 + (4 + 11) + (4 +
  // 10) = 69, where 11 is the 8-byte id plus three tail bytes.
  EXPECT_EQ(2u, LoadLE32(img, dphdr::kRowCount));
  EXPECT_EQ(40u + 4 + 11 + 4 + 10, LoadLE32(img, hdr::kUseSize));
  EXPECT_EQ(11u | 0x80000000u, LoadLE32(img, 40));  // deleted flag in bit 31

  DataPage back = Reload(p.PageID());
  EXPECT_EQ(2u, back.Count());
  EXPECT_EQ(p.DataEnd(), back.DataEnd());
  EXPECT_FALSE(back.FindRowByPK(Key(5)));
  EXPECT_EQ(Row(9), back.FindRowByPK(Key(9)));
}

TEST_F(DataPageTest, LoadPassesTheReadErrorOn) {
  DataPage p = PageWith({Row(1)});
  ASSERT_TRUE(p.Save().ok());
  mem_.MakeUnreadable(p.PageID());
  Result<DataPage> back = DataPage::Load(h_, p.PageID());
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(ErrorCode::kIO, back.error().code());
}

TEST_F(DataPageTest, MinAndMaxBoundEveryAppendedKeyInUnsignedOrder) {
  DataPage p = PageWith({Row(7), Row(3), Row(12)});
  EXPECT_EQ(3u, p.MinPK());
  EXPECT_EQ(12u, p.MaxPK());
  ASSERT_TRUE(p.DeleteByPK(Key(12)));
  EXPECT_EQ(12u, p.MaxPK()) << "deletes never narrow the range";

  // The top bit is set, so a signed comparison would put this key below 1 and swap the two bounds.
  const uint64_t top = 0x8000000000000001ull;
  DataPage q = PageWith({Row(top), Row(1)});
  EXPECT_EQ(1u, q.MinPK());
  EXPECT_EQ(top, q.MaxPK());
  ASSERT_TRUE(q.Save().ok());
  EXPECT_EQ(top, Reload(q.PageID()).MaxPK());
}

// Rows lie in append order, here 1, 5, 3, so a search that bisected the page would miss 3.
TEST_F(DataPageTest, RowsAppendedOutOfKeyOrderAreAllFound) {
  DataPage p = PageWith({Row(1), Row(5), Row(3)});
  EXPECT_EQ(Row(3), p.FindRowByPK(Key(3))) << "a greater key before it does not hide it";
  EXPECT_TRUE(p.UpdateByPK(Key(3), Row(3, {0x11, 0x22})).ok());
  EXPECT_EQ(Row(3, {0x11, 0x22}), p.FindRowByPK(Key(3)));
  EXPECT_TRUE(p.DeleteByPK(Key(3)));
  EXPECT_FALSE(p.DeleteByPK(Key(3))) << "already deleted";
}

// Lookup, update and delete pick the first live row with the key. Deleting that one uncovers the
// next, so the second delete succeeds and the third finds nothing.
TEST_F(DataPageTest, DuplicateKeysActOnTheRowAppendedFirst) {
  DataPage p = PageWith({Row(4, {1}), Row(4, {2})});
  EXPECT_EQ(Row(4, {1}), p.FindRowByPK(Key(4)));
  EXPECT_EQ(Row(4, {1}), p.FindRowByIndexKey(Key(4), 0, 8));
  ASSERT_TRUE(p.UpdateByPK(Key(4), Row(4, {9})).ok());
  EXPECT_EQ(Row(4, {9}), p.FindRowByPK(Key(4)));
  ASSERT_TRUE(p.DeleteByPK(Key(4)));
  EXPECT_EQ(Row(4, {2}), p.FindRowByPK(Key(4)));
  EXPECT_TRUE(p.DeleteByPK(Key(4)));
  EXPECT_FALSE(p.DeleteByPK(Key(4)));
  EXPECT_TRUE(p.AllDeleted());
}

// Both update operations share the in-place rule; run each through it.
struct UpdateCase {
  const char* name;
  std::function<Error(DataPage&, const Bytes&)> update;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

// The base fixture already derives from Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DataPageUpdateTest : public DataPageTest, public ::testing::WithParamInterface<UpdateCase> {};

// The slot holds 8 + 20 = 28 bytes and the new row has 18, so bytes 18 to 27 become zero. The slot
// length has to stay, because the walk uses it to find the following slot. No Save comes before
// Reload: the update itself has to write the page.
TEST_P(DataPageUpdateTest, ShorterReplacementKeepsTheSlotLengthZeroFilledAndSaves) {
  const Bytes old = Row(6, Bytes(20, 0x77));
  DataPage p = PageWith({Row(2), old});
  const int saves = mem_.saves();
  ASSERT_TRUE(GetParam().update(p, Row(6, Bytes(10, 0x55))).ok());
  EXPECT_EQ(saves + 1, mem_.saves()) << "the update saves the page";

  Bytes want = Row(6, Bytes(10, 0x55));
  want.resize(old.size(), 0);
  EXPECT_EQ(want, Reload(p.PageID()).FindRowByPK(Key(6)));
}

TEST_P(DataPageUpdateTest, LongerReplacementIsRefusedAndNothingIsSaved) {
  const Bytes old = Row(6, Bytes(20, 0x77));
  DataPage p = PageWith({old});
  const Bytes before(p.Image().begin(), p.Image().end());
  const int saves = mem_.saves();
  const Error err = GetParam().update(p, Row(6, Bytes(21, 0x55)));
  EXPECT_EQ(errRowTooLarge, err);
  EXPECT_EQ("row too large, need heap overflow", err.message());
  EXPECT_EQ(saves, mem_.saves());
  EXPECT_EQ(before, Bytes(p.Image().begin(), p.Image().end()));
}

INSTANTIATE_TEST_SUITE_P(
    ByPKAndByIndexKey, DataPageUpdateTest,
    ::testing::Values(UpdateCase{"ByPK", [](DataPage& p,
                                            const Bytes& r) { return p.UpdateByPK(Key(6), r); }},
                      UpdateCase{"ByIndexKey",
                                 [](DataPage& p, const Bytes& r) {
                                   // The key is the 20-byte tail of the old row 6, right behind
                                   // its 8-byte id; row 2 has a two-byte tail and cannot match.
                                   // Once updated, the row no longer has this key, so it is read
                                   // back by row id.
                                   return p.FindAndUpdateByIndexKey(Bytes(20, 0x77), 8, 20, r);
                                 }}),
    [](const ::testing::TestParamInfo<UpdateCase>& i) { return std::string(i.param.name); });

TEST_F(DataPageTest, AppendRowRefusesARowThatDoesNotFitAndLeavesThePageAlone) {
  DataPage p = DataPage::New(h_);
  // Leave exactly 4 + 100 bytes: the slot header and a 100-byte row.
  ASSERT_TRUE(p.AppendRow(Row(1, Bytes(kPageSize - 40 - 4 - 104 - 8, 0x01))));
  // The filler row is kPageSize - 148 bytes long with its id; the 40-byte header and its 4-byte
  // slot header bring the end to kPageSize - 104.
  ASSERT_EQ(kPageSize - 104, p.DataEnd());
  // IsFull takes the row length without the slot header. It already answers true at 100, where 4 +
  // 100 would use up the last byte, whereas AppendRow below still accepts that row, so the two are
  // not interchangeable.
  EXPECT_FALSE(p.IsFull(99));
  EXPECT_TRUE(p.IsFull(100));

  const Bytes before(p.Image().begin(), p.Image().end());
  EXPECT_FALSE(p.AppendRow(Row(2, Bytes(93, 0x02))));  // 101 bytes
  EXPECT_EQ(before, Bytes(p.Image().begin(), p.Image().end()));
  EXPECT_EQ(1u, p.Count());
  EXPECT_EQ(kPageSize - 104, p.DataEnd());

  EXPECT_TRUE(p.AppendRow(Row(3, Bytes(92, 0x03))));  // exactly 100 bytes
  EXPECT_EQ(kPageSize, p.DataEnd());
  EXPECT_FALSE(p.AppendRow({})) << "not even a slot header fits";
  EXPECT_EQ(2u, p.Count());
  EXPECT_EQ(Row(3, Bytes(92, 0x03)), p.FindRowByPK(Key(3)));
}

// The limit is what a page has left after its header and one slot header, as the final check
// shows: 40 + 4 + the maximum ends exactly at kPageSize.
TEST_F(DataPageTest, OnlyRowsUpToTheMaxRowSizeFitAnEmptyPage) {
  DataPage p = DataPage::New(h_);
  EXPECT_FALSE(p.AppendRow(Bytes(DataPageMaxRowSize + 1, 0x01)));
  EXPECT_EQ(0u, p.Count());
  EXPECT_TRUE(p.AppendRow(Bytes(DataPageMaxRowSize, 0x01)));
  EXPECT_EQ(kPageSize, p.DataEnd());
}

// Row layout of a three-field table: row id (8), schema version (1), then a
// 2-byte, an 8-byte and a 32-byte field: 51 bytes.
Bytes ThreeFieldRow(uint64_t pk, uint8_t seed) {
  Bytes r = Key(pk);
  r.push_back(1);
  // Counting up from the seed makes these bytes distinct: seed 0x10 gives 0x10 to 0x39 and seed
  // 0x40 gives 0x40 to 0x69. A key cut from one row therefore cannot match the other row, nor its
  // own row at a shifted offset.
  for (int i = 0; i < 2 + 8 + 32; ++i) r.push_back(static_cast<uint8_t>(seed + i));
  return r;
}

TEST_F(DataPageTest, IndexKeyMatchesExactlyTheFieldAtItsOffsetAndWidth) {
  const Bytes a = ThreeFieldRow(1, 0x10), b = ThreeFieldRow(2, 0x40);
  struct Field {
    uint32_t offset, width;
  } fields[] = {{9, 2}, {11, 8}, {19, 32}};
  for (const Field& f : fields) {
    SCOPED_TRACE("field at " + std::to_string(f.offset) + " width " + std::to_string(f.width));
    DataPage p = PageWith({a, b});
    const Bytes key(b.begin() + f.offset, b.begin() + f.offset + f.width);
    EXPECT_EQ(b, p.FindRowByIndexKey(key, f.offset, f.width));

    // A key of another width matches nothing, even when it is a prefix of the
    // field or runs on into the next field's bytes.
    const Bytes shorter(key.begin(), key.end() - 1);
    EXPECT_FALSE(p.FindRowByIndexKey(shorter, f.offset, f.width));
    const Bytes longer(b.begin() + f.offset, b.begin() + f.offset + f.width + 1);
    EXPECT_FALSE(p.FindRowByIndexKey(longer, f.offset, f.width));
    // The same bytes at another offset are another field.
    EXPECT_FALSE(p.FindRowByIndexKey(key, f.offset + 1, f.width));

    const std::optional<uint64_t> marked = p.DeleteByIndexKey(key, f.offset, f.width);
    ASSERT_TRUE(marked);
    EXPECT_EQ(2u, *marked);
    EXPECT_FALSE(p.FindRowByPK(Key(2)));
    EXPECT_EQ(a, p.FindRowByPK(Key(1)));
  }
}

TEST_F(DataPageTest, IndexKeyFieldMustLieInsideTheRow) {
  // A one-column table: the 8-byte field ends exactly where the row ends.
  Bytes oneColumn = Key(3);
  oneColumn.push_back(1);
  const Bytes field = Key(0xFEED);
  oneColumn.insert(oneColumn.end(), field.begin(), field.end());
  DataPage p = PageWith({oneColumn, Key(8)});
  EXPECT_EQ(oneColumn, p.FindRowByIndexKey(field, 9, 8));
  // A field reaching one byte past the row end matches nothing, even though
  // the byte after the row (the next slot header's low byte, 8) would match.
  Bytes overhanging(oneColumn.begin() + 10, oneColumn.end());
  overhanging.push_back(8);
  EXPECT_FALSE(p.FindRowByIndexKey(overhanging, 10, 8));
  // A stored row of exactly 8 bytes holds an 8-byte field at offset 0.
  EXPECT_EQ(Key(8), p.FindRowByPK(Key(8)));
  EXPECT_EQ(Key(8), p.FindRowByIndexKey(Key(8), 0, 8));
  EXPECT_FALSE(p.FindRowByIndexKey({}, 0, 0)) << "an empty field matches nothing";
  EXPECT_FALSE(p.FindRowByPK(Bytes{0, 0, 0})) << "a short row id matches nothing";
}

// Deleted row 4 is still listed, while the two-byte row is left out because it is too short to
// hold an 8-byte id.
TEST_F(DataPageTest, SlotRowIDsListLiveAndDeletedRowsInAppendOrder) {
  DataPage p = PageWith({Row(9), Row(4), Bytes{1, 2}, Row(6)});
  ASSERT_TRUE(p.DeleteByPK(Key(4)));
  EXPECT_EQ((std::vector<uint64_t>{9, 4, 6}), p.SlotRowIDs());
}

// Damaged images: a reader never leaves the page and never hangs.
class DamagedDataPageTest : public DataPageTest {
 protected:
  // Saves a page with rows 1, 2, 3 and returns its number.
  uint32_t SavedPage() {
    // Each row is 10 bytes and takes 14 with its slot header, so the slots start at 40, 54 and 68
    // and the data ends at 82.
    DataPage p = PageWith({Row(1), Row(2), Row(3)});
    EXPECT_TRUE(p.Save().ok());
    return p.PageID();
  }
};

TEST_F(DamagedDataPageTest, UseSizePastThePageEndsTheSlotsAtThePageEnd) {
  const uint32_t pid = SavedPage();
  StoreLE32(mem_.Page(pid), hdr::kUseSize, 20000);
  DataPage p = Reload(pid);
  EXPECT_EQ(kPageSize, p.DataEnd());
  EXPECT_TRUE(p.IsFull(0));
  EXPECT_FALSE(p.AppendRow(Row(4)));
  EXPECT_EQ(Row(2), p.FindRowByPK(Key(2)));
  EXPECT_FALSE(p.FindRowByIndexKey(Key(99), 0, 8));
  EXPECT_FALSE(p.AllDeleted());
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), p.SlotRowIDs());

  int slots = 0;
  for (const DataSlot& s : DataSlots(mem_.Page(pid))) {
    EXPECT_LE(s.next(), kPageSize);
    ++slots;
  }
  EXPECT_EQ(3, slots) << "the zero bytes after the rows are not slots: the row count ends them";
}

// The count asks for a million slots but UseSize still says 82, so the walk has to stop after row
// 3 on the data end alone.
TEST_F(DamagedDataPageTest, HugeRowCountEndsAtTheLastWholeSlot) {
  const uint32_t pid = SavedPage();
  StoreLE32(mem_.Page(pid), dphdr::kRowCount, 1000000);
  DataPage p = Reload(pid);
  EXPECT_FALSE(p.FindRowByPK(Key(4)));
  EXPECT_FALSE(p.DeleteByPK(Key(4)));
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), p.SlotRowIDs());

  // With UseSize at the page end as well, the zero bytes read as empty slots:
  // still a bounded walk that stays inside the page.
  StoreLE32(mem_.Page(pid), hdr::kUseSize, kPageSize);
  DataPage q = Reload(pid);
  EXPECT_FALSE(q.AllDeleted());
  EXPECT_FALSE(q.FindRowByIndexKey(Key(99), 0, 8));
  // A zero header is a slot of length 0 that moves the walk on by 4 bytes, so it still finishes.
  // Such slots are too short for a row id and add nothing to the list.
  EXPECT_EQ(3u, q.SlotRowIDs().size());
}

TEST_F(DamagedDataPageTest, SlotOverrunningTheDataEndEndsTheWalkThere) {
  const uint32_t pid = SavedPage();
  // Row 2's slot header claims the longest possible row.
  const uint32_t second = 40 + 4 + 10;
  StoreLE32(mem_.Page(pid), second, 0x7FFFFFFF);
  DataPage p = Reload(pid);
  EXPECT_EQ(Row(1), p.FindRowByPK(Key(1)));
  EXPECT_FALSE(p.FindRowByPK(Key(3))) << "nothing after the broken slot is reached";
  // Row 3 is still intact in the bytes after this delete, yet AllDeleted looks just at the slots
  // the walk can reach.
  ASSERT_TRUE(p.DeleteByPK(Key(1)));
  EXPECT_TRUE(p.AllDeleted()) << "the page counts as ending at the broken slot";

  DataSlot s;
  EXPECT_TRUE(NextDataSlot(mem_.Page(pid), kPageSize, 40, &s));
  EXPECT_FALSE(NextDataSlot(mem_.Page(pid), kPageSize, second, &s));
}

TEST_F(DamagedDataPageTest, UseSizeInsideTheHeaderNeverLetsAnAppendOverwriteIt) {
  const uint32_t pid = SavedPage();
  StoreLE32(mem_.Page(pid), hdr::kUseSize, 0);
  DataPage p = Reload(pid);
  // The claimed end of 0 is raised to 40, so the new row goes behind the header. Written at offset
  // 0 it would replace the page type and number checked below.
  EXPECT_EQ(40u, p.DataEnd());
  ASSERT_TRUE(p.AppendRow(Row(7)));
  EXPECT_TRUE(p.IsDataPage());
  EXPECT_EQ(pid, LoadLE32(p.Image(), hdr::kPageID));
}

TEST(DataSlotWalk, NeverReadsPastAShortImage) {
  // A 60-byte view whose header claims a full page: the walk is bounded by the
  // view, not by the claim.
  Bytes img(60, 0);
  StoreLE32(img, hdr::kUseSize, kPageSize);
  StoreLE32(img, dphdr::kRowCount, 5);
  StoreLE32(img, 40, 12);  // one 12-byte row: 40 + 4 + 12 = 56
  StoreLE32(img, 56, 8);   // the next claims 8 bytes but only 0 remain after its header
  std::vector<uint32_t> lens;
  for (const DataSlot& s : DataSlots(img)) lens.push_back(s.rowLen);
  EXPECT_EQ(std::vector<uint32_t>{12}, lens);
  EXPECT_EQ(60u, ClampDataEnd(kPageSize, img.size()));
  EXPECT_EQ(40u, ClampDataEnd(3, kPageSize));
  // Ten bytes cannot hold the header, so the walk is over before its first slot whatever the 0xFF
  // bytes claim.
  EXPECT_TRUE(DataSlots(Bytes(10, 0xFF)).begin() == std::default_sentinel);
}

}  // namespace
}  // namespace harbor::core
