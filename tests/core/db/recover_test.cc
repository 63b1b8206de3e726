// Saving the rows of a damaged file into a new one: a damaged page of each
// kind in turn, and what the new file holds and the report says afterwards.
#include "core/db/recover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "core/db/database.h"
#include "core/db/sample_tables.h"
#include "core/index/datapage/data_page.h"
#include "core/page/page.h"
#include "support/temp_dir.h"
#include "support/whole_file.h"

namespace harbor::core {
namespace {

using testing::AllRows;
using testing::AllRowsMap;
using testing::ReadWholeFile;
using testing::TempDir;
using testing::WriteWholeFile;

// Every line of a report, for finding what it names.
std::string ReportText(const RecoverReport& r) {
  // The prefixes matter to the damage cases: they search for "unreadable: page N (", which a page
  // named only under "lost: " or "note: " would not match.
  std::string out;
  for (const RecoverReport::Table& t : r.tables) {
    out += "table " + t.name + " " + std::to_string(t.rowsSaved) + "\n";
    for (const std::string& l : t.lost) out += "  lost: " + l + "\n";
  }
  for (const std::string& l : r.unreadable) out += "unreadable: " + l + "\n";
  for (const std::string& l : r.lost) out += "lost: " + l + "\n";
  for (const std::string& l : r.notes) out += "note: " + l + "\n";
  return out;
}

// A sound file with the two sample tables (Items' tree has a root above
// three leaves) and two tables of one row layout, Left and Right, and what
// each of its pages is.
class RecoverTest : public ::testing::Test {
 protected:
  // The counts must give enough pages for the picks made below: at least two Items data pages, two
  // Items leaves and three Events data pages. With fewer rows those picks would have nothing to
  // point at.
  static constexpr uint64_t kItems = 3000, kEvents = 600, kPairs = 300;

  void SetUp() override {
    sound_ = dir_.File("sound.db");
    {
      auto db = harbor::DB::Open(sound_, {.autoCommitDelay = std::chrono::nanoseconds(0)});
      ASSERT_TRUE(db.ok()) << db.error().message();
      // Left and Right get the same ids and the same values, V = 3 * id, so nothing in a row tells
      // which of the two tables it came from.
      testing::FillSampleTables(**db, kItems, kEvents);
      for (const std::string name : {"Left", "Right"}) {
        auto t = (*db)->CreateTable(name, {{FieldType_8byte, "ID"}, {FieldType_8byte, "V"}});
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
        for (uint64_t id = 1; id <= kPairs; ++id) {
          ASSERT_TRUE((*t)->InsertRow({{"ID", id}, {"V", id * 3}}).ok());
        }
      }
      ASSERT_TRUE((*db)->Close().ok());
    }
    auto db = harbor::DB::Open(sound_, {.readOnly = true});
    ASSERT_TRUE(db.ok());
    // The expected rows are read back from the undamaged file, so a recovered file is compared
    // with what that file really gave, not with what was inserted.
    rows_ = AllRows(**db);
    // The page owners come from the engine's own handle, opened read-only beside the read-only one
    // above.
    OpenOptions ro;
    ro.readOnly = true;
    auto engine = core::DB::Open(sound_, ro);
    ASSERT_TRUE(engine.ok());
    (void)(*engine)->CheckIntegrity(&owners_);
    Bytes image = NewPageBuffer();
    for (const auto& [page, owner] : owners_) {
      ASSERT_TRUE((*engine)->handle().ReadPage(page, image).ok());
      // Data pages get false here as well, so asking for non-leaves separates inner nodes from
      // leaves only together with an owner text ending in "tree node".
      leaf_[page] = image[hdr::kType] == IndexDataIndex && image[hdr::kIsLeaf] == 1;
      if (image[hdr::kType] != DataIndex) continue;
      for (const DataSlot& s : DataSlots(image)) {
        // A row begins with its id as 8 big-endian bytes. Ids are kept in slot order, and the
        // Items case below takes the first and last of them as the range the report must print.
        if (!s.deleted) liveOn_[page].push_back(LoadBE64(image, s.rowStart));
      }
    }
  }

  // The pages `owner` owns, inner nodes or leaves when `leaf` says which.
  std::vector<uint32_t> pagesOf(const std::string& owner, std::optional<bool> leaf = {}) {
    // Sorted by page number, so that an index such as [1] picks the same page whatever order the
    // owner map is walked in. An owner text that matches no page fails the test here.
    std::vector<uint32_t> out;
    for (const auto& [page, who] : owners_) {
      if (who == owner && (!leaf || leaf_[page] == *leaf)) out.push_back(page);
    }
    std::sort(out.begin(), out.end());
    EXPECT_FALSE(out.empty()) << "no page of " << owner;
    return out;
  }

