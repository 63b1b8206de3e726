// The two commands that write: upgrade (in place) and recover (a new file).
// The engine does the work (core/db/db_upgrade.h, core/db/recover.h); these
// only print what it did.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace harbor::inspect {

extern const char* const kUpgradeHelp;
extern const char* const kRecoverHelp;

// args: FILE.
int RunUpgrade(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// args: FILE NEWFILE.
int RunRecover(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace harbor::inspect
