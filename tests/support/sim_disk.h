// A simulated disk under the OsFile and OsFileSystem interfaces, for crash
// and fault tests.
//
// The disk is a directory holding one database file (every path that is not
// a temporary name means that file) and the temporary files that creating a
// database makes. Each file keeps the image at its last flush and the list
// of changes made since (writes and truncations), so what the running
// process sees is the flushed image with every change applied. Names are
// durable once their directory is flushed.
//
// A hook consulted before every call can fail that call or crash the
// "process" there. After a crash every call fails; the test then drops its
// database handle and reboots the disk: as a process crash (every change
// kept, still unflushed), or as a power loss, where each change made since
// the last flush survives, tears (keeps a prefix) or vanishes on its own, as
// a fate function decides. Handles from before a reboot are dead: their
// calls fail and their locks are gone. A crash on a write can keep a prefix
// of that write (a torn page), which stays through the power loss.
//
// A failed call behaves as Linux behaves. A failed write may have changed
// nothing, a prefix of its range, or all of it. A failed flush reports the
// failure once and drops the changes it covered: they are no longer
// pending, reads still return them, yet the disk holds only those that the
// failed-flush fates let land (by default none), and no later flush brings
// the rest back: a power loss loses them even after flushes that worked.
//
// Locks behave like the operating system's locks of an open file: per
// handle, shared or exclusive, released by closing or dropping the handle.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/storage/os_file.h"

namespace harbor::core::testing {

enum class SimOp {
  kRead,
  kWrite,
  kSize,
  kTruncate,
  kSync,
  kLock,
  kClose,
  // Directory operations.
  kOpen,
  kCreate,
  kMove,
  kRemove,
  kSyncDir,
};

// Writes, truncations and flushes of file contents: the calls that
// CrashAtMutation and FailAtMutation count.
bool IsMutation(SimOp op);

struct SimFault {
  enum Kind { kNone, kFail, kCrash } kind = kNone;
  // On a write: how many leading bytes of it reach the file all the same
  // (kFail: SIZE_MAX for the whole write).
  size_t keep = 0;
  // kFail: report a full disk instead of an I/O error.
  bool noSpace = false;
};

// What a power loss does with one change made since the last flush.
struct SimFate {
  enum Kind { kVanish, kSurvive, kTear } kind = kVanish;
  size_t keep = 0;  // kTear: how many leading bytes of the write stay
};

class SimDisk : public std::enable_shared_from_this<SimDisk> {
 public:
  using Hook = std::function<SimFault(SimOp op, uint64_t offset, size_t length)>;
  // The fate of the `index`-th unflushed change (0 = oldest) of a file; a
  // truncation comes with length 0 and is kept by kSurvive or kTear.
  using Fates = std::function<SimFate(size_t index, uint64_t offset, size_t length)>;

  static std::shared_ptr<SimDisk> Create() { return std::shared_ptr<SimDisk>(new SimDisk()); }

  // A handle on the database file, made (and durably named) if missing. It
  // takes no lock.
  std::unique_ptr<OsFile> OpenFile();
  // The directory, for DB::Open; it holds the disk weakly.
  std::shared_ptr<OsFileSystem> FileSystem();

  void SetHook(Hook hook);
  // Crash at the n-th (0-based) mutation from now on; a crashing write keeps
  // `keep` bytes.
  void CrashAtMutation(uint64_t n, size_t keep = 0);
  // Fails (without crashing) the n-th mutation from now on: once, or, with
  // `fromThenOn`, that one and every mutation after it. `failure` says how
  // (a failing write may keep part of itself).
  void FailAtMutation(uint64_t n, bool fromThenOn = false,
                      SimFault failure = SimFault{SimFault::kFail});
  // What a failed flush leaves on the disk of the changes it covered (see
  // above); none of them without this call.
  void SetFailedFlushFates(Fates fates);

  // Reboots after a crash (or at any time): every change survives, still
  // unflushed.
  void RestartProcess();
  // Reboots as after a power cut: every unflushed change vanishes (but for
  // the kept prefix of a write torn by the crash), as do names not yet
  // flushed with their directory.
  void PowerLoss();
  // The same, with each unflushed change surviving, tearing or vanishing as
  // `fates` decides.
  void PowerLoss(const Fates& fates);
  // Fates drawn from `seed`: about a third each.
  static Fates RandomFates(uint64_t seed);

  bool crashed() const;
  uint64_t mutations() const;       // writes, truncations and flushes so far
  size_t UnflushedChanges() const;  // of the database file
  bool Exists() const;              // whether the database file has its name
  size_t TemporaryFiles() const;    // named temporaries left in the directory
  Bytes Contents() const;           // the database file as the process sees it
  Bytes DurableContents() const;
  void SetContents(const Bytes& image);  // a flushed, named database file

  // The whole directory, to put a disk back exactly as it was.
  struct Snapshot;
  Snapshot Save() const;
  void Restore(const Snapshot& s);

 private:
  friend class SimFile;
  friend class SimDirectory;
  SimDisk() = default;

  struct Change {
    uint64_t offset = 0;
    Bytes bytes;
    bool truncate = false;  // cut the file to `offset` bytes
    bool mustStay = false;  // the torn prefix of a crashing write
  };
  struct Inode {
    Bytes durable;
    Bytes current;
    std::vector<Change> pending;
    std::optional<uint64_t> exclusive;  // handle holding the exclusive lock
    std::set<uint64_t> shared;          // handles holding shared locks
  };
  struct State {
    std::map<uint64_t, Inode> inodes;
    std::optional<uint64_t> name, durableName;  // the database file
    std::map<std::string, uint64_t> temps, durableTemps;
    uint64_t nextInode = 1;
  };

 public:
  struct Snapshot {
    State state;
  };

 private:
  // Runs the hook for a call; returns the error to give, if any. mu_ held.
  std::optional<Error> fault(SimOp op, uint64_t offset, ByteView in, uint64_t inode);
  uint64_t newInode();  // mu_ held
  void reboot(const Fates* fates);
  // A failed flush of `node`: what it covered leaves the pending list, and
  // reaches the disk only as failedFlushFates_ decides. mu_ held.
  void dropPending(Inode& node);
  void releaseLocks(uint64_t inode, uint64_t handle);  // mu_ held

  Error fileCall(SimOp op, uint64_t inode, uint64_t handle, uint64_t generation, bool readOnly,
                 uint64_t offset, ByteView in, MutableByteView out, uint64_t* size,
                 LockMode mode = LockMode::kShared);

  mutable std::mutex mu_;
  State s_;
  bool crashed_ = false;
  uint64_t mutations_ = 0;
  uint64_t generation_ = 0;
  uint64_t nextHandle_ = 1;
  Hook hook_;
  Fates failedFlushFates_;
};

}  // namespace harbor::core::testing