  std::string dir(const std::string& name) const { return dir_.File(name); }

  TempDir dir_;
  std::string sound_;
  AllRowsMap rows_;
  // Page number to owner, in the integrity check's wording, such as "table Items index pk data
  // page". The lookups in the tests depend on that exact text.
  PageOwners owners_;
  std::map<uint32_t, bool> leaf_;
  std::map<uint32_t, std::vector<uint64_t>> liveOn_;  // data page -> its live row ids
};

TEST_F(RecoverTest, ASoundFileIsCopiedWholeAndTheNewFileIsRefusedOnceItExists) {
  const std::string copy = dir("copy.db");
  Result<RecoverReport> r = RecoverDatabase(sound_, copy, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->everythingSaved()) << ReportText(*r);
  EXPECT_TRUE(r->unreadable.empty()) << ReportText(*r);
  EXPECT_TRUE(r->newFileCheck.ok()) << r->newFileCheck.ToString();
  auto db = harbor::DB::Open(copy, {.readOnly = true});
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(rows_, AllRows(**db));
  ASSERT_TRUE((*db)->Close().ok());

  // Taken after the reader has closed. The second run must fail and also leave the existing file
  // byte for byte as it was.
  const Bytes before = ReadWholeFile(copy);
  r = RecoverDatabase(sound_, copy, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorCode::kFileExists, r.error().code()) << r.error().message();
  EXPECT_EQ(before, ReadWholeFile(copy));
}

TEST_F(RecoverTest, EachDamagedPageKindLosesExactlyTheRowsThatCannotBeRead) {
  const std::string items = "table Items index pk";
  const std::string events = "table Events index by_time";
  // One damage and its expected outcome. All pages in `damaged` are hit in the same copy of the
  // file.
  struct Case {
    std::string what;
    std::vector<uint32_t> damaged;
    // Rows the new file lacks: table -> ids.
    std::map<std::string, std::vector<uint64_t>> lost;
    // Not the same as an empty `lost`: with one bad byte in the table catalog every row is saved,
    // yet this is still false.
    bool everythingSaved;
    std::string says;     // a line of the report says this
    bool zeroed = false;  // the whole page, not one byte
  };
  const uint32_t itemsData = pagesOf(items + " data page")[1];
  const uint32_t eventsData = pagesOf(events + " data page")[2];
  const uint32_t catalog = pagesOf("the table catalog")[0];
  const uint32_t left = pagesOf("table Left index pk tree node")[0];
  const uint32_t right = pagesOf("table Right index pk tree node")[0];
  const std::vector<uint64_t> pairRows = [&] {
    std::vector<uint64_t> ids;
    for (uint64_t id = 1; id <= kPairs; ++id) ids.push_back(id);
    return ids;
  }();
  // Only data pages hold rows, so damage to a tree, an entry page or a secondary index alone costs
  // none. Losing both the Left and Right trees does: their data pages fit either table, so they
  // are left out instead of assigned by guess, and both tables end up with no rows.
  const Case cases[] = {
      {"an Items data page",
       {itemsData},
       {{"Items", liveOn_[itemsData]}},
       false,
       "data page " + std::to_string(itemsData) + " cannot be read (checksum mismatch): rows " +
           std::to_string(liveOn_[itemsData].front()) + ".." +
           std::to_string(liveOn_[itemsData].back()) + " are lost"},
      {"an Items tree leaf",
       {pagesOf(items + " tree node", true)[1]},
       {},
       true,
       "table Items: the rows of data pages "},
      {"the Items tree root",
       {pagesOf(items + " tree node", false)[0]},
       {},
       true,
       "table Items: the rows of data pages "},
      {"an Items secondary index page",
       {pagesOf("table Items index by_name tree node")[0]},
       {},
       true,
       "(table Items index by_name tree node): checksum mismatch"},
      {"an Events data page",
       {eventsData},
       {{"Events", liveOn_[eventsData]}},
       false,
       "data page " + std::to_string(eventsData) + " cannot be read (checksum mismatch)"},
      {"the Events time index entry page",
       pagesOf(events + " entry page"),
       {},
       true,
       "table Events: the rows of data pages "},
      // Left's pages fit Right's layout too, but only Left lacks rows.
      {"the Left tree", {left}, {}, true, "table Left: the rows of data pages "},
      {"the Left and Right trees",
       {left, right},
       {{"Left", pairRows}, {"Right", pairRows}},
       false,
       "fits tables Left and Right alike: left out"},
      {"a byte of the table catalog",
       {catalog},
       {},
       false,
       "which fails its checksum (checksum mismatch): its name, fields and indexes were read"},
      {"the whole table catalog",
       {catalog},
       {{"Items", {}}, {"Events", {}}, {"Left", {}}, {"Right", {}}},
       false,
       "table catalog page " + std::to_string(catalog) + ": type 0",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string damaged = dir("damaged.db"), saved = dir("saved.db");
    // Recovery refuses a target that exists, so the file saved by the previous case has to go
    // first.
    std::filesystem::remove(saved);
    Bytes file = ReadWholeFile(sound_);
    for (uint32_t p : c.damaged) {
      MutableByteView page = MutableByteView(file).subspan(*PageOffset(p), kPageSize);
      if (c.zeroed) {
        // Zeroing also wipes the type byte, which is why the report for this case says "type 0"
        // and no table can be read from the page.
        std::fill(page.begin(), page.end(), 0);
      } else {
        // One flipped bit breaks the checksum but leaves the page's contents legible. The catalog
        // case needs this: its table definitions are still read from the failing page.
        page[kPageSize - 100] ^= 0x04;  // past every page's used part here
      }
    }
    WriteWholeFile(damaged, file);

    Result<RecoverReport> r = RecoverDatabase(damaged, saved, {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::string text = ReportText(*r);
    EXPECT_EQ(file, ReadWholeFile(damaged)) << "the damaged file was changed";
    EXPECT_EQ(c.everythingSaved, r->everythingSaved()) << text;
    EXPECT_NE(std::string::npos, text.find(c.says)) << text;
    // Each damaged page must be named, even when no row was lost with it.
    for (uint32_t p : c.damaged) {
      EXPECT_NE(std::string::npos, text.find("unreadable: page " + std::to_string(p) + " ("))
          << text;
    }
    // The new file is checked twice: by the report's own result, and again by opening it from its
    // path.
    EXPECT_TRUE(r->newFileCheck.ok()) << r->newFileCheck.ToString();
    EXPECT_TRUE(CheckIntegrity(saved).ok()) << CheckIntegrity(saved).ToString();

    // Start from all rows and take away the losses. A table whose every id is listed stays in the
    // map with no rows, so the new file must still have that table, empty.
    AllRowsMap want = rows_;
    for (const auto& [table, ids] : c.lost) {
      // No ids listed: the table itself is lost.
      if (ids.empty()) want.erase(table);
      // With no ids this loop does not run. That keeps an erased table erased, since want[table]
      // would create it again.
      for (uint64_t id : ids) want[table].erase(id);
    }
    auto db = harbor::DB::Open(saved, {.readOnly = true});
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ(want, AllRows(**db));
    // This follows the comparison above because want[t.name] may add an empty entry. The count
    // must cover lost rows too: with both pair trees damaged, Left has 0 rows saved but 300
    // counted.
    for (const RecoverReport::Table& t : r->tables) {
      EXPECT_EQ(want[t.name].size(), t.rowsSaved) << t.name;
      EXPECT_EQ(rows_[t.name].size(), t.rowsCounted.value_or(0)) << t.name;
    }
  }
}

// The new file's indexes are declared as the old file's were: a unique
// index stays unique.
TEST(RecoverIndexes, AUniqueIndexIsUniqueInTheNewFile) {
  TempDir dir;
  const std::string src = dir.File("src.db"), copy = dir.File("copy.db");
  {
    auto db = harbor::DB::Open(src, {.autoCommitDelay = std::chrono::nanoseconds(0)});
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto t = (*db)->CreateTable("T", {{FieldType_8byte, "ID"}, {FieldType_8byte, "V"}});
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
    ASSERT_TRUE((*t)->CreateIndex("by_v", kIndexSecondary, {1}, {.unique = true}).ok());
    // ID is left out, so the table assigns it. V becomes 3, 6 and 9.
    for (uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE((*t)->InsertRow({{"V", id * 3}}).ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  Result<RecoverReport> r = RecoverDatabase(src, copy, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->everythingSaved()) << ReportText(*r);
  // Opened for writing, as the last check tries an insert.
  auto db = harbor::DB::Open(copy);
  ASSERT_TRUE(db.ok());
  auto tables = (*db)->Tables();
  ASSERT_TRUE(tables.ok());
  // Indexes are listed in order of creation: pk first, then by_v.
  ASSERT_EQ(2u, (*tables)[0].indexes.size());
  EXPECT_TRUE((*tables)[0].indexes[1].unique);
  // The value 6 is already in the second row. The insert must fail, which shows that the new file
  // enforces uniqueness and does not merely record the flag.
  EXPECT_EQ(ErrorCode::kKeyExists,
            (*db)->FindTable("T")->InsertRow({{"V", uint64_t{6}}}).error().code());
}

}  // namespace
}  // namespace harbor::core
