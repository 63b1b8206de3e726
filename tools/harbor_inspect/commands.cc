/*
 * Turns a command line into one of the inspection commands and an exit status. Run looks the first
 * argument up in kCommands, answers requests for help, checks the argument count against the table
 * entry and calls its function with the remaining arguments. The commands defined here open the
 * file through openReadOnly, which yields the database object together with a pointer to its
 * engine; the engine supplies the header, the integrity check and raw pages. Upgrade, recover and
 * compact hand their paths on without that step. Results go to the caller's `out` and failures to
 * `err`.
 */
#include "commands.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "compact_command.h"
#include "core/db/database.h"
#include "core/page/page.h"
#include "core/storage/header_page.h"
#include "harbor/db.h"
#include "repair_commands.h"
#include "row_format.h"
#include "stats.h"

namespace harbor::inspect {
namespace {

using core::HeaderPage;

// Run prints this for help and for a missing or unknown command. Nothing ties the list to
// kCommands, so a command added there has to be described here by hand.
constexpr const char* kUsage =
    "Usage: harbor_inspect COMMAND FILE [ARGUMENTS]\n"
    "\n"
    "Looks inside a harbor database file. Every command but upgrade opens the file\n"
    "read-only, so it never changes it: a log left by a crash is applied in memory\n"
    "only. Every command is refused while a program has the file open for writing.\n"
    "\n"
    "Commands:\n"
    "  info FILE                           the header: format, pages, free pages,\n"
    "                                      tables, times, log state, file size\n"
    "  tables FILE                         each table: fields, indexes, rows, pages\n"
    "  check FILE                          walks every page and prints every problem\n"
    "  dump FILE TABLE [--format csv|jsonl]  every row of TABLE in key order\n"
    "  pages FILE                          one line per page: number, kind, fill, owner\n"
    "  stats FILE                          per table and index: depth, pages by kind,\n"
    "                                      fill, deleted rows; the file's free pages\n"
    "  upgrade FILE                        gives a file created before page checksums\n"
    "                                      its checksums, in place\n"
    "  recover FILE NEWFILE                saves every table and every row that can\n"
    "                                      still be read into a new file\n"
    "  compact FILE NEWFILE                packs the tables, indexes and rows into a\n"
    "                                      new file: full pages, nothing free\n"
    "\n"
    "'harbor_inspect COMMAND --help' describes one command.\n"
    "\n"
    "Exit status: 0 when the command did its work (for check: the file is sound;\n"
    "for recover: every row was saved), 1 when the file cannot be read, is not\n"
    "sound, something could not be saved or the command failed, 2 when the command\n"
    "line is wrong. Errors go to standard error.\n";

// One row of the dispatch table. When arity is 0 or more, Run has verified the count before
// calling `run`, so that function may index args without a check of its own. With -1 the function
// has to validate its arguments and return kExitUsage itself.
struct Command {
  const char* name;
  const char* usage;  // what follows the command's name
  int arity;          // how many arguments it takes; -1: it reads options and checks itself
  const char* help;
  int (*run)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
};

// Only exactly 1 takes the singular, so an empty count reads "0 pages".
std::string pageCountText(uint64_t n) { return std::to_string(n) + (n == 1 ? " page" : " pages"); }

// A Unix time in nanoseconds as UTC text.
std::string timeText(int64_t nanos) {
  // Integer division drops the part below a second: 1500000000 becomes 1, printed as 1970-01-01
  // 00:00:01 UTC.
  const std::time_t secs = static_cast<std::time_t>(nanos / 1000000000);
  std::tm tm{};
  // A time that is zero, negative or beyond what gmtime_r can convert is shown as its raw number,
  // such as "0 ns", so the header value stays visible.
  if (nanos <= 0 || gmtime_r(&secs, &tm) == nullptr) return std::to_string(nanos) + " ns";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf) + " UTC";
}

// Reads a fixed-size field that needs no terminator: the text ends at the first zero byte or, when
// there is none, after n bytes.
std::string fixedText(const uint8_t* bytes, size_t n) {
  const auto* end = std::find(bytes, bytes + n, 0);
  std::string s(bytes, end);
  for (char& c : s) {
    // Control characters become '?' so that a header field cannot break the one-line rows. The
    // cast matters where char is signed: byte 0xC3 would otherwise be negative, compare below 0x20
    // and be replaced too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return s;
}

// The open database behind a command, with the engine's view of it.
struct Opened {
  // `engine` is taken from this object, so it has to stay alive for as long as that pointer is
  // used.
  std::unique_ptr<harbor::DB> db;
  core::DB* engine = nullptr;
};

// Opens `path` read-only; on failure says why on `err`.
bool openReadOnly(const std::string& path, Opened* opened, std::ostream& err) {
  core::OpenOptions options;
  options.readOnly = true;
  Result<std::unique_ptr<harbor::DB>> db = core::OpenDatabase(path, options);
  if (!db.ok()) {
    err << "harbor_inspect: " << path << ": " << db.error().message() << '\n';
    return false;
  }
  // `opened` is filled only on success. A caller has to return when the result is false, because
  // `engine` is then still null.
  opened->db = std::move(db).value();
  opened->engine = &core::EngineOf(*opened->db);
  return true;
}

// What became of the log the header named, as the open found it.
std::string logText(const core::DB::LogAtOpen& log, bool readOnly) {
  // A first page of 0 stands for no log, so no range is printed. Pages 40 to 43 would read "pages
  // 40..43" followed by the outcome.
  if (log.first == 0) return "none";
  std::string text = "pages " + std::to_string(log.first) + ".." + std::to_string(log.last);
  // After a writable open the log has been dealt with. A read-only open leaves it in the file, so
  // the text below also says what the next writer will do with it.
  if (!readOnly) return text + (log.replayed ? ", replayed" : ", discarded");
  return text + (log.replayed ? ", committed: applied in memory here; the next writer replays it"
                              : ", not committed: ignored here; the next writer discards it");
}

int cmdInfo(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string& path = args[0];
  Opened o;
  if (!openReadOnly(path, &o, err)) return kExitFailed;
  // Copied once, so that all rows below describe the same header.
  const HeaderPage h = o.engine->header();
  // A failure here only drops the "file size" row; the remaining rows do not depend on it.
  const Result<uint64_t> size = o.engine->file().Size();
  const auto row = [&](const char* name, const std::string& value) {
    // setw applies to the next item alone, so the name is padded to 14 columns and the value is
    // not.
    out << std::left << std::setw(14) << name << value << '\n';
  };
  row("file", path);
  if (size.ok()) {
    // The pages follow the header, and the division ignores a partial page at the end: with a
    // 4096-byte header and 16384-byte pages, 36864 bytes give 2. The comparison keeps the unsigned
    // subtraction from wrapping when the file is shorter than the header.
    const uint64_t pages =
        *size > core::PageSize4K ? (*size - core::PageSize4K) / core::kPageSize : 0;
    row("file size", std::to_string(*size) + " bytes: the " + std::to_string(core::PageSize4K) +
                         "-byte header and " + pageCountText(pages) + " of " +
                         std::to_string(core::kPageSize) + " bytes");
  }
  row("format", fixedText(h.Magic.data(), h.Magic.size()) + " version " +
                    std::to_string(h.Version) + ", pages of " + std::to_string(h.PageSize) +
                    " bytes");
  row("checksums",
      h.HasPageChecksums()
          ? "yes: every page and the header record carry one"
          : "no (created before page checksums; 'harbor_inspect upgrade " + path + "' adds them)");
  // NextFreePage is the first number not handed out yet: 10 prints "2..9", and 2 prints the empty
  // range "2..1". The test for 0 prevents a wrap to a huge page number.
  row("pages", "2.." + std::to_string(h.NextFreePage == 0 ? 0 : h.NextFreePage - 1) +
                   " handed out (next new page " + std::to_string(h.NextFreePage) + ")");
  // A FreePageStart of 0 stands for an empty list, so no first page is named then.
  row("free pages", std::to_string(h.FreePageCount) + " on the free list" +
                        (h.FreePageStart != 0 ? " (first " + std::to_string(h.FreePageStart) + ")"
                                              : std::string()));
  row("tables",
      std::to_string(h.TableCount) + " (catalog at page " + std::to_string(h.TablePage) + ")");
  row("created", timeText(h.CreateTime));
  row("modified", timeText(h.ModifyTime));
  row("next txn id", std::to_string(h.NextTxnID));
  row("log", logText(o.engine->logAtOpen(), o.engine->readOnly()));
  row("description", fixedText(h.Comment.data(), h.Comment.size()));
  return kExitOk;
}

// The top bit of `type` marks a deleted field and the low seven bits hold the type itself, so the
// two are separated before the switch. Switching on the whole byte would report every deleted
// field as unknown.
std::string fieldTypeName(uint8_t type) {
  const bool deleted = (type & 0x80) != 0;
  std::string name;
  switch (type & 0x7F) {
    case FieldType_1byte:
      name = "u8";
      break;
    case FieldType_2byte:
      name = "i16";
      break;
    case FieldType_4byte:
      name = "i32";
      break;
    case FieldType_8byte:
      name = "u64";
      break;
    case FieldType_16byte:
      name = "bytes[16]";
      break;
    case FieldType_32byte:
      name = "bytes[32]";
      break;
    case FieldType_64byte:
      name = "bytes[64]";
      break;
    case FieldType_128byte:
      name = "bytes[128]";
      break;
    case FieldType_256byte:
      name = "bytes[256]";
      break;
    case FieldType_Dynamicbyte:
      name = "bytes[12]";
      break;
    default:
      name = "unknown";
      break;
  }
  // The number is added in every case, so a type the switch does not know can still be told apart
  // from another one.
  name += " (type " + std::to_string(type & 0x7F) + ")";
  return deleted ? name + ", deleted" : name;
}

int cmdTables(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Opened o;
  if (!openReadOnly(args[0], &o, err)) return kExitFailed;
  Result<std::vector<TableDescription>> tables = o.db->Tables();
  if (!tables.ok()) {
    err << "harbor_inspect: " << tables.error().message() << '\n';
    return kExitFailed;
  }
  // Page counts come from the owners the integrity check finds. Its report is dropped on purpose:
  // problems are for `check` to print, and they do not stop the tables from being listed.
  core::PageOwners owners;
  (void)o.engine->CheckIntegrity(&owners);
  std::map<std::string, uint64_t> pagesOf;  // by "table NAME"
  for (const auto& [page, owner] : owners) {
    if (owner.rfind("table ", 0) != 0) continue;
    for (const TableDescription& t : *tables) {
      // An owner is text, either "table NAME" alone or with a space and more after it. Requiring
      // the end or the space keeps a page of "table log2" from being counted for a table named
      // "log".
      const std::string prefix = "table " + t.name;
      if (owner == prefix || owner.rfind(prefix + " ", 0) == 0) ++pagesOf[t.name];
    }
  }
  if (tables->empty()) out << "no tables\n";
  for (const TableDescription& t : *tables) {
    // operator[] adds a zero for a table that was given no page, which then prints as "0 pages".
    out << "table " << t.name << ": " << t.rows << (t.rows == 1 ? " row, " : " rows, ")
        << pageCountText(pagesOf[t.name]) << '\n';
    for (size_t i = 0; i < t.fields.size(); ++i) {
      out << "  field " << i << ' ' << t.fields[i].FieldName << ' '
          << fieldTypeName(t.fields[i].FieldType) << '\n';
    }
    for (const IndexDescription& ix : t.indexes) {
      out << "  index " << ix.name << ' ' << (ix.unique ? "unique " : "") << IndexKindName(ix.kind)
          << " (kind " << static_cast<int>(ix.kind) << ") on";
      for (uint8_t f : ix.fields) {
        // Written in two steps: g++ 12 at -O3 warns falsely about `"#" + n`.
        if (f < t.fields.size()) {
          out << ' ' << t.fields[f].FieldName;
        } else {
          // An index can name a position the table has no field for; it is shown by number rather
          // than read past the end of the fields. The cast makes the uint8_t print as a number and
          // not as a character.
          out << " #" << static_cast<int>(f);
        }
      }
      out << '\n';
    }
  }
  return kExitOk;
}

int cmdCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Opened o;
  if (!openReadOnly(args[0], &o, err)) return kExitFailed;
  // No owner map is wanted here, only the report. The problems are this command's result, so they
  // go to `out`; `err` is kept for a file that cannot be opened.
  const IntegrityReport report = o.engine->CheckIntegrity(nullptr);
  for (const std::string& p : report.problems) out << "problem: " << p << '\n';
  out << (report.ok() ? "sound: " : std::to_string(report.problems.size()) + " problems: ")
      << pageCountText(report.pages) << ", " << report.freePages << " free, " << report.tables
      << " tables, " << report.rows << " rows\n";
  // An unsound file and one that cannot be opened give the same status; only the summary line on
  // `out` tells them apart.
  return report.ok() ? kExitOk : kExitFailed;
}

// Parses its own arguments, since options may stand before, between or after FILE and TABLE. If
// the format is given more than once, the last one counts.
int cmdDump(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  RowFormat format = RowFormat::kCsv;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    // The bound is tested before the value is fetched. A "--format" at the very end therefore
    // falls through to the "--" branch and is reported as an unknown option.
    if (a == "--format" && i + 1 < args.size()) {
      value = args[++i];
    } else if (a.rfind("--format=", 0) == 0) {
      // 9 is the length of "--format=". With nothing after the equals sign the value is empty and
      // is refused below as an unknown format.
      value = a.substr(9);
    } else if (a.rfind("--", 0) == 0) {
      err << "harbor_inspect dump: unknown option " << a << '\n';
      return kExitUsage;
    } else {
      positional.push_back(a);
      // Skips the format check below, which would refuse the still empty `value`.
      continue;
    }
    if (value == "csv") {
      format = RowFormat::kCsv;
    } else if (value == "jsonl") {
      format = RowFormat::kJsonl;
    } else {
      err << "harbor_inspect dump: unknown format \"" << value << "\" (csv or jsonl)\n";
      return kExitUsage;
    }
  }
  if (positional.size() != 2) {
    err << "harbor_inspect dump: expects FILE TABLE; see 'harbor_inspect dump --help'\n";
    return kExitUsage;
  }
  Opened o;
  if (!openReadOnly(positional[0], &o, err)) return kExitFailed;
  harbor::Table* table = o.db->FindTable(positional[1]);
  if (table == nullptr) {
    err << "harbor_inspect dump: no table \"" << positional[1] << "\" in " << positional[0] << '\n';
    return kExitFailed;
  }
  // The table's own fields: a damaged catalog elsewhere makes Tables() an
  // error, yet this table's rows can still be dumped.
  if (const core::Table* t = o.engine->FindTable(positional[1]); t != nullptr) {
    WriteHeader(out, format, t->Field);
  }
  // Rows are written as the scan delivers them, so an error halfway leaves the earlier rows on
  // `out` and still gives kExitFailed. The callback returns the stream's state so that failed
  // output can end the scan; main looks at the stream again afterwards.
  const Error scanned = table->Scan({}, [&](const Row& row) {
    WriteRow(out, format, row.fields);
    return static_cast<bool>(out);
  });
  if (!scanned.ok()) {
    err << "harbor_inspect dump: " << scanned.message() << '\n';
    return kExitFailed;
  }
  return kExitOk;
}

