// Compaction: a database rebuilt, packed, into a new file.
#pragma once

#include <memory>
#include <string>

#include "core/db/db.h"
#include "core/storage/os_file.h"
#include "harbor/db.h"
#include "harbor/error.h"

namespace harbor::core {

// Writes a new database file at `path` in `fs` holding the tables, indexes
// and rows of `src` (see harbor::DB::CompactTo), which nobody may change
// meanwhile: a backup, or a file opened read-only. Built under a temporary
// name and given its name only once whole and flushed; a file at `path` is
// refused with kFileExists, and so is a source whose open found damage.
// `stats`, when given, gets the sizes of `src` and of the new file.
Error CompactDatabase(const std::shared_ptr<DB>& src, const std::shared_ptr<OsFileSystem>& fs,
                      const std::string& path, CompactStats* stats = nullptr);

// The same for the closed database file at `srcPath`, opened read-only.
Error CompactFile(const std::string& srcPath, const std::string& path,
                  CompactStats* stats = nullptr);

}  // namespace harbor::core
