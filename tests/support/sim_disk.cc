/*
 * Keeps files as byte images in memory and plays operating-system calls against them, with faults
 * put in on request. Calls on an open handle go through fileCall, which turns away handles of an
 * earlier generation, lets fault consult the hook, and then acts on the file's inode. Directory
 * calls do the same on the name tables. A write or truncation changes the current image at once
 * and is queued as pending; a flush replays the queue onto the durable image, and a power loss
 * rebuilds both images from the durable one plus whatever the fates let through. The mutex mu_
 * guards all of this state.
 */
#include "support/sim_disk.h"

#include <algorithm>
#include <random>

#include "core/util/errors.h"

namespace harbor::core::testing {
namespace {

// Grows the image when the write ends past it and zero-fills any gap: 4 bytes at offset 10 of a
// 6-byte image give 14 bytes, with bytes 6 to 9 zero.
void WriteInto(Bytes& image, uint64_t offset, ByteView data) {
  if (image.size() < offset + data.size()) image.resize(offset + data.size(), 0);
  std::copy(data.begin(), data.end(), image.begin() + static_cast<ptrdiff_t>(offset));
}

Error Gone() { return IOError("simulated crash: the process is gone"); }

// Applies to `image` what each change leaves of itself: `fate(i, change)` for
// the i-th change that a crash did not already fix in place.
template <typename Change, typename FateOf>
void Land(Bytes& image, const std::vector<Change>& changes, const FateOf& fate) {
  // Counts only the changes that are put to `fate`. A mustStay change takes no index, so with
  // pending A, a torn prefix and then B, the fate function sees A as 0 and B as 1.
  size_t index = 0;
  for (const Change& c : changes) {
    const SimFate f = c.mustStay ? SimFate{SimFate::kSurvive} : fate(index++, c);
    if (f.kind == SimFate::kVanish) continue;
    if (c.truncate) {
      image.resize(c.offset, 0);
    } else {
      // The clamp lets a tear ask for more bytes than the write has, in which case the whole write
      // lands.
      const size_t n = f.kind == SimFate::kTear ? std::min(f.keep, c.bytes.size()) : c.bytes.size();
      WriteInto(image, c.offset, ByteView(c.bytes).first(n));
    }
  }
}

}  // namespace

bool IsMutation(SimOp op) {
  return op == SimOp::kWrite || op == SimOp::kTruncate || op == SimOp::kSync;
}

// Refers to its file by inode number and looks it up on each call, so a rename or removal does not
// disturb an open handle. The generation is the disk's at opening time, and a later reboot makes
// the two differ. The shared pointer keeps the disk alive as long as the handle.
class SimFile final : public OsFile {
 public:
  SimFile(std::shared_ptr<SimDisk> disk, uint64_t inode, uint64_t handle, uint64_t generation,
          bool readOnly)
      : disk_(std::move(disk)),
        inode_(inode),
        handle_(handle),
        generation_(generation),
        readOnly_(readOnly) {}
  ~SimFile() override { (void)Close(); }  // dropping a handle releases its locks

  Error ReadAt(uint64_t offset, MutableByteView buf) override {
    return call(SimOp::kRead, offset, {}, buf, nullptr);
  }
  Error WriteAt(uint64_t offset, ByteView buf) override {
    return call(SimOp::kWrite, offset, buf, {}, nullptr);
  }
  Result<uint64_t> Size() override {
    uint64_t size = 0;
    Error err = call(SimOp::kSize, 0, {}, {}, &size);
    if (!err.ok()) return err;
    return size;
  }
  Error Truncate(uint64_t size) override { return call(SimOp::kTruncate, size, {}, {}, nullptr); }
  Error Sync() override { return call(SimOp::kSync, 0, {}, {}, nullptr); }
  Error TryLock(LockMode mode) override {
    if (closed_) return IOError("handle closed");
    return disk_->fileCall(SimOp::kLock, inode_, handle_, generation_, readOnly_, 0, {}, {},
                           nullptr, mode);
  }
  Error Close() override {
    if (closed_) return Error();
    // Set before the disk is asked, so the handle counts as closed even if the hook fails the
    // close, and a second Close returns success without reaching the disk.
    closed_ = true;
    return disk_->fileCall(SimOp::kClose, inode_, handle_, generation_, readOnly_, 0, {}, {},
                           nullptr);
  }

