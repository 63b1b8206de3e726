// Files kept in memory behind the OsFileSystem interface: a database that
// lives and dies with the process, and a backend that runs a whole open in
// microseconds (the fuzzer uses it). Flushes do nothing; locks behave as the
// operating system's locks of an open file do. A file never grows past a
// fixed limit, so a hostile page number cannot make it take all memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/storage/os_file.h"

namespace harbor::core {

class MemFileSystem final : public OsFileSystem,
                            public std::enable_shared_from_this<MemFileSystem> {
 public:
  static constexpr uint64_t kMaxFileSize = uint64_t{64} << 20;

  static std::shared_ptr<MemFileSystem> Create() {
    return std::shared_ptr<MemFileSystem>(new MemFileSystem());
  }

  // Puts a file with the given content at `path`, replacing any.
  void SetFile(const std::string& path, ByteView content);
  // The content at `path`; empty when there is no file.
  Bytes File(const std::string& path) const;

  Result<std::unique_ptr<OsFile>> Open(const std::string& path, bool readOnly) override;
  Result<NewFile> CreateTemporary(const std::string& path) override;
  Error MoveNoReplace(const std::string& from, const std::string& to) override;
  Error Remove(const std::string& path) override;
  Error SyncDirectory(const std::string&) override { return Error(); }

 private:
  friend class MemFile;
  struct Node {
    Bytes bytes;
    uint64_t exclusive = 0;  // handle holding the exclusive lock, 0 for none
    std::map<uint64_t, int> shared;
  };
  MemFileSystem() = default;
  std::unique_ptr<OsFile> handle(std::shared_ptr<Node> node, bool readOnly);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> files_;
  uint64_t nextHandle_ = 1;
  uint64_t nextTemp_ = 1;
};

}  // namespace harbor::core
