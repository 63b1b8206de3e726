/*
 * Keeps files as byte arrays in shared nodes, with a map from path to node. Opening or creating a
 * file yields a handle that shares the node, so handles on one path see each other's writes at
 * once. Locks are recorded in the node under the handle's number, and one file-system mutex guards
 * the map, the contents and the lock records. Since a handle refers to the node and not to the
 * name, moving or removing a name leaves open handles and their locks working.
 */
#include "core/storage/mem_file.h"

#include <algorithm>

#include "core/util/errors.h"

namespace harbor::core {

class MemFile final : public OsFile {
 public:
  MemFile(std::shared_ptr<MemFileSystem> fs, std::shared_ptr<MemFileSystem::Node> node, uint64_t id,
          bool readOnly)
      : fs_(std::move(fs)), node_(std::move(node)), id_(id), readOnly_(readOnly) {}
  ~MemFile() override { (void)Close(); }  // closing memory cannot fail

  Error ReadAt(uint64_t offset, MutableByteView buf) override {
    std::lock_guard lock(fs_->mu_);
    const Bytes& b = node_->bytes;
    // Subtracting instead of adding keeps a huge offset from wrapping round. With 10 bytes stored,
    // offset 8 and a 4-byte buffer fail because 4 > 2, and the buffer is left untouched.
    if (offset > b.size() || buf.size() > b.size() - offset) {
      return Error(ErrorCode::kEndOfFile, "EOF");
    }
    std::copy_n(b.begin() + static_cast<ptrdiff_t>(offset), buf.size(), buf.begin());
    return Error();
  }

  Error WriteAt(uint64_t offset, ByteView buf) override {
    std::lock_guard lock(fs_->mu_);
    if (readOnly_) return IOError("write: the file is open read-only");
    if (offset > MemFileSystem::kMaxFileSize || buf.size() > MemFileSystem::kMaxFileSize - offset) {
      return IOError("write: past the size limit of an in-memory file");
    }
    Bytes& b = node_->bytes;
    // A write beyond the end fills the gap with zeros; one inside the file never shortens it.
    if (b.size() < offset + buf.size()) b.resize(offset + buf.size(), 0);
    std::copy(buf.begin(), buf.end(), b.begin() + static_cast<ptrdiff_t>(offset));
    return Error();
  }

  Result<uint64_t> Size() override {
    std::lock_guard lock(fs_->mu_);
    return static_cast<uint64_t>(node_->bytes.size());
  }

  Error Truncate(uint64_t size) override {
    std::lock_guard lock(fs_->mu_);
    if (readOnly_) return IOError("truncate: the file is open read-only");
    if (size > MemFileSystem::kMaxFileSize) return IOError("truncate: past the size limit");
    // A size above the current one extends the file with zeros.
    node_->bytes.resize(size, 0);
    return Error();
  }

  Error Sync() override { return Error(); }

  Error TryLock(LockMode mode) override {
    std::lock_guard lock(fs_->mu_);
    MemFileSystem::Node& n = *node_;
    // This handle's own shared entry is not counted, so a sole reader can move up to the exclusive
    // lock.
    const bool othersShare = std::any_of(n.shared.begin(), n.shared.end(),
                                         [&](const auto& s) { return s.first != id_; });
    if ((n.exclusive != 0 && n.exclusive != id_) || (mode == LockMode::kExclusive && othersShare)) {
      return Error(ErrorCode::kLocked, "locked");
    }
    // Dropped only after the conflict check, so a refused request keeps the lock already held.
    release();
    if (mode == LockMode::kExclusive) {
      n.exclusive = id_;
    } else {
      n.shared[id_] = 1;
    }
    return Error();
  }

  Error Close() override {
    // A null node marks a closed handle, which makes the destructor's second call harmless. The
    // other operations, except Sync, need a handle that is still open.
    if (!node_) return Error();
    {
      std::lock_guard lock(fs_->mu_);
      release();
    }
    node_.reset();
    return Error();
  }

 private:
  void release() {  // fs mu_ held
    if (node_->exclusive == id_) node_->exclusive = 0;
    node_->shared.erase(id_);
  }

  std::shared_ptr<MemFileSystem> fs_;
  std::shared_ptr<MemFileSystem::Node> node_;
  uint64_t id_;
  bool readOnly_;
};

// Callers hold mu_, which guards the handle counter; locking it again here would deadlock. Numbers
// start at 1 because 0 means no exclusive holder.
std::unique_ptr<OsFile> MemFileSystem::handle(std::shared_ptr<Node> node, bool readOnly) {
  return std::make_unique<MemFile>(shared_from_this(), std::move(node), nextHandle_++, readOnly);
}

void MemFileSystem::SetFile(const std::string& path, ByteView content) {
  std::lock_guard lock(mu_);
  auto node = std::make_shared<Node>();
  node->bytes.assign(content.begin(), content.end());
  // Handles already open keep the old node and its content.
  files_[path] = std::move(node);
}

Bytes MemFileSystem::File(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? Bytes() : it->second->bytes;
}

Result<std::unique_ptr<OsFile>> MemFileSystem::Open(const std::string& path, bool readOnly) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return Error(ErrorCode::kFileMissing, "no file " + path);
  return handle(it->second, readOnly);
}

Result<OsFileSystem::NewFile> MemFileSystem::CreateTemporary(const std::string& path) {
  std::lock_guard lock(mu_);
  // The first temporary for "a.db" is "a.db.new-1"; the counter never goes back, so a later one
  // gets another number.
  const std::string name = path + ".new-" + std::to_string(nextTemp_++);
  auto node = std::make_shared<Node>();
  files_[name] = node;
  return NewFile{handle(std::move(node), false), name};
}

Error MemFileSystem::MoveNoReplace(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  auto it = files_.find(from);
  if (it == files_.end()) return IOError("no file " + from);
  // Check and move share one hold of the mutex, so no other caller can take the name in between.
  if (files_.count(to) != 0) return Error(ErrorCode::kFileExists, to + " exists");
  files_[to] = it->second;
  files_.erase(from);
  return Error();
}

Error MemFileSystem::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  // Removing a name that does not exist also succeeds.
  files_.erase(path);
  return Error();
}

}  // namespace harbor::core
