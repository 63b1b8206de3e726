// The narrow operating-system interface the database file sits on: positional
// reads and writes, size, flush to stable storage, close. The engine talks to
// nothing else, so tests can put a backend underneath that fails any call or
// simulates a crash or a power loss.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/util/bytes.h"
#include "harbor/error.h"

namespace harbor::core {

class OsFile {
 public:
  virtual ~OsFile() = default;
  // Fills the whole buffer from `offset`; a read that reaches past the end of
  // the file fails with ErrorCode::kEndOfFile.
  virtual Error ReadAt(uint64_t offset, MutableByteView buf) = 0;
  // Writes the whole buffer at `offset`, extending the file as needed.
  virtual Error WriteAt(uint64_t offset, ByteView buf) = 0;
  virtual Result<uint64_t> Size() = 0;
  // Forces written data to stable storage.
  virtual Error Sync() = 0;
  virtual Error Close() = 0;
};

// Opens (creating with mode 0644 when missing) a file for reading and writing.
using OsFileOpener = std::function<Result<std::unique_ptr<OsFile>>(const std::string& path)>;

Result<std::unique_ptr<OsFile>> OpenPosixFile(const std::string& path);

}  // namespace harbor::core
