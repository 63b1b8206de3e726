// harbor_inspect as a user runs it: the built binary, in a process of its
// own, on a database made here, on damaged and foreign copies of it, and while
// this process holds the file open for writing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/db/db.h"
#include "core/index/datapage/data_page.h"
#include "harbor/db.h"
#include "support/temp_dir.h"

namespace harbor {
namespace {

using core::testing::TempDir;

// What one run of the tool left behind, with the two streams kept apart so that a test can demand
// that one of them is empty.
struct ToolRun {
  int status = -1;  // the exit status; -1 when the tool did not exit normally
  std::string out, err;
};

// Reads in binary mode, since tests compare whole files byte for byte. A file that cannot be
// opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test a small closed database and the means to run the tool on it. The tool runs as a
// separate process and sees only what is in the file, so a test that changes the database must
// close it before calling inspect, unless it wants to be refused.
class InspectTool : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.File("shop.db");
    auto opened = DB::Open(db_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<DB> db = *std::move(opened);
    auto t = db->CreateTable(
        "Items", {{FieldType_8byte, "ID"}, {FieldType_16byte, "Name"}, {FieldType_4byte, "Stock"}});
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
    // Inserted out of key order, so the dump's order is the scan's.
    for (uint64_t id : {30, 10, 20}) {
      // The name of row 20 holds a comma and quotes, so both dump formats have to escape it. Stock
      // is the ID less 15, which makes row 10 negative: -5, 5 and 15.
      const std::string name = id == 20 ? "a,\"quoted\"" : "item" + std::to_string(id);
      ASSERT_TRUE(
          (*t)->InsertRow(
                  {{"ID", id}, {"Name", ToBytes(name)}, {"Stock", static_cast<int32_t>(id) - 15}})
              .ok());
    }
    // Closed here because the tool is refused while a writer has the file.
    ASSERT_TRUE(db->Close().ok());
  }

  // Runs harbor_inspect with `args`; stdout and stderr apart.
  ToolRun inspect(const std::string& args) {
    // popen hands back stdout alone, so stderr goes to a file that each run overwrites. The shell
    // splits args as they stand: callers put their own quotes around paths.
    const std::string errFile = dir_.File("stderr.txt");
    const std::string cmd =
        std::string("'") + HARBOR_INSPECT_PATH + "' " + args + " 2>'" + errFile + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    ToolRun r;
    std::array<char, 4096> buf;
    // Reads up to the end of the output before pclose, so that the tool is not left waiting on a
    // full pipe while this process waits for it to exit.
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
    const int raw = pclose(pipe);
    // pclose returns a wait status, from which the exit code has to be taken. The child is the
    // shell popen starts, so a tool killed by a signal may show as -1 or as a shell code above
    // 128; both differ from the 0, 1 and 2 the tests expect.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = slurp(errFile);
    return r;
  }

  // The page of the database that `owner` owns (the first, in page order).
  uint32_t pageOf(const std::string& owner) { return pageOfIn(db_, owner); }
  // Has the integrity check fill a map from page to owner, then looks up the owner by its exact
  // text, such as "table Items index pk data page". The report itself is dropped, as only the map
  // is wanted. 0 means not found and also fails the test.
  uint32_t pageOfIn(const std::string& path, const std::string& owner) {
    core::OpenOptions ro;
    ro.readOnly = true;
    auto db = core::DB::Open(path, ro);
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return 0;
    core::PageOwners owners;
    (void)(*db)->CheckIntegrity(&owners);
    uint32_t found = 0;
    for (const auto& [page, who] : owners) {
      // Takes the lowest page explicitly, so the result does not depend on the order in which the
      // map is walked. found == 0 marks that there is no match yet.
      if (who == owner && (found == 0 || page < found)) found = page;
    }
    EXPECT_NE(0u, found) << owner;
    return found;
  }

  // A copy of the database with page `page` overwritten by a byte pattern.
  std::string damagedCopy(uint32_t page) {
    // The name is the same for each call, so a new copy replaces the last one: damage never adds
    // up, but a caller can hold only one damaged copy at a time.
    const std::string copy = dir_.File("damaged.db");
    std::filesystem::copy_file(db_, copy, std::filesystem::copy_options::overwrite_existing);
    // Opened for reading as well as writing, because opening for output alone would empty the copy
    // first.
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(*core::PageOffset(page)));
    const std::string junk(core::kPageSize, '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    return copy;
  }

