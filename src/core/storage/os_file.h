// The narrow operating-system interface the database file sits on: positional
// reads and writes, size, truncation, flush to stable storage, an advisory
// lock, close; and the few directory operations that creating a file safely
// needs. The engine talks to nothing else, so tests can put a backend
// underneath that fails any call or simulates a crash or a power loss.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/util/bytes.h"
#include "harbor/error.h"

namespace harbor::core {

enum class LockMode { kShared, kExclusive };

class OsFile {
 public:
  virtual ~OsFile() = default;
  // Fills the whole buffer from `offset`; a read that reaches past the end of
  // the file fails with ErrorCode::kEndOfFile.
  virtual Error ReadAt(uint64_t offset, MutableByteView buf) = 0;
  // Writes the whole buffer at `offset`, extending the file as needed.
  virtual Error WriteAt(uint64_t offset, ByteView buf) = 0;
  virtual Result<uint64_t> Size() = 0;
  // Cuts the file to `size` bytes.
  virtual Error Truncate(uint64_t size) = 0;
  // Forces written data (and the file's size) to stable storage.
  virtual Error Sync() = 0;
  // Takes an advisory lock on the whole file without waiting; kLocked when a
  // conflicting lock is held. The lock belongs to this handle, not to the
  // process: a second handle on the same file conflicts with it even inside
  // one process, closing any other handle leaves it alone, and closing this
  // handle (or the process ending) releases it.
  virtual Error TryLock(LockMode mode) = 0;
  virtual Error Close() = 0;
};

// The directory a database file lives in.
class OsFileSystem {
 public:
  virtual ~OsFileSystem() = default;

  // Opens an existing file for reading (and writing unless `readOnly`);
  // kFileMissing when there is none.
  virtual Result<std::unique_ptr<OsFile>> Open(const std::string& path, bool readOnly) = 0;

  // Creates a new empty file (mode 0644) under a fresh name in the directory
  // that holds `path`, for building a file before it gets its real name.
  struct NewFile {
    std::unique_ptr<OsFile> file;
    std::string path;
  };
  virtual Result<NewFile> CreateTemporary(const std::string& path) = 0;

  // Gives the file named `from` the name `to` in one step, unless `to`
  // exists: kFileExists then, and nothing changes. `from` is gone afterwards.
  virtual Error MoveNoReplace(const std::string& from, const std::string& to) = 0;

  virtual Error Remove(const std::string& path) = 0;

  // Makes the names in the directory that holds `path` durable.
  virtual Error SyncDirectory(const std::string& path) = 0;
};

// The operating system's own files.
std::shared_ptr<OsFileSystem> PosixFileSystem();

}  // namespace harbor::core
