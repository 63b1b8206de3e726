// The integrity check over every index kind: a file holding a secondary
// B-tree (kinds 3 and 5), a compose chain and a time index must pass, and
// damage to any of them, one way at a time, must be reported.
#include <gtest/gtest.h>

#include <functional>

#include "core/db/database.h"
#include "core/db/db.h"
#include "core/db/integrity_testing.h"
#include "core/index/btree/tree_testing.h"
#include "core/index/secondary/secondary.h"
#include "support/db_fixture.h"
#include "support/result_testing.h"

namespace harbor::core {
namespace {

using testing::DamageCase;
using testing::ExpectEachDamageReported;
using testing::PageOf;
using testing::SimDisk;
using testing::SimOptions;

// Each length is the stride EntryAt multiplies by, and it fixes the offsets used inside an entry:
// the row id sits at byte 256 here and at byte 2 of a compose entry, and the data page at byte 8
// of a time entry.
constexpr uint16_t kNameEntry = 256 + 8;  // secondary tree entry: 256-byte name, row id
constexpr uint16_t kAgeEntry = 2 + 8;     // compose entry: 2-byte age, row id
constexpr uint16_t kTimeEntry = 8 + 4;    // time entry: 8-byte time, data page

// Where things are in the sound file.
struct Layout {
  // Filled by following the next-page links, so elements 0 and 1 each have a right neighbour and
  // back() is the end of the chain.
  std::vector<uint32_t> nameLeaves;  // secondary tree leaves, in key order
  uint32_t nameRoot = 0;
  uint32_t agePage = 0;   // first compose entry page
  uint32_t timePage = 0;  // first time entry page
  // Live rows of both tables together, the figure a report on the sound file must give.
  uint64_t rows = 0;
};

// SetUp builds one file, notes the pages worth damaging while the database is still open, then
// closes it and keeps the bytes in sound_. The tests damage copies of those bytes and hand them to
// Check.
class IntegrityEveryKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lower fill spreads a few hundred rows over more leaves, enough for the three asserted at the
    // end. The scope lasts until SetUp returns, so it covers the deletes and updates as well.
    testing::FillFactorScope smallLeaves(50);
    auto db = OpenDatabase("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok());
    auto p = (*db)->CreateTable("People", std::vector<FieldInfo>{{FieldType_8byte, "ID"},
                                                                 {FieldType_256byte, "Name"},
                                                                 {FieldType_2byte, "Age"},
                                                                 {FieldType_4byte, "Kind"}});
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE((*p)->CreateIndex("pk", kIndexPrimary, {0}).ok());
    // The number in braces is a position in the field list above: 1 is Name.
    ASSERT_TRUE((*p)->CreateIndex("by_name", kIndexSecondary, {1}).ok());
    ASSERT_TRUE((*p)->CreateIndex("by_age", kIndexCompose, {2}).ok());
    const auto person = [](uint64_t id, int name) {
      ByteString n = ToBytes("name" + std::to_string(name));
      n.resize(256);
      return std::vector<FieldValue>{
          {"ID", id}, {"Name", n}, {"Age", int16_t(id % 20)}, {"Kind", int32_t(id % 3)}};
    };
    // 300 ids share 40 names, 7 or 8 rows to a name, so equal keys are normal in by_name and only
    // the row id tells their entries apart.
    for (uint64_t id = 1; id <= 300; ++id) ASSERT_TRUE((*p)->InsertRow(person(id, id % 40)).ok());
    // A kind-5 tree filled from the rows already there.
    ASSERT_TRUE((*p)->CreateIndex("by_kind", 5, {3}).ok());
    // Removes ids 7, 14, ... 294, 42 rows, so the sound file also shows what deletes leave behind
    // in every index.
    for (uint64_t id = 7; id <= 300; id += 7) {
      ASSERT_TRUE((*p)->DeleteRow("pk", EncodeKey(id)).ok());
    }
    // Ids 5, 40, ... 285 leave remainder 5 when divided by 7, so none of them was deleted above.
    // The new name, name99, sorts after name0 to name39, which puts these entries at the end of
    // the by_name tree.
    for (uint64_t id = 5; id <= 300; id += 35) {
      ASSERT_TRUE((*p)->UpdateRow("pk", EncodeKey(id), person(0, 99)).ok());
    }
    layout_.rows = (*p)->TotalRows();

    auto e = (*db)->CreateTable("Events", std::vector<FieldInfo>{{FieldType_8byte, "At"},
                                                                 {FieldType_4byte, "Kind"},
                                                                 {FieldType_256byte, "Note"}});
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE((*e)->CreateIndex("at", kIndexTime, {0}).ok());
    ASSERT_TRUE((*e)->CreateIndex("kind", 5, {1}).ok());
    for (uint64_t at = 1; at <= 200; ++at) {
      ASSERT_TRUE(
          (*e)->InsertRow({{"At", at * 1000}, {"Kind", int32_t(at % 5)}, {"Note", ToBytes("n")}})
              .ok());
    }
    for (uint64_t at = 3; at <= 200; at += 3) {
      ASSERT_TRUE((*e)->DeleteRow("at", EncodeKey(at * 1000)).ok());
    }
    layout_.rows += (*e)->TotalRows();
    ASSERT_TRUE((*db)->Commit().ok());

    DB& engine = EngineOf(**db);
    // Gives 0 for an index it can't find; the asserts below turn that into a setup failure for
    // by_age and at.
    const auto entryPage = [&](const char* table, const char* index) {
      for (const IndexMeta& m : engine.FindTable(table)->indexMeta->metas()) {
        if (m.Name() == index) return m.EntryPage;
      }
      return 0u;
    };
    layout_.nameRoot = entryPage("People", "by_name");
    layout_.agePage = entryPage("People", "by_age");
    layout_.timePage = entryPage("Events", "at");
    // Goes down through child 0 of each node to reach the leftmost leaf, where the key order
    // starts.
    std::optional<btNode> n =
        testing::OrNone(sbtLoad(engine.handle(), layout_.nameRoot, kNameEntry));
    while (n && !n->isLeaf()) n = testing::OrNone(sbtLoad(engine.handle(), n->pid(0), kNameEntry));
    for (; n; n = testing::OrNone(sbtLoad(engine.handle(), n->nextPage(), kNameEntry))) {
      layout_.nameLeaves.push_back(n->pageID());
    }
    ASSERT_TRUE((*db)->Close().ok());
    sound_ = disk_->Contents();
    // With fewer leaves, elements 0, 1 and back() would not be three different pages, and the
    // cases below count on a leaf that has neighbours and a root that is an inner node.
    ASSERT_GE(layout_.nameLeaves.size(), 3u);
    ASSERT_NE(0u, layout_.agePage);
    ASSERT_NE(0u, layout_.timePage);
  }

