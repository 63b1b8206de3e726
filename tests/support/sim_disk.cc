#include "support/sim_disk.h"

#include <algorithm>

#include "core/util/errors.h"

namespace harbor::core::testing {
namespace {

void WriteInto(Bytes& image, uint64_t offset, ByteView data) {
  if (image.size() < offset + data.size()) image.resize(offset + data.size(), 0);
  std::copy(data.begin(), data.end(), image.begin() + static_cast<ptrdiff_t>(offset));
}

}  // namespace

class SimFile final : public OsFile {
 public:
  explicit SimFile(std::shared_ptr<SimDisk> disk) : disk_(std::move(disk)) {}
  Error ReadAt(uint64_t offset, MutableByteView buf) override {
    return disk_->Call(SimOp::kRead, offset, {}, buf, nullptr);
  }
  Error WriteAt(uint64_t offset, ByteView buf) override {
    return disk_->Call(SimOp::kWrite, offset, buf, {}, nullptr);
  }
  Result<uint64_t> Size() override {
    uint64_t size = 0;
    Error err = disk_->Call(SimOp::kSize, 0, {}, {}, &size);
    if (!err.ok()) return err;
    return size;
  }
  Error Sync() override { return disk_->Call(SimOp::kSync, 0, {}, {}, nullptr); }
  Error Close() override { return disk_->Call(SimOp::kClose, 0, {}, {}, nullptr); }

 private:
  std::shared_ptr<SimDisk> disk_;
};

std::unique_ptr<OsFile> SimDisk::OpenFile() {
  return std::make_unique<SimFile>(shared_from_this());
}

OsFileOpener SimDisk::Opener() {
  std::weak_ptr<SimDisk> weak = weak_from_this();
  return [weak](const std::string&) -> Result<std::unique_ptr<OsFile>> {
    auto disk = weak.lock();
    if (!disk) return IOError("simulated disk is gone");
    return disk->OpenFile();
  };
}

void SimDisk::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void SimDisk::CrashAtMutation(uint64_t n, size_t keep) {
  auto seen = std::make_shared<uint64_t>(0);
  SetHook([seen, n, keep](SimOp op, uint64_t, size_t) {
    if (op != SimOp::kWrite && op != SimOp::kSync) return SimFault{};
    return (*seen)++ == n ? SimFault{SimFault::kCrash, keep} : SimFault{};
  });
}

void SimDisk::FailAtMutation(uint64_t n) {
  auto seen = std::make_shared<uint64_t>(0);
  SetHook([seen, n](SimOp op, uint64_t, size_t) {
    if (op != SimOp::kWrite && op != SimOp::kSync) return SimFault{};
    return (*seen)++ == n ? SimFault{SimFault::kFail} : SimFault{};
  });
}

Error SimDisk::Call(SimOp op, uint64_t offset, ByteView in, MutableByteView out, uint64_t* size) {
  std::lock_guard lock(mu_);
  if (crashed_) return IOError("simulated crash: the process is gone");
  const size_t length = op == SimOp::kWrite ? in.size() : out.size();
  const SimFault fault = hook_ ? hook_(op, offset, length) : SimFault{};
  if (fault.kind == SimFault::kFail) return Error(ErrorCode::kInjected, "injected I/O failure");
  if (fault.kind == SimFault::kCrash) {
    crashed_ = true;
    if (op == SimOp::kWrite && fault.keep > 0) {
      const ByteView kept = in.first(std::min(fault.keep, in.size()));
      WriteInto(current_, offset, kept);
      torn_ = Torn{offset, Bytes(kept.begin(), kept.end())};
    }
    return IOError("simulated crash");
  }
  switch (op) {
    case SimOp::kRead:
      if (offset > current_.size() || out.size() > current_.size() - offset) {
        return Error(ErrorCode::kEndOfFile, "EOF");
      }
      std::copy_n(current_.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
      return Error();
    case SimOp::kWrite:
      ++mutations_;
      WriteInto(current_, offset, in);
      return Error();
    case SimOp::kSize:
      *size = current_.size();
      return Error();
    case SimOp::kSync:
      ++mutations_;
      durable_ = current_;
      return Error();
    case SimOp::kClose:
      return Error();
  }
  return Error();
}

void SimDisk::RestartProcess() {
  std::lock_guard lock(mu_);
  crashed_ = false;
  torn_.reset();
  hook_ = nullptr;
}

void SimDisk::PowerLoss() {
  std::lock_guard lock(mu_);
  current_ = durable_;
  if (torn_) WriteInto(current_, torn_->offset, torn_->bytes);
  durable_ = current_;
  crashed_ = false;
  torn_.reset();
  hook_ = nullptr;
}

bool SimDisk::crashed() const {
  std::lock_guard lock(mu_);
  return crashed_;
}
uint64_t SimDisk::mutations() const {
  std::lock_guard lock(mu_);
  return mutations_;
}
Bytes SimDisk::Contents() const {
  std::lock_guard lock(mu_);
  return current_;
}
Bytes SimDisk::DurableContents() const {
  std::lock_guard lock(mu_);
  return durable_;
}
void SimDisk::SetContents(const Bytes& image) {
  std::lock_guard lock(mu_);
  current_ = durable_ = image;
}

SimDisk::Snapshot SimDisk::Save() const {
  std::lock_guard lock(mu_);
  return {current_, durable_};
}
void SimDisk::Restore(const Snapshot& s) {
  std::lock_guard lock(mu_);
  current_ = s.current;
  durable_ = s.durable;
  crashed_ = false;
  torn_.reset();
  hook_ = nullptr;
}

}  // namespace harbor::core::testing
