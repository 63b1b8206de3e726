// One run of the database fuzzer: the input is a whole database file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace harbor::fuzz {

// Opens the input as a database file in memory and works it as a program
// would: the read-only check, then open, find tables, look up, count,
// insert, update, delete, commit, check, close, reopen and check again.
// Whatever the bytes, this must return (with 0); a file the check passed
// must still pass it after this run's own changes, or the run aborts.
int RunOneInput(const uint8_t* data, size_t size);

}  // namespace harbor::fuzz