  // Checks `file` with its pages' checksums made right: the damage is in
  // what the pages say.
  IntegrityReport Check(Bytes file) {
    testing::RestampPages(file);
    // Replaces the whole disk image, so nothing from an earlier damage case carries over into this
    // one.
    disk_->SetContents(file);
    return CheckFileIntegrity("db", SimOptions(disk_));
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  Layout layout_;
  Bytes sound_;
};

// The index is widened before the multiplication so the product is not computed in 32 bits. Entry
// 2 of a name leaf starts 528 bytes after the header.
size_t EntryAt(uint32_t i, uint16_t entryLen) { return IndexHeadSize + size_t{i} * entryLen; }

// Takes the last entry off an entry page or leaf.
void DropLastEntry(MutableByteView page, uint16_t entryLen) {
  // The page must hold at least one entry: a count of 0 would wrap around when 1 is taken off.
  const uint32_t count = LoadLE32(page, hdr::kCount);
  std::fill_n(page.begin() + EntryAt(count - 1, entryLen), entryLen, 0);
  StoreLE32(page, hdr::kCount, count - 1);
  // Count and used size shrink together, so the page still agrees with itself and what is left to
  // find is the missing entry. With 5 entries of 10 bytes, the used size becomes the header plus
  // 40.
  StoreLE32(page, hdr::kUseSize, EntryAt(count - 1, entryLen));
}

// The baseline for the damage cases: a finding there means something only if the undamaged file
// gives none.
TEST_F(IntegrityEveryKindTest, SoundFileWithEveryKindPasses) {
  const IntegrityReport r = Check(sound_);
  EXPECT_TRUE(r.ok()) << r.ToString();
  EXPECT_EQ(2u, r.tables);
  EXPECT_EQ(layout_.rows, r.rows);
  EXPECT_EQ(0u, r.leakedPageCount);
}

TEST_F(IntegrityEveryKindTest, EachDamageIsReported) {
  const Layout& L = layout_;
  const auto setLeafRowID = [](MutableByteView leaf, uint32_t i, uint64_t id) {
    // Entry fields are written big-endian, while the page header fields in these cases are
    // little-endian.
    StoreBE64(leaf, EntryAt(i, kNameEntry) + 256, id);
  };
  // A case passes when any one problem contains its text, so side effects of the damage may add
  // other findings.
  const DamageCase cases[] = {
      // The secondary B-tree.
      {"tree leaf keys out of order",
       [&](Bytes& f) { PageOf(f, L.nameLeaves[0])[EntryAt(0, kNameEntry)] = 0xFF; },
       "keys out of order"},
      {"tree key above its parent's next key",
       [&](Bytes& f) {
         // Raising the last key keeps the leaf itself in ascending order, so only a comparison
         // with the parent's next key can show the damage.
         MutableByteView leaf = PageOf(f, L.nameLeaves[0]);
         const uint32_t last = LoadLE32(leaf, hdr::kCount) - 1;
         leaf[EntryAt(last, kNameEntry)] = 0xFF;
       },
       "key above the next key of its parent"},
      {"tree entry naming no row",
       [&](Bytes& f) { setLeafRowID(PageOf(f, L.nameLeaves[1]), 0, 999999); },
       "an entry names row 999999, which the table does not hold"},
      {"tree entry twice",
       [&](Bytes& f) {
         // Key and row id are both copied; a repeated name with another row id would be a valid
         // entry. The row whose entry is overwritten loses it, which is a further finding.
         MutableByteView leaf = PageOf(f, L.nameLeaves[1]);
         std::copy_n(leaf.begin() + EntryAt(0, kNameEntry), kNameEntry,
                     leaf.begin() + EntryAt(1, kNameEntry));
       },
       "for this key is there twice"},
      {"live row without its tree entry",
       [&](Bytes& f) { DropLastEntry(PageOf(f, L.nameLeaves.back()), kNameEntry); },
       "has no entry for its key"},
      {"tree leaf chain broken",
       [&](Bytes& f) { StoreLE32(PageOf(f, L.nameLeaves[0]), hdr::kNextPage, 0); },
       "its neighbours are"},
      {"tree node of another index kind",
       [&](Bytes& f) { PageOf(f, L.nameLeaves[1])[hdr::kIndexType] = IndexTypePrimary; },
       "is not a node of a secondary tree"},
      {"tree node naming its own page",
       [&](Bytes& f) {
         // The last four bytes of an inner entry hold the child page. Pointing one back at the
         // root makes a cycle, which a walk must notice by remembering the pages it has visited.
         MutableByteView root = PageOf(f, L.nameRoot);
         StoreBE32(root, EntryAt(1, kNameEntry) + kNameEntry - 4, L.nameRoot);
       },
       "is reached twice"},
      // The compose chain.
      {"compose keys out of order",
       [&](Bytes& f) { PageOf(f, L.agePage)[EntryAt(0, kAgeEntry)] = 0xFF; }, "keys out of order"},
      {"compose entry naming no row",
       [&](Bytes& f) { StoreBE64(PageOf(f, L.agePage), EntryAt(0, kAgeEntry) + 2, 999999); },
       "an entry names row 999999"},
      {"compose chain looping",
       [&](Bytes& f) { StoreLE32(PageOf(f, L.agePage), hdr::kNextPage, L.agePage); },
       "the chain comes back to page"},
      {"compose count past its page",
       [&](Bytes& f) { StoreLE32(PageOf(f, L.agePage), hdr::kCount, 100000); },
       "is not an entry page"},
      {"compose EntryLen 0", [&](Bytes& f) { StoreLE16(PageOf(f, L.agePage), hdr::kEntryLen, 0); },
       "is not an entry page"},
      {"live row without its compose entry",
       [&](Bytes& f) { DropLastEntry(PageOf(f, L.agePage), kAgeEntry); },
       "has no entry for its key"},
      // The time index.
      {"time entries out of order",
       [&](Bytes& f) { PageOf(f, L.timePage)[EntryAt(0, kTimeEntry)] = 0xFF; },
       "times out of order"},
      {"time chain looping",
       [&](Bytes& f) { StoreLE32(PageOf(f, L.timePage), hdr::kNextPage, L.timePage); },
       "the chain comes back to page"},
      {"time data page no entry names",
       [&](Bytes& f) { DropLastEntry(PageOf(f, L.timePage), kTimeEntry); },
       "neither used nor free"},
      {"time entry naming a tree node",
       [&](Bytes& f) {
         // The page named belongs to a tree of the other table, so the check has to track used
         // pages across the whole file, not table by table.
         StoreBE32(PageOf(f, L.timePage), EntryAt(0, kTimeEntry) + 8, L.nameLeaves[0]);
       },
       "is used twice"},
  };
  ExpectEachDamageReported(sound_, cases, [&](const Bytes& f) { return Check(f); });
}

}  // namespace
}  // namespace harbor::core
