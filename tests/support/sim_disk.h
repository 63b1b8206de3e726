// A simulated disk under the OsFile interface, for crash and fault tests.
//
// The disk keeps two images of the file: what the running process sees
// (every write so far) and what is durable (the image at the last Sync). A
// hook consulted before every call can fail that call or crash the "process"
// there. After a crash every call fails; the test then drops its database
// handle and reboots the disk either as a process crash (all writes kept) or
// as a power loss (writes since the last Sync vanish). A crash on a write can
// keep a prefix of that write (a torn page).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/storage/os_file.h"

namespace harbor::core::testing {

enum class SimOp { kRead, kWrite, kSize, kSync, kClose };

struct SimFault {
  enum Kind { kNone, kFail, kCrash } kind = kNone;
  // For kCrash on a write: how many leading bytes of it reach the file.
  size_t keep = 0;
};

class SimDisk : public std::enable_shared_from_this<SimDisk> {
 public:
  using Hook = std::function<SimFault(SimOp op, uint64_t offset, size_t length)>;

  static std::shared_ptr<SimDisk> Create() { return std::shared_ptr<SimDisk>(new SimDisk()); }

  // A new handle on this disk, and an opener that hands one out for any path.
  std::unique_ptr<OsFile> OpenFile();
  OsFileOpener Opener();

  void SetHook(Hook hook);
  // Crash at the n-th (0-based) write-or-sync from now on; a crashing write
  // keeps `keep` bytes.
  void CrashAtMutation(uint64_t n, size_t keep = 0);
  // Fail (without crashing) the n-th write-or-sync from now on, once.
  void FailAtMutation(uint64_t n);

  // Reboots after a crash (or at any time): the process image survives whole.
  void RestartProcess();
  // Reboots as after a power cut: back to the durable image, plus the kept
  // prefix of a torn write when the crash happened mid-write.
  void PowerLoss();

  bool crashed() const;
  uint64_t mutations() const;  // writes and syncs so far
  Bytes Contents() const;      // the image the process sees
  Bytes DurableContents() const;
  void SetContents(const Bytes& image);  // both images at once

  // Both images, to put a disk back exactly as it was.
  struct Snapshot {
    Bytes current;
    Bytes durable;
  };
  Snapshot Save() const;
  void Restore(const Snapshot& s);

 private:
  friend class SimFile;
  SimDisk() = default;
  Error Call(SimOp op, uint64_t offset, ByteView in, MutableByteView out, uint64_t* size);

  mutable std::mutex mu_;
  Bytes current_;
  Bytes durable_;
  bool crashed_ = false;
  uint64_t mutations_ = 0;
  Hook hook_;
  struct Torn {
    uint64_t offset;
    Bytes bytes;
  };
  std::optional<Torn> torn_;
};

}  // namespace harbor::core::testing
