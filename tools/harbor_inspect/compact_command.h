// The compact command: a closed database file packed into a new one. The
// engine does the work (core/db/compact.h); this prints the sizes.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace harbor::inspect {

extern const char* const kCompactHelp;

// args: FILE NEWFILE.
int RunCompact(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace harbor::inspect
