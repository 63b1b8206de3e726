// harbor_inspect: looks inside a database file. Each command but upgrade
// opens the file read-only (a log left by a crash is applied in memory
// only), so it may run beside readers; upgrade opens it for writing. Every
// command is refused while a writer has the file open.
#pragma once

#include <ostream>

namespace harbor::inspect {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed =
    1;  // the file is not sound, cannot be read, or the command failed
inline constexpr int kExitUsage = 2;  // the command line is wrong

// Runs the command line `argv` (argv[0] is the program's name), writing
// results to `out` and errors to `err`; returns the exit status.
int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace harbor::inspect
