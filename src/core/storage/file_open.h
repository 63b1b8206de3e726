// How a database file is opened: exactly one writer per file, and a new file
// that appears under its name only once it is whole.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/storage/os_file.h"
#include "harbor/error.h"

namespace harbor::core {

// Writes the first content of a new database file (its header and whatever
// must exist from the start) into an empty file.
using FileInitializer = std::function<Error(OsFile&)>;

// Opens the file at `path` and locks it: exclusively for writing, shared
// when `readOnly`, without waiting. While another handle (of this process or
// another) holds a conflicting lock the open fails with kLocked, "database
// is locked: <path>", and nothing is written. The lock lives as long as the
// returned handle.
//
// A missing file is created (never when `readOnly`: kFileMissing then). It is
// built under a temporary name beside `path`, locked, filled by `init`,
// flushed, and only then given its name, refusing to replace a file that
// appeared meanwhile (that file is opened instead); the directory is flushed
// last. A crash therefore leaves either no file under the name or a whole
// one. An existing file whose whole content is at most one header of zero
// bytes (left by a creation that was cut short some other way) is
// initialised in place under the lock.
Result<std::unique_ptr<OsFile>> OpenLockedFile(OsFileSystem& fs, const std::string& path,
                                               bool readOnly, const FileInitializer& init);

// Gives a file built and flushed under a temporary name (CreateTemporary) the
// name `path`, refusing to replace a file that has it (kFileExists, naming
// `path`), then flushes the directory so the name is durable. On a refusal
// or a failed move the temporary file is removed. Whatever crashes when, the
// name holds no file or the whole one.
Error PublishNewFile(OsFileSystem& fs, const std::string& temp, const std::string& path);

// Refuses (kFileExists, naming `path` and saying that `what` goes to a new
// file only) when a file has the name `path`; ok when none has.
Error RequireNoFile(OsFileSystem& fs, const std::string& path, const std::string& what);

// Whether an open file holds no database yet: at most `limit` bytes, all
// zero.
Result<bool> HoldsNothingYet(OsFile& file, uint64_t limit);

}  // namespace harbor::core