int cmdPages(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Opened o;
  if (!openReadOnly(args[0], &o, err)) return kExitFailed;
  const HeaderPage h = o.engine->header();
  core::PageOwners owners;
  (void)o.engine->CheckIntegrity(&owners);
  const Result<uint64_t> size = o.engine->file().Size();
  // Every page the file holds, and those the header counts beyond its end.
  uint64_t last =
      size.ok() && *size > core::PageSize4K ? (*size - core::PageSize4K) / core::kPageSize : 0;
  // The larger end wins: a file longer than the header says shows its extra pages, and a file cut
  // short still gets a line for each missing page.
  last = std::max<uint64_t>(last, h.NextFreePage == 0 ? 0 : h.NextFreePage - 1);
  // Page numbers are 32 bits wide, so the bound keeps the cast in the loop exact. The counter
  // itself has 64 bits, because a 32-bit one could never exceed UINT32_MAX and the loop would not
  // end.
  last = std::min<uint64_t>(last, UINT32_MAX);
  out << std::left << std::setw(8) << "page" << std::setw(16) << "kind" << std::right
      << std::setw(5) << "fill"
      << "  owner\n";
  // One buffer serves all pages; its contents belong to the current page only after ReadPage has
  // succeeded.
  core::Bytes image = core::NewPageBuffer();
  for (uint64_t p = 2; p <= last; ++p) {
    const auto page = static_cast<uint32_t>(p);
    const auto owner = owners.find(page);
    std::string kind, fill = "-";
    // Free pages are recognised by the owner text and not read at all, so their fill stays "-".
    // The string has to match the integrity check's wording exactly.
    if (owner != owners.end() && owner->second == "the free list") {
      kind = "free";
    } else if (Error e = o.engine->handle().ReadPage(page, image); !e.ok()) {
      // A failed read becomes a line of the listing, and the loop goes on with the next page.
      kind = "unreadable";
    } else {
      kind = core::PageKindName(image);
      const uint32_t used = PageUseOf(image).live;
      // Half a page is added so that the division rounds to the nearest percent: 8000 live bytes
      // of 16384 give (800000 + 8192) / 16384 = 49, where plain division would give 48.
      fill = std::to_string((used * 100 + core::kPageSize / 2) / core::kPageSize) + "%";
    }
    // A page without an owner is leaked only if the header counts it as handed out. From
    // NextFreePage on, the file merely extends beyond that count.
    std::string who = owner != owners.end()    ? owner->second
                      : page >= h.NextFreePage ? "past the pages the header counts"
                                               : "none (leaked)";
    out << std::left << std::setw(8) << page << std::setw(16) << kind << std::right << std::setw(5)
        << fill << "  " << who << '\n';
  }
  // Unreadable and leaked pages do not change the status; judging the file is left to `check`.
  return kExitOk;
}

