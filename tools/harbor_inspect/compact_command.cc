/*
 * Has the engine pack one database into a new file, prints bytes and pages before and after, then
 * checks the result by its path; the exit status needs both steps to succeed.
 */
#include "compact_command.h"

#include "commands.h"
#include "core/db/compact.h"
#include "harbor/integrity.h"

namespace harbor::inspect {

const char* const kCompactHelp =
    "Writes NEWFILE, a new database holding the tables, indexes and rows of FILE\n"
    "(the same names, fields, index kinds and row ids) in full pages, with no free\n"
    "pages and no deleted rows. FILE is opened read-only and never changed; it must\n"
    "be closed (a writer that has it open refuses the command) and sound. NEWFILE\n"
    "must not exist; it gets its name only once it is whole. Prints the sizes\n"
    "before and after, then checks NEWFILE. Swap the files to use it. Exit status\n"
    "0 when NEWFILE was written and is sound.\n";

int RunCompact(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string& from = args[0];
  const std::string& to = args[1];
  CompactStats stats;
  // `stats` is read only after success, so a failure prints no sizes.
  if (Error failed = core::CompactFile(from, to, &stats); !failed.ok()) {
    err << "harbor_inspect compact: " << failed.message() << '\n';
    return kExitFailed;
  }
  out << "before: " << stats.bytesBefore << " bytes, " << stats.pagesBefore << " pages (" << from
      << ")\n"
      << "after:  " << stats.bytesAfter << " bytes, " << stats.pagesAfter << " pages (" << to
      << ")\n";
  // Checks the new file itself instead of relying on the result of CompactFile. If it is not
  // sound, the status is kExitFailed, but nothing here removes the file.
  const IntegrityReport check = CheckIntegrity(to);
  for (const std::string& p : check.problems) out << "problem: " << p << '\n';
  out << to << ": " << (check.ok() ? "sound" : "NOT sound") << '\n';
  return check.ok() ? kExitOk : kExitFailed;
}

}  // namespace harbor::inspect
