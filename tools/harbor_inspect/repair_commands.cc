/*
 * Reports what the engine's upgrade or recovery did and reduces it to an exit status. Each command
 * makes one engine call, stops with a message on `err` if that fails, and otherwise prints the
 * returned result. That result already carries an integrity report, which printCheck prints for
 * both, so no file is opened again here. Status 0 needs a sound report and, for recover, also that
 * nothing was lost.
 */
#include "repair_commands.h"

#include "commands.h"
#include "core/db/db_upgrade.h"
#include "core/db/recover.h"

namespace harbor::inspect {
namespace {

std::string pagesText(uint64_t n) { return std::to_string(n) + (n == 1 ? " page" : " pages"); }

// The check's findings and its summary line, as `check` prints them.
void printCheck(std::ostream& out, const std::string& what, const IntegrityReport& report) {
  for (const std::string& p : report.problems) out << "problem: " << p << '\n';
  out << what << ": "
      << (report.ok() ? "sound, " : std::to_string(report.problems.size()) + " problems, ")
      << pagesText(report.pages) << ", " << report.tables << " tables, " << report.rows
      << " rows\n";
}

}  // namespace

const char* const kUpgradeHelp =
    "Gives a file created before page checksums the checksums every new file\n"
    "carries, in place: each page is written back stamped through ordinary\n"
    "commits, and only once all of them are on disk does the header say so. A\n"
    "crash at any point leaves the file as it was or upgraded, never damaged;\n"
    "run the command again to finish. The file is opened for writing: refused\n"
    "while another program has it open. Afterwards the file is checked with\n"
    "every page read against its checksum. A file that has checksums already is\n"
    "left alone. Exit status 0 when the file is upgraded (or was) and sound.\n";

const char* const kRecoverHelp =
    "Writes NEWFILE, a new database holding every table of FILE with its fields\n"
    "and indexes, and every row that can still be read, each with its row id.\n"
    "Rows are found through each table's primary tree or time index where it\n"
    "can be followed, and by reading the file's data pages where it cannot: such\n"
    "a page goes to a table only when every row on it fits that one table's row\n"
    "layout. Secondary indexes are rebuilt from the rows. FILE is opened\n"
    "read-only and never changed; NEWFILE must not exist. Prints each table with\n"
    "the rows saved, the pages that could not be read, and what was lost (\"lost:\"\n"
    "lines), then checks NEWFILE. Exit status 0 when everything was saved, 1 when\n"
    "something was lost or the new file is not sound.\n";

int RunUpgrade(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string& path = args[0];
  Result<core::UpgradeResult> done = core::UpgradeToPageChecksums(path, core::OpenOptions{});
  if (!done.ok()) {
    err << "harbor_inspect upgrade: " << path << ": " << done.error().message() << '\n';
    return kExitFailed;
  }
  // No early return here: the check is printed for a file that needed no work as well, and an
  // unsound one still gives kExitFailed.
  if (done->alreadyHad) {
    out << path << " carries page checksums already: nothing to do\n";
  } else {
    out << "upgraded " << path << ": " << pagesText(done->pagesStamped)
        << " written back with their checksums; the header now says every page carries one\n";
    // Pages left alone are listed by number, so 7 and 9 print "2 pages hold nothing ...: 7 9".
    // They do not affect the exit status by themselves.
    if (!done->pagesLeft.empty()) {
      out << pagesText(done->pagesLeft.size())
          << " hold nothing a structure of the file can use and were left as they were:";
      for (uint32_t p : done->pagesLeft) out << ' ' << p;
      out << '\n';
    }
  }
  printCheck(out, "checked page by page", done->check);
  return done->check.ok() ? kExitOk : kExitFailed;
}

int RunRecover(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string& from = args[0];
  const std::string& to = args[1];
  Result<core::RecoverReport> done = core::RecoverDatabase(from, to, core::OpenOptions{});
  if (!done.ok()) {
    err << "harbor_inspect recover: " << done.error().message() << '\n';
    return kExitFailed;
  }
  const core::RecoverReport& r = *done;
  // Finding no tables does not end the command; the rest of the report explains why, and the
  // status is decided at the end.
  if (r.tables.empty()) out << "no tables could be read\n";
  for (const core::RecoverReport::Table& t : r.tables) {
    out << "table " << t.name << ": " << t.rowsSaved;
    // The count is optional. With 10 counted and 8 saved the line reads "8 of 10 rows saved";
    // without a count it reads "8 rows saved".
    if (t.rowsCounted) out << " of " << *t.rowsCounted;
    out << " rows saved\n";
    // Losses that belong to a table are indented below it. Those recorded for the file as a whole
    // follow later without the indent.
    for (const std::string& l : t.lost) out << "  lost: " << l << '\n';
  }
  // Printed even when the count is 0, so that the output says outright that no page failed.
  out << pagesText(r.unreadable.size()) << " could not be read\n";
  for (const std::string& p : r.unreadable) out << "  " << p << '\n';
  for (const std::string& l : r.lost) out << "lost: " << l << '\n';
  for (const std::string& n : r.notes) out << "note: " << n << '\n';
  printCheck(out, "new file " + to, r.newFileCheck);
  const bool saved = r.everythingSaved();
  out << (saved ? "everything was saved\n" : "something was lost: see the \"lost:\" lines above\n");
  // The two conditions are independent: a new file can be perfectly sound and still lack rows that
  // were lost, so the status needs both.
  return saved && r.newFileCheck.ok() ? kExitOk : kExitFailed;
}

}  // namespace harbor::inspect