int cmdStats(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Opened o;
  if (!openReadOnly(args[0], &o, err)) return kExitFailed;
  return PrintStats(args[0], *o.db, *o.engine, out, err);
}

// Each arity has to cover the highest args index its function uses, since Run's count check is the
// only one for these functions. The help pointers of upgrade, recover and compact live in other
// source files; they are initialised from string literals at compile time, so they are set before
// this array copies them.
const Command kCommands[] = {
    {"info", "FILE", 1,
     "Prints the header record: format, the pages handed out, the free list, the\n"
     "tables, creation and change times, the log the file holds (none, committed\n"
     "or not), whether its pages carry checksums, and the file's size.\n",
     cmdInfo},
    {"tables", "FILE", 1,
     "Prints each table with its row count and the pages it uses, its fields\n"
     "(position, name, type) and its indexes (name, kind, key fields).\n",
     cmdTables},
    {"check", "FILE", 1,
     "Walks every page of the file: every page used once or free, the header's\n"
     "counts, catalogs, trees, rows and their index entries, row counts. Prints\n"
     "every problem found and a summary. Exit status 0 when the file is sound,\n"
     "1 when it is not or cannot be opened.\n",
     cmdCheck},
    {"dump", "FILE TABLE [--format csv|jsonl]", -1,
     "Prints every row of TABLE in primary-key order: CSV with a header line of\n"
     "field names (the default), or JSON Lines, one object per row. Integers are\n"
     "decimal; a byte string is text with its zero padding cut off when it reads\n"
     "as UTF-8 text, else hex (\"0x...\" in CSV, {\"hex\":\"...\"} in JSON).\n",
     cmdDump},
    {"pages", "FILE", 1,
     "Prints one line per page: its number, its kind (the free pages included),\n"
     "how full it is (the part of its 16384 bytes in live use: deleted rows count\n"
     "as free) and which structure owns it, as the integrity check finds the owners.\n",
     cmdPages},
    {"stats", "FILE", 1, kStatsHelp, cmdStats},
    {"upgrade", "FILE", 1, kUpgradeHelp, RunUpgrade},
    {"recover", "FILE NEWFILE", 2, kRecoverHelp, RunRecover},
    {"compact", "FILE NEWFILE", 2, kCompactHelp, RunCompact},
};

}  // namespace

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // Skips the program's name. With argc 0 the minimum is 0, which gives an empty range instead of
  // one that starts past its end.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (args.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  // Help that was asked for is a result: it goes to `out` with status 0, while the same text after
  // a wrong command line goes to `err` with status 2.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    out << kUsage;
    return kExitOk;
  }
  const Command* cmd = nullptr;
  for (const Command& c : kCommands) {
    if (args[0] == c.name) cmd = &c;
  }
  if (cmd == nullptr) {
    err << "harbor_inspect: unknown command \"" << args[0] << "\"\n\n" << kUsage;
    return kExitUsage;
  }
  // From here on args[0] is the command's first own argument, which both the count check and the
  // command functions rely on.
  args.erase(args.begin());
  // Comes before the count check so that "check --help" works without a FILE. The flag is found at
  // any position, so the command does not run even when its other arguments are complete.
  if (std::find(args.begin(), args.end(), "--help") != args.end() ||
      std::find(args.begin(), args.end(), "-h") != args.end()) {
    out << "Usage: harbor_inspect " << cmd->name << ' ' << cmd->usage << "\n\n" << cmd->help;
    return kExitOk;
  }
  // The sign is tested first because -1 cast to size_t would be a huge count that no command line
  // matches.
  if (cmd->arity >= 0 && args.size() != static_cast<size_t>(cmd->arity)) {
    err << "harbor_inspect " << cmd->name << ": expects " << cmd->usage << "; see 'harbor_inspect "
        << cmd->name << " --help'\n";
    return kExitUsage;
  }
  return cmd->run(args, out, err);
}

}  // namespace harbor::inspect