 private:
  Error call(SimOp op, uint64_t offset, ByteView in, MutableByteView out, uint64_t* size) {
    if (closed_) return IOError("handle closed");
    return disk_->fileCall(op, inode_, handle_, generation_, readOnly_, offset, in, out, size);
  }

  std::shared_ptr<SimDisk> disk_;
  uint64_t inode_, handle_, generation_;
  bool readOnly_;
  bool closed_ = false;
};

// Each operation pins the disk, takes mu_ and asks fault before it touches a name, so a failed or
// crashed directory call leaves the names as they were. Changes go to the live names;
// SyncDirectory alone makes them durable from here.
class SimDirectory final : public OsFileSystem {
 public:
  explicit SimDirectory(std::weak_ptr<SimDisk> disk) : disk_(std::move(disk)) {}

  Result<std::unique_ptr<OsFile>> Open(const std::string& path, bool readOnly) override {
    auto disk = disk_.lock();
    if (!disk) return IOError("simulated disk is gone");
    std::lock_guard lock(disk->mu_);
    if (auto err = disk->fault(SimOp::kOpen, 0, {}, 0)) return *err;
    std::optional<uint64_t> inode;
    if (auto it = disk->s_.temps.find(path); it != disk->s_.temps.end()) {
      inode = it->second;
    } else {
      inode = disk->s_.name;
    }
    if (!inode) return Error(ErrorCode::kFileMissing, "no file " + path);
    return std::unique_ptr<OsFile>(
        std::make_unique<SimFile>(disk, *inode, disk->nextHandle_++, disk->generation_, readOnly));
  }

  Result<NewFile> CreateTemporary(const std::string& path) override {
    auto disk = disk_.lock();
    if (!disk) return IOError("simulated disk is gone");
    std::lock_guard lock(disk->mu_);
    if (auto err = disk->fault(SimOp::kCreate, 0, {}, 0)) return *err;
    const uint64_t inode = disk->newInode();
    // The inode number keeps names distinct: a temporary for "db" on inode 3 is "db.tmp3".
    const std::string name = path + ".tmp" + std::to_string(inode);
    disk->s_.temps[name] = inode;
    return NewFile{
        std::make_unique<SimFile>(disk, inode, disk->nextHandle_++, disk->generation_, false),
        name};
  }

  Error MoveNoReplace(const std::string& from, const std::string& to) override {
    auto disk = disk_.lock();
    if (!disk) return IOError("simulated disk is gone");
    std::lock_guard lock(disk->mu_);
    if (auto err = disk->fault(SimOp::kMove, 0, {}, 0)) return *err;
    auto it = disk->s_.temps.find(from);
    if (it == disk->s_.temps.end()) return IOError("no temporary file " + from);
    // Checked before anything changes, so a refused move leaves the temporary in place under its
    // old name.
    if (disk->s_.name) return Error(ErrorCode::kFileExists, to + " exists");
    disk->s_.name = it->second;
    disk->s_.temps.erase(it);
    return Error();
  }

  Error Remove(const std::string& path) override {
    auto disk = disk_.lock();
    if (!disk) return IOError("simulated disk is gone");
    std::lock_guard lock(disk->mu_);
    if (auto err = disk->fault(SimOp::kRemove, 0, {}, 0)) return *err;
    // Only the name goes. The inode stays in the map, so handles already open on it still read and
    // write.
    if (disk->s_.temps.erase(path) == 0) disk->s_.name.reset();
    return Error();
  }

  Error SyncDirectory(const std::string&) override {
    auto disk = disk_.lock();
    if (!disk) return IOError("simulated disk is gone");
    std::lock_guard lock(disk->mu_);
    if (auto err = disk->fault(SimOp::kSyncDir, 0, {}, 0)) return *err;
    // Both name tables are copied together, which makes a move durable as one step: after a power
    // loss the file has either its old name or its new one. File contents are not flushed here;
    // that takes a Sync on the file itself.
    disk->s_.durableName = disk->s_.name;
    disk->s_.durableTemps = disk->s_.temps;
    return Error();
  }