  // gtest builds a new fixture for each test, so each has its own directory and the fixed file
  // names used here cannot clash between tests.
  TempDir dir_;
  std::string db_;
};

// The five commands on a sound file: each exits 0, says what it should, and
// leaves the file byte for byte as it was.
TEST_F(InspectTool, EveryCommandReadsASoundFileWithoutChangingIt) {
  const std::string before = slurp(db_);
  // Only pieces of the output are matched, so wording and layout around them may change without
  // breaking the test.
  struct Case {
    std::string args;
    std::vector<std::string> says;
  } cases[] = {
      {"info", {"format", "free pages", "tables        1", "log           none", "file size"}},
      {"tables",
       {"table Items: 3 rows", "field 1 Name bytes[16]", "index pk primary (kind 2) on ID"}},
      {"check", {"sound: ", "1 tables, 3 rows"}},
      {"pages",
       {"table catalog", "primary leaf", "data", "table Items index pk tree node",
        "table Items data page"}},
      {"stats", {"depth", "table Items index pk (primary)", "free (0.0%)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun r = inspect(c.args + " '" + db_ + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& s : c.says) EXPECT_NE(r.out.find(s), std::string::npos) << r.out;
  }
  EXPECT_EQ(slurp(db_), before);
}

TEST_F(InspectTool, TablesAndPagesNameASecondaryIndexAndItsTree) {
  {
    // The inner scope ends the writer before the tool runs. Fields are numbered from 0, so {2} is
    // Stock and {1} is Name; the unique index can be built because the three names differ.
    auto db = DB::Open(db_);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->FindTable("Items")->CreateIndex("by_stock", kIndexSecondary, {2}).ok());
    ASSERT_TRUE((*db)
                    ->FindTable("Items")
                    ->CreateIndex("by_name", kIndexSecondary, {1}, {.unique = true})
                    .ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  ToolRun r = inspect("tables '" + db_ + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("index by_stock secondary B-tree (kind 3) on Stock"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("index by_name unique secondary B-tree (kind 3) on Name"), std::string::npos)
      << r.out;
  r = inspect("pages '" + db_ + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("secondary leaf"), std::string::npos) << r.out;
}

TEST_F(InspectTool, DumpWritesEveryRowInKeyOrderAsCsvOrJsonLines) {
  // The rows went in as 30, 10, 20 and must come out by key. CSV wraps the awkward name in quotes
  // and doubles those inside it, while JSON puts a backslash before them.
  ToolRun r = inspect("dump '" + db_ + "' Items");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID,Name,Stock\n"
            "10,item10,-5\n"
            "20,\"a,\"\"quoted\"\"\",5\n"
            "30,item30,15\n");
  r = inspect("dump '" + db_ + "' Items --format jsonl");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"ID\":10,\"Name\":\"item10\",\"Stock\":-5}\n"
            "{\"ID\":20,\"Name\":\"a,\\\"quoted\\\"\",\"Stock\":5}\n"
            "{\"ID\":30,\"Name\":\"item30\",\"Stock\":15}\n");
}

// Wrong command lines say so on stderr with status 2; a missing table, file
// or format is no crash either.
TEST_F(InspectTool, BadCommandLinesAndMissingThingsGoToStderrWithNonZeroStatus) {
  // Status 2 is for a command line that cannot be run as written, 1 for a well-formed one that
  // names a file or table that is not there.
  struct Case {
    std::string args;
    int status;
    std::string says;
  } cases[] = {
      {"", 2, "Usage: harbor_inspect"},
      {"frobnicate x.db", 2, "unknown command \"frobnicate\""},
      {"info", 2, "expects FILE"},
      {"info a.db b.db", 2, "expects FILE"},
      {"recover '" + db_ + "'", 2, "expects FILE NEWFILE"},
      {"upgrade '" + dir_.File("missing.db") + "'", 1, "missing.db"},
      {"dump '" + db_ + "'", 2, "expects FILE TABLE"},
      {"dump '" + db_ + "' Items --format xml", 2, "unknown format \"xml\""},
      {"dump '" + db_ + "' Nope", 1, "no table \"Nope\""},
      {"info '" + dir_.File("missing.db") + "'", 1, "missing.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun r = inspect(c.args);
    EXPECT_EQ(r.status, c.status);
    // Errors must leave stdout empty, so that whoever pipes a dump onward does not take a message
    // for data.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // The read-only open creates nothing.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing.db")));
}

TEST_F(InspectTool, HelpDescribesTheToolAndEachCommand) {
  for (const std::string args :
       {"--help", "info --help", "tables --help", "check --help", "dump --help", "pages -h",
        "stats --help", "upgrade --help", "recover --help", "compact --help"}) {
    SCOPED_TRACE(args);
    const ToolRun r = inspect(args);
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the very start, which makes this a prefix test. Help
    // that was asked for goes to stdout with status 0, while the same usage text after a wrong
    // command line goes to stderr with status 2.
    EXPECT_EQ(r.out.rfind("Usage: harbor_inspect", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// While a writer has the file, every command is refused with the locked
// message, and once it is gone the file reads again.
TEST_F(InspectTool, EveryCommandIsRefusedWhileAWriterHoldsTheFile) {
  // Held open by this process for the whole loop, so the tool meets the lock from another process.
  auto writer = DB::Open(db_);
  ASSERT_TRUE(writer.ok());
  const std::string saved = dir_.File("saved.db");
  for (const std::string cmd :
       {"info", "tables", "check", "pages", "stats", "dump", "upgrade", "recover", "compact"}) {
    SCOPED_TRACE(cmd);
    // Gives each command the arguments it needs. Without them dump, recover and compact would stop
    // at the command line with status 2 and never reach the lock.
    const std::string extra = cmd == "dump"                          ? " Items"
                              : cmd == "recover" || cmd == "compact" ? " '" + saved + "'"
                                                                     : std::string();
    const ToolRun r = inspect(cmd + " '" + db_ + "'" + extra);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("database is locked: " + db_), std::string::npos) << r.err;
  }
  ASSERT_TRUE((*writer)->Close().ok());
  // recover and compact must be refused before they create their new file.
  EXPECT_FALSE(std::filesystem::exists(saved));
  EXPECT_EQ(inspect("check '" + db_ + "'").status, 0);
}

// Any page of the file overwritten: check exits 1 naming a problem (or the
// reason the file cannot be opened), and no command crashes.
TEST_F(InspectTool, ADamagedCopyFailsTheCheckAndCrashesNoCommand) {
  auto opened = DB::Open(db_, {.readOnly = true});
  ASSERT_TRUE(opened.ok());
  // Used as the end of the page numbers in the loop below, which runs from page 2 up to but not
  // including it.
  const uint32_t pages = core::EngineOf(**opened).header().NextFreePage;
  ASSERT_TRUE((*opened)->Close().ok());
  for (uint32_t page = 2; page < pages; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    // A fresh copy each round, so exactly one page is damaged at a time.
    const std::string copy = damagedCopy(page);
    const ToolRun check = inspect("check '" + copy + "'");
    EXPECT_EQ(check.status, 1) << check.out;
    // Either stdout lists a problem, when the file could be opened and checked, or stderr gives a
    // reason; a bare status 1 with neither is a failure.
    EXPECT_FALSE(check.out.find("problem: ") == std::string::npos && check.err.empty());
    const std::string saved = dir_.File("saved.db");
    // recover refuses a target that exists, so a file left from the last round would end it with
    // status 1 before it read the damaged page.
    std::filesystem::remove(saved);
    for (const std::string cmd : {"info", "tables", "pages", "stats", "dump", "recover"}) {
      const std::string extra = cmd == "dump"      ? " Items"
                                : cmd == "recover" ? " '" + saved + "'"
                                                   : std::string();
      const ToolRun r = inspect(cmd + " '" + copy + "'" + extra);
      // 0 is allowed because a command may not need the damaged page, and 1 because it may report
      // it. Other values, including those a signal leads to, count as a crash.
      EXPECT_TRUE(r.status == 0 || r.status == 1) << cmd << ": " << r.status << r.err;
    }
  }
}

// A file from before page checksums: info says so and names the command
// that adds them; upgrade adds them once, keeps every row and says so.
TEST_F(InspectTool, InfoSaysWhetherPagesCarryChecksumsAndUpgradeAddsThem) {
  const std::string old = dir_.File("old.db");
  {
    core::OpenOptions options;
    // The switch is in the core options, which is why this file is made through core::OpenDatabase
    // and not the public DB::Open used elsewhere.
    options.pageChecksums = false;
    auto db = core::OpenDatabase(old, options);
    ASSERT_TRUE(db.ok());
    auto t = (*db)->CreateTable("Items", {{FieldType_8byte, "ID"}, {FieldType_16byte, "Name"}});
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
    for (uint64_t id = 1; id <= 50; ++id) {
      ASSERT_TRUE((*t)->InsertRow({{"ID", id}, {"Name", ToBytes("n" + std::to_string(id))}}).ok());
    }
    ASSERT_TRUE((*db)->Close().ok());
  }
  // The fixture's file, made with default options, is the counterpart: it has checksums from the
  // start.
  EXPECT_NE(inspect("info '" + db_ + "'").out.find("checksums     yes"), std::string::npos);
  ToolRun r = inspect("info '" + old + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("checksums     no (created before page checksums; 'harbor_inspect upgrade " +
                       old + "' adds them)"),
            std::string::npos)
      << r.out;
  // Taken before the upgrade and compared with a dump taken after it, to show that the rows came
  // through unchanged.
  const std::string rows = inspect("dump '" + old + "' Items").out;
  // Guards that comparison: if both dumps failed, two empty strings would be equal and the test
  // would pass without having seen a row.
  ASSERT_NE(rows.find("50,n50"), std::string::npos) << rows;

  r = inspect("upgrade '" + old + "'");
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("upgraded " + old + ": "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("checked page by page: sound, "), std::string::npos) << r.out;
  EXPECT_NE(inspect("info '" + old + "'").out.find("checksums     yes"), std::string::npos);
  EXPECT_EQ(inspect("dump '" + old + "' Items").out, rows);

  // A second upgrade is a success with nothing to do, so running it twice does no harm.
  r = inspect("upgrade '" + old + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("carries page checksums already: nothing to do"), std::string::npos)
      << r.out;
}

// recover on a copy whose one data page is damaged: a sound new file with
// the schema and every other row, a report that says what was lost, status
// 1, and the damaged copy as it was. A sound file is saved whole, status 0.
TEST_F(InspectTool, RecoverSavesWhatCanBeReadAndSaysWhatWasLost) {
  const std::string saved = dir_.File("saved.db");
  ToolRun r = inspect("recover '" + db_ + "' '" + saved + "'");
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("table Items: 3 of 3 rows saved"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("everything was saved"), std::string::npos) << r.out;
  EXPECT_EQ(inspect("dump '" + saved + "' Items").out, inspect("dump '" + db_ + "' Items").out);

  // The target now exists from the run above, and recover must refuse it rather than write over
  // it.
  r = inspect("recover '" + db_ + "' '" + saved + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(saved + " exists"), std::string::npos) << r.err;

  // The three rows share one data page, so damaging it loses all of them, while the index tree and
  // the table's definition stay readable.
  const uint32_t data = pageOf("table Items index pk data page");
  const std::string copy = damagedCopy(data);
  const std::string before = slurp(copy);
  const std::string fromDamaged = dir_.File("from_damaged.db");
  r = inspect("recover '" + copy + "' '" + fromDamaged + "'");
  // Status 1 although the new file is sound, because rows were lost. The report is the command's
  // normal output, so it goes to stdout and stderr stays empty.
  EXPECT_EQ(r.status, 1) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  // The lost rows are listed by key, 10, 20 and 30, though their page cannot be read, so the keys
  // have to come from somewhere else in the file.
  for (const std::string& says :
       {std::string("table Items: 0 of 3 rows saved"),
        "lost: data page " + std::to_string(data) +
            " cannot be read (checksum mismatch): rows 10, "
            "20, 30 are lost",
        "page " + std::to_string(data) + " (table Items index pk data page): checksum mismatch",
        std::string("new file " + fromDamaged + ": sound"), std::string("something was lost")}) {
    EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
  }
  EXPECT_EQ(slurp(copy), before);
  // Even with no row left, the table and its primary index must exist in the new file, and the
  // file must pass the check.
  r = inspect("tables '" + fromDamaged + "'");
  EXPECT_NE(r.out.find("table Items: 0 rows"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("index pk primary (kind 2) on ID"), std::string::npos) << r.out;
  EXPECT_EQ(inspect("check '" + fromDamaged + "'").status, 0);
}

TEST_F(InspectTool, CompactPacksAClosedFileIntoANewOneAndPrintsBothSizes) {
  {
    auto db = DB::Open(db_);
    ASSERT_TRUE(db.ok());
    harbor::Table* items = (*db)->FindTable("Items");
    // Adds 2000 rows, 100 to 2099, and deletes them again, leaving the three of the fixture and a
    // file full of unused space. Stock is left out, which the insert accepts.
    for (uint64_t id = 100; id < 2100; ++id) {
      ASSERT_TRUE(items->InsertRow({{"ID", id}, {"Name", ToBytes("bulk")}}).ok());
    }
    // Commits the inserts apart from the deletes, so that the deletes work on rows already
    // committed and the file has had to grow for them.
    ASSERT_TRUE((*db)->Commit().ok());
    for (uint64_t id = 100; id < 2100; ++id)
      ASSERT_TRUE(items->DeleteRow("pk", EncodeKey(id)).ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  // Read after the close, so its size is the one the tool should print as "before", and its bytes
  // also show later that the source was not touched.
  const std::string before = slurp(db_);
  const std::string packed = dir_.File("packed.db");
  ToolRun r = inspect("compact '" + db_ + "' '" + packed + "'");
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("before: " + std::to_string(before.size()) + " bytes"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("after:  " + std::to_string(std::filesystem::file_size(packed)) + " bytes"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(packed + ": sound"), std::string::npos) << r.out;
  // The gain is the point of the command; the dumps compared below show that it did not come from
  // dropping rows.
  EXPECT_LT(std::filesystem::file_size(packed), before.size());
  EXPECT_EQ(slurp(db_), before);
  EXPECT_EQ(inspect("dump '" + packed + "' Items").out, inspect("dump '" + db_ + "' Items").out);
  EXPECT_NE(inspect("tables '" + packed + "'").out.find("index pk primary (kind 2) on ID"),
            std::string::npos);

  // As with recover, an existing target is refused, even one that compact itself made.
  r = inspect("compact '" + db_ + "' '" + packed + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(packed + " exists"), std::string::npos) << r.err;
}

TEST_F(InspectTool, AForeignFileIsNamedAsSuchAndLeftAlone) {
  const std::string foreign = dir_.File("notes.txt");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before slurp reads it.
  std::ofstream(foreign) << std::string(20000, 'x');
  const std::string before = slurp(foreign);
  for (const std::string cmd : {"info", "check"}) {
    const ToolRun r = inspect(cmd + " '" + foreign + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a harbor database"), std::string::npos) << r.err;
  }
  EXPECT_EQ(slurp(foreign), before);
}

// One structure's line of `stats`.
struct StatsLine {
  // Kept as text and compared as text, unlike the counts below.
  std::string depth;
  uint64_t pages = 0, inner = 0, leaf = 0, data = 0, entry = 0, other = 0;
  double fill = 0;  // percent
  uint64_t delRows = 0, delBytes = 0;
};
// The output of stats in a form tests can look things up in.
struct Stats {
  // The key is the whole rest of the line after the figures, kind included, such as "table Words
  // index pk (primary)".
  std::map<std::string, StatsLine> lines;  // by structure
  uint64_t freePages = 0;
};

// Turns the table that stats prints into numbers. The first line is skipped as headings, a line
// starting with "file: " supplies the free pages, and each other line is one structure: ten
// columns, then a name that may contain spaces.
Stats parseStats(const std::string& text) {
  Stats s;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    if (line.rfind("file: ", 0) == 0) {
      // Cuts out the number between the last comma before " free (" and that text: a line ending
      // in ", 7 free (0.4%)" gives 7. std::stoull throws if there is no number there, which fails
      // the test.
      const size_t free = line.find(" free (");
      const size_t from = line.rfind(", ", free) + 2;
      s.freePages = std::stoull(line.substr(from, free - from));
      continue;
    }
    std::istringstream fields(line);
    StatsLine l;
    std::string fill;
    fields >> l.depth >> l.pages >> l.inner >> l.leaf >> l.data >> l.entry >> l.other >> fill >>
        l.delRows >> l.delBytes;
    // The fill column can be a dash, which counts as 0; that is why it is read as text first.
    // std::stod stops at the first character that is not part of the number, so a percent sign
    // after it does no harm.
    l.fill = fill == "-" ? 0 : std::stod(fill);
    std::string name;
    // Skips the blanks before the name, then takes the rest of the line whole, since >> would stop
    // at the first space in it.
    std::getline(fields >> std::ws, name);
    s.lines[name] = l;
  }
  return s;
}

// "Words" (primary "pk" on ID, secondary "by_word" on Word) loaded in key
// order with enough rows for two-level trees under both indexes.
class InspectStats : public InspectTool {
 protected:
  // The tests work out their counts from this: a fifth is 600 rows, and the last third starts
  // after row 2000.
  static constexpr uint64_t kRows = 3000;
  // These two are keys into Stats::lines and must match what the tool prints, character for
  // character.
  static constexpr const char* kPk = "table Words index pk (primary)";
  static constexpr const char* kByWord = "table Words index by_word (secondary B-tree)";

  void SetUp() override {
    InspectTool::SetUp();
    words_ = dir_.File("words.db");
    auto db = DB::Open(words_);
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto t = (*db)->CreateTable(
        "Words", {{FieldType_8byte, "ID"}, {FieldType_32byte, "Word"}, {FieldType_4byte, "Len"}});
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
    ASSERT_TRUE((*t)->CreateIndex("by_word", kIndexSecondary, {1}).ok());
    for (uint64_t id = 1; id <= kRows; ++id) {
      char word[16];
      // Padding with zeros makes the order of the words that of the IDs: 42 becomes w00042 and
      // sorts before w03000. Without it the secondary index would not be loaded in key order.
      std::snprintf(word, sizeof word, "w%05u", static_cast<unsigned>(id));
      ASSERT_TRUE((*t)->InsertRow({{"ID", id}, {"Word", ToBytes(word)}, {"Len", int32_t{6}}}).ok());
    }
    ASSERT_TRUE((*db)->Close().ok());
  }

  // Deletes the rows whose ID the predicate picks, by key through "pk", and closes the file so
  // that the tool can open it next. Each ID must still be there, so a later call has to leave out
  // what an earlier one deleted.
  void deleteRows(const std::function<bool(uint64_t)>& which) {
    auto db = DB::Open(words_);
    ASSERT_TRUE(db.ok());
    Table* t = (*db)->FindTable("Words");
    for (uint64_t id = 1; id <= kRows; ++id) {
      if (which(id)) {
        ASSERT_TRUE(t->DeleteRow("pk", EncodeKey(id)).ok()) << id;
      }
    }
    ASSERT_TRUE((*db)->Close().ok());
  }

  Stats stats() {
    const ToolRun r = inspect("stats '" + words_ + "'");
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    return parseStats(r.out);
  }

  // The figures of both indexes against the pages the check finds them
  // using, and the free pages it counts.
  void expectAgreesWithTheCheck(const Stats& s) {
    // Counts the pages per owner from the integrity check's own map, a second source for the
    // figures that stats prints. The file must be closed when this is called.
    core::OpenOptions ro;
    ro.readOnly = true;
    auto db = core::DB::Open(words_, ro);
    ASSERT_TRUE(db.ok());
    core::PageOwners owners;
    const IntegrityReport report = (*db)->CheckIntegrity(&owners);
    ASSERT_TRUE(report.ok()) << report.ToString();
    std::map<std::string, uint64_t> count;
    for (const auto& [page, owner] : owners) ++count[owner];
    // Pairs the name stats uses with the one the check uses, which lacks the kind in brackets.
    for (const auto& [line, owner] :
         {std::pair{kPk, "table Words index pk"}, {kByWord, "table Words index by_word"}}) {
      SCOPED_TRACE(line);
      ASSERT_EQ(s.lines.count(line), 1u);
      const StatsLine& l = s.lines.at(line);
      // An owner without pages is not in the map, and count[] then gives 0. The by_word index
      // needs this, as it has no data pages.
      EXPECT_EQ(l.inner + l.leaf, count[std::string(owner) + " tree node"]);
      EXPECT_EQ(l.data, count[std::string(owner) + " data page"]);
      EXPECT_EQ(l.pages, l.inner + l.leaf + l.data + l.entry + l.other);
    }
    EXPECT_EQ(s.freePages, report.freePages);
  }

  // The bytes one row of Words takes on a data page, slot header included,
  // as the first slot of a data page holds it.
  uint64_t slotBytes() {
    // Reads the page straight from the closed file and adds the slot header to the length of the
    // first row. The caller multiplies the result by a number of rows, which relies on all rows of
    // Words taking the same space.
    const uint32_t page = pageOfIn(words_, "table Words index pk data page");
    std::ifstream f(words_, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(*core::PageOffset(page)));
    core::Bytes image(core::kPageSize);
    f.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    const auto first = core::DataSlots(image).begin();
    return core::DataSlotHeaderSize + first->rowLen;
  }

  // The fill `pages` gives the first data page of pk, in percent.
  int firstDataPageFill() {
    const std::string page = std::to_string(pageOfIn(words_, "table Words index pk data page"));
    std::istringstream in(inspect("pages '" + words_ + "'").out);
    std::string number, kind, fill;
    // Reads number, kind and fill, then drops the rest of the line. A kind of two words, such as
    // "primary leaf", puts the wrong word in fill, but the page looked for is of kind "data", one
    // word, so its line is read correctly.
    while (in >> number >> kind >> fill) {
      std::string owner;
      std::getline(in, owner);
      if (number == page) return std::stoi(fill);
    }
    // ADD_FAILURE does not stop the test, so a value must still be returned; -1 cannot pass for a
    // fill.
    ADD_FAILURE() << "page " << page << " not listed";
    return -1;
  }

  std::string words_;
};

// An in-order load, then a fifth of the rows deleted across the table, then
// the last third deleted outright: the depth stays, the fill drops, the
// deleted rows and their bytes show until pages empty, and the emptied pages
// show as free; at every stage the page counts are those the check sees.
TEST_F(InspectStats, FiguresFollowLoadAndDeletesAsTheCheckSeesThem) {
  const Stats loaded = stats();
  expectAgreesWithTheCheck(loaded);
  const StatsLine pk = loaded.lines.at(kPk), byWord = loaded.lines.at(kByWord);
  EXPECT_EQ(pk.depth, "2");
  // Two levels with a single inner node: one root directly above several leaves.
  EXPECT_EQ(pk.inner, 1u);
  EXPECT_GT(pk.leaf, 1u);
  EXPECT_GT(pk.data, 4u);
  EXPECT_EQ(byWord.depth, "2");
  // The secondary tree keeps its entries in its leaves and has no data pages of its own.
  EXPECT_EQ(byWord.data, 0u);
  EXPECT_EQ(pk.delRows + byWord.delRows, 0u);
  EXPECT_EQ(pk.delBytes + byWord.delBytes, 0u);
  EXPECT_EQ(loaded.freePages, 0u);
  const int fullPage = firstDataPageFill();
  EXPECT_GE(fullPage, 95) << "rows loaded in order fill their data pages";

  // Takes 600 rows spread evenly, so each data page loses about one row in five and none is
  // emptied.
  deleteRows([](uint64_t id) { return id % 5 == 0; });
  const Stats fifth = stats();
  expectAgreesWithTheCheck(fifth);
  const StatsLine pk5 = fifth.lines.at(kPk), byWord5 = fifth.lines.at(kByWord);
  EXPECT_EQ(pk5.depth, "2");
  EXPECT_EQ(pk5.data, pk.data) << "no data page empties when every fifth row goes";
  EXPECT_EQ(pk5.delRows, kRows / 5);
  // A deleted row stays counted with its full slot: 600 times the bytes of one row, header
  // included.
  EXPECT_EQ(pk5.delBytes, kRows / 5 * slotBytes());
  EXPECT_LT(pk5.fill, pk.fill - 5);
  EXPECT_LT(byWord5.fill, byWord.fill);
  EXPECT_EQ(byWord5.delRows, 0u) << "a secondary tree drops its entries, it keeps no deleted ones";
  // `pages` counts the deleted rows as free space too.
  EXPECT_NEAR(firstDataPageFill(), fullPage * 4 / 5, 2);

  // Deletes the 800 rows from 2001 to 3000 that are left, skipping the multiples of five that are
  // already gone. Whole data pages now hold nothing but deleted rows and can be freed.
  deleteRows([](uint64_t id) { return id > kRows * 2 / 3 && id % 5 != 0; });
  const Stats third = stats();
  expectAgreesWithTheCheck(third);
  const StatsLine pk3 = third.lines.at(kPk);
  EXPECT_LT(pk3.data, pk5.data);
  EXPECT_GT(third.freePages, 0u);
  // Of the 600 rows deleted first, 200 lay in this last third. They leave the count with their
  // pages, which is why it falls although more rows were deleted.
  EXPECT_LT(pk3.delRows, pk5.delRows) << "the deleted rows of freed pages are gone with them";
}

}  // namespace
}  // namespace harbor
