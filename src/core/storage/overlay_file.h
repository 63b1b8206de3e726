// A file opened read-only, with every write kept in memory on top of it: a
// read-only database runs recovery and everything else unchanged, sees the
// result, and never touches the file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/storage/os_file.h"

namespace harbor::core {

class OverlayFile final : public OsFile {
 public:
  explicit OverlayFile(std::unique_ptr<OsFile> base);

  Error ReadAt(uint64_t offset, MutableByteView buf) override;
  Error WriteAt(uint64_t offset, ByteView buf) override;
  Result<uint64_t> Size() override;
  Error Truncate(uint64_t size) override;
  Error Sync() override { return Error(); }
  Error TryLock(LockMode mode) override { return base_->TryLock(mode); }
  Error Close() override { return base_->Close(); }

 private:
  static constexpr uint64_t kBlock = 4096;
  Error init();
  // Copies block `index` as the overlay sees it into `out` (kBlock bytes).
  Error readBlock(uint64_t index, uint8_t* out);

  std::unique_ptr<OsFile> base_;
  bool ready_ = false;
  uint64_t size_ = 0;
  // Bytes of the base at and past this offset are no longer part of the
  // file (it was cut there); the overlay or zeros stand in for them.
  uint64_t baseLimit_ = 0;
  std::map<uint64_t, Bytes> blocks_;  // block index -> kBlock bytes
};

}  // namespace harbor::core