 private:
  std::weak_ptr<SimDisk> disk_;
};

uint64_t SimDisk::newInode() {
  const uint64_t id = s_.nextInode++;
  // Indexing the map creates the empty inode, which the accessors rely on when they look a named
  // file up with at().
  s_.inodes[id];
  return id;
}

std::unique_ptr<OsFile> SimDisk::OpenFile() {
  std::lock_guard lock(mu_);
  // Does not consult the hook, so opening a file this way neither fails nor counts towards a
  // planned fault.
  if (!s_.name) s_.name = s_.durableName = newInode();
  return std::make_unique<SimFile>(shared_from_this(), *s_.name, nextHandle_++, generation_, false);
}

std::shared_ptr<OsFileSystem> SimDisk::FileSystem() {
  return std::make_shared<SimDirectory>(weak_from_this());
}

// Replaces any earlier hook, including one set by CrashAtMutation or FailAtMutation. The hook runs
// with mu_ held, so it must not call back into the disk's locking methods.
void SimDisk::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void SimDisk::CrashAtMutation(uint64_t n, size_t keep) {
  // The count lives behind a shared pointer because std::function may copy the lambda, and all
  // copies must advance one count. With n = 0 the very next mutation crashes.
  auto seen = std::make_shared<uint64_t>(0);
  SetHook([seen, n, keep](SimOp op, uint64_t, size_t) {
    if (!IsMutation(op)) return SimFault{};
    return (*seen)++ == n ? SimFault{SimFault::kCrash, keep} : SimFault{};
  });
}

void SimDisk::FailAtMutation(uint64_t n, bool fromThenOn, SimFault failure) {
  auto seen = std::make_shared<uint64_t>(0);
  SetHook([seen, n, fromThenOn, failure](SimOp op, uint64_t, size_t) {
    if (!IsMutation(op)) return SimFault{};
    const uint64_t at = (*seen)++;
    // With n = 2, mutations 0 and 1 pass and 2 fails; 3 and later pass again unless fromThenOn is
    // set.
    return at == n || (fromThenOn && at > n) ? failure : SimFault{};
  });
}

// Unlike the hook, these fates stay in force across reboots and Restore, until set again.
void SimDisk::SetFailedFlushFates(Fates fates) {
  std::lock_guard lock(mu_);
  failedFlushFates_ = std::move(fates);
}

// Lands the chosen changes on the durable image only. The current image is left alone, which is
// why reads go on returning data that the disk has lost.
void SimDisk::dropPending(Inode& node) {
  Land(node.durable, node.pending, [this](size_t i, const Change& c) {
    return failedFlushFates_ ? failedFlushFates_(i, c.offset, c.bytes.size())
                             : SimFate{SimFate::kVanish};
  });
  node.pending.clear();
}

std::optional<Error> SimDisk::fault(SimOp op, uint64_t offset, ByteView in, uint64_t inode) {
  // Tested before the hook, so calls made after a crash do not advance a hook's count.
  if (crashed_) return Gone();
  // The length given to the hook is that of the data passed in, so a read or a truncation reports
  // 0.
  const SimFault f = hook_ ? hook_(op, offset, in.size()) : SimFault{};
  if (f.kind == SimFault::kFail) {
    if (op == SimOp::kWrite && f.keep > 0) {
      Inode& node = s_.inodes[inode];
      const ByteView kept = in.first(std::min(f.keep, in.size()));
      WriteInto(node.current, offset, kept);
      // An ordinary pending change: a later flush can make it durable and a power loss can still
      // drop it. The crash branch below sets mustStay instead, so its prefix lands whatever the
      // fates say.
      node.pending.push_back(Change{offset, Bytes(kept.begin(), kept.end())});
    }
    if (op == SimOp::kSync) dropPending(s_.inodes[inode]);
    return Error(ErrorCode::kInjected,
                 f.noSpace ? "injected failure: no space left on device" : "injected I/O failure");
  }
  if (f.kind == SimFault::kCrash) {
    crashed_ = true;
    if (op == SimOp::kWrite && f.keep > 0) {
      Inode& node = s_.inodes[inode];
      const ByteView kept = in.first(std::min(f.keep, in.size()));
      WriteInto(node.current, offset, kept);
      node.pending.push_back(Change{offset, Bytes(kept.begin(), kept.end()), false, true});
    }
    return IOError("simulated crash");
  }
  return std::nullopt;
}

void SimDisk::releaseLocks(uint64_t inode, uint64_t handle) {
  auto it = s_.inodes.find(inode);
  if (it == s_.inodes.end()) return;
  if (it->second.exclusive == handle) it->second.exclusive.reset();
  it->second.shared.erase(handle);
}

// The order of checks matters. A handle from before a reboot is refused first, so it cannot
// trigger the hook or free locks, and closing releases locks before fault can return an error,
// even on a crashed disk.
Error SimDisk::fileCall(SimOp op, uint64_t inode, uint64_t handle, uint64_t generation,
                        bool readOnly, uint64_t offset, ByteView in, MutableByteView out,
                        uint64_t* size, LockMode mode) {
  std::lock_guard lock(mu_);
  if (generation != generation_) {
    // A handle of a process that is gone: nothing it does reaches the disk.
    return op == SimOp::kClose ? Error() : Gone();
  }
  if (op == SimOp::kClose) {
    // The handle goes away whatever the hook says; so do its locks.
    releaseLocks(inode, handle);
    if (auto err = fault(op, 0, {}, inode)) return *err;
    return Error();
  }
  if (auto err = fault(op, offset, in, inode)) return *err;
  Inode& node = s_.inodes[inode];
  switch (op) {
    case SimOp::kRead:
      // A read is all or nothing: 8 bytes at offset 96 of a 100-byte file give end of file and
      // leave the buffer untouched. Comparing the offset first keeps the subtraction from wrapping
      // below zero.
      if (offset > node.current.size() || out.size() > node.current.size() - offset) {
        return Error(ErrorCode::kEndOfFile, "EOF");
      }
      std::copy_n(node.current.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
      return Error();
    case SimOp::kWrite:
      if (readOnly) return IOError("write: the handle is read-only");
      // Counted only once the hook has let the call through and the handle may write, so injected
      // failures do not add to mutations().
      ++mutations_;
      WriteInto(node.current, offset, in);
      node.pending.push_back(Change{offset, Bytes(in.begin(), in.end())});
      return Error();
    case SimOp::kTruncate:
      if (readOnly) return IOError("truncate: the handle is read-only");
      ++mutations_;
      // Also lengthens a file, filling with zeros, when the new size is larger.
      node.current.resize(offset, 0);
      node.pending.push_back(Change{offset, {}, true});
      return Error();
    case SimOp::kSize:
      *size = node.current.size();
      return Error();
    case SimOp::kSync:
      // Not the image reads see: what an earlier failed flush dropped stays
      // off the disk.
      ++mutations_;
      // Changes must land in the order they were made: a write of 8192 bytes at 0 followed by a
      // truncation to 4096 leaves 4096 bytes, while the reverse order would leave 8192.
      Land(node.durable, node.pending,
           [](size_t, const Change&) { return SimFate{SimFate::kSurvive}; });
      node.pending.clear();
      return Error();
    case SimOp::kLock: {
      // A handle's own lock never stands in its way, so it can change mode. If handles 1 and 2
      // both share and 1 asks for exclusive, it is refused and keeps its shared lock, since the
      // release comes only after the checks.
      const bool othersShare = std::any_of(node.shared.begin(), node.shared.end(),
                                           [&](uint64_t h) { return h != handle; });
      const bool otherExclusive = node.exclusive && *node.exclusive != handle;
      if (otherExclusive || (mode == LockMode::kExclusive && othersShare)) {
        return Error(ErrorCode::kLocked, "locked");
      }
      releaseLocks(inode, handle);
      if (mode == LockMode::kExclusive) {
        node.exclusive = handle;
      } else {
        node.shared.insert(handle);
      }
      return Error();
    }
    default:
      return Error();
  }
}

// A null `fates` means a process restart, which leaves images, pending changes and names alone. A
// pointer to an empty function means a power loss in which every change not marked mustStay
// vanishes.
void SimDisk::reboot(const Fates* fates) {
  std::lock_guard lock(mu_);
  crashed_ = false;
  hook_ = nullptr;
  ++generation_;
  for (auto& [id, node] : s_.inodes) {
    node.exclusive.reset();
    node.shared.clear();
    if (fates == nullptr) continue;
    // Starts from the flushed image, since the current one already holds every change. If a write
    // at 4096 vanishes and one at 8192 survives, the bytes between are zeros when the durable file
    // was 4096 long.
    Bytes image = node.durable;
    Land(image, node.pending, [fates](size_t i, const Change& c) {
      return *fates ? (*fates)(i, c.offset, c.bytes.size()) : SimFate{SimFate::kVanish};
    });
    // What came through the power loss now counts as flushed, so a second power loss cannot take
    // it away.
    node.durable = node.current = std::move(image);
    node.pending.clear();
  }
  if (fates != nullptr) {
    s_.name = s_.durableName;
    s_.temps = s_.durableTemps;
  }
}

void SimDisk::RestartProcess() { reboot(nullptr); }

void SimDisk::PowerLoss() {
  const Fates none;
  reboot(&none);
}

void SimDisk::PowerLoss(const Fates& fates) { reboot(&fates); }

SimDisk::Fates SimDisk::RandomFates(uint64_t seed) {
  // Shared so that copies of the function draw from one sequence. The same seed gives the same
  // fates provided the changes are asked about in the same order.
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng](size_t, uint64_t, size_t length) {
    switch ((*rng)() % 3) {
      case 0:
        return SimFate{SimFate::kVanish};
      case 1:
        return SimFate{SimFate::kSurvive};
      default: {
        // Disks tear at sector boundaries; a write of one sector or less
        // either lands or not.
        const size_t sectors = length / 512;
        if (sectors < 2) return SimFate{SimFate::kSurvive};
        // Keeps at least one sector and never all of them: a 4096-byte write has 8 sectors, so 1
        // to 7 stay, or 512 to 3584 bytes.
        return SimFate{SimFate::kTear, 512 * (1 + (*rng)() % (sectors - 1))};
      }
    }
  };
}

bool SimDisk::crashed() const {
  std::lock_guard lock(mu_);
  return crashed_;
}
uint64_t SimDisk::mutations() const {
  std::lock_guard lock(mu_);
  return mutations_;
}
size_t SimDisk::UnflushedChanges() const {
  std::lock_guard lock(mu_);
  return s_.name ? s_.inodes.at(*s_.name).pending.size() : 0;
}
bool SimDisk::Exists() const {
  std::lock_guard lock(mu_);
  return s_.name.has_value();
}
size_t SimDisk::TemporaryFiles() const {
  std::lock_guard lock(mu_);
  return s_.temps.size();
}
// Empty both for a missing file and for one of no length; Exists tells them apart.
Bytes SimDisk::Contents() const {
  std::lock_guard lock(mu_);
  return s_.name ? s_.inodes.at(*s_.name).current : Bytes();
}
Bytes SimDisk::DurableContents() const {
  std::lock_guard lock(mu_);
  return s_.name ? s_.inodes.at(*s_.name).durable : Bytes();
}
void SimDisk::SetContents(const Bytes& image) {
  std::lock_guard lock(mu_);
  // A fresh inode is used rather than the old one overwritten, so handles already open keep seeing
  // the earlier file.
  const uint64_t id = newInode();
  s_.inodes[id].durable = s_.inodes[id].current = image;
  s_.name = s_.durableName = id;
}

SimDisk::Snapshot SimDisk::Save() const {
  std::lock_guard lock(mu_);
  return Snapshot{s_};
}
// Puts back files, names and pending changes, but not the mutation count or the failed-flush
// fates. Locks are cleared and the generation moves on because the handles that held them do not
// come back with the snapshot; files must be opened again.
void SimDisk::Restore(const Snapshot& snap) {
  std::lock_guard lock(mu_);
  s_ = snap.state;
  for (auto& [id, node] : s_.inodes) {
    node.exclusive.reset();
    node.shared.clear();
  }
  crashed_ = false;
  hook_ = nullptr;
  ++generation_;
}

}  // namespace harbor::core::testing
