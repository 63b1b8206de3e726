// OsFile and OsFileSystem over POSIX descriptors.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/storage/os_file.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

Error ErrnoError(const std::string& what, int err) {
  return IOError(what + ": " + std::strerror(err));
}

class PosixFile final : public OsFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Error ReadAt(uint64_t offset, MutableByteView buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n =
          ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read", errno);
      }
      if (n == 0) return Error(ErrorCode::kEndOfFile, "EOF");
      done += static_cast<size_t>(n);
    }
    return Error();
  }

  Error WriteAt(uint64_t offset, ByteView buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n =
          ::pwrite(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", errno);
      }
      done += static_cast<size_t>(n);
    }
    return Error();
  }

  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ErrnoError("stat", errno);
    return static_cast<uint64_t>(st.st_size);
  }

  Error Truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return ErrnoError("truncate", errno);
    return Error();
  }

  Error Sync() override {
    if (::fdatasync(fd_) != 0) return ErrnoError("sync", errno);
    return Error();
  }

  Error TryLock(LockMode mode) override {
#ifdef F_OFD_SETLK
    // Open file description locks: they belong to this descriptor's open of
    // the file, so a second open in this very process conflicts, and closing
    // some other descriptor of the file does not drop them.
    struct flock fl {};
    fl.l_type = mode == LockMode::kShared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return Error();
    if (errno == EAGAIN || errno == EACCES) return Error(ErrorCode::kLocked, "locked");
    if (errno != EINVAL) return ErrnoError("lock", errno);
      // EINVAL: a kernel without them; whole-file locks of the open file
      // description behave the same way for this purpose.
#endif
    const int op = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    if (::flock(fd_, op) == 0) return Error();
    if (errno == EWOULDBLOCK) return Error(ErrorCode::kLocked, "locked");
    return ErrnoError("lock", errno);
  }

  Error Close() override {
    if (fd_ < 0) return Error();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return ErrnoError("close", errno);
    return Error();
  }

 private:
  int fd_;
};

// The directory part of `path` ("." for a bare name) and the rest.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class PosixDirectory final : public OsFileSystem {
 public:
  Result<std::unique_ptr<OsFile>> Open(const std::string& path, bool readOnly) override {
    const int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return Error(ErrorCode::kFileMissing, "no file " + path);
      return ErrnoError("open " + path, errno);
    }
    return std::unique_ptr<OsFile>(std::make_unique<PosixFile>(fd));
  }

  Result<NewFile> CreateTemporary(const std::string& path) override {
    // Hidden, beside the final name, so the move stays inside one directory
    // (and one file system).
    const std::string dir = DirectoryOf(path);
    const std::string stem = dir + "/." + BaseOf(path) + ".new-";
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[17];
      std::snprintf(suffix, sizeof suffix, "%08x%08x", rd(), rd());
      const std::string name = stem + suffix;
      const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) return NewFile{std::make_unique<PosixFile>(fd), name};
      // The temporary name is this store's own business: a failure is the
      // failure to create the file the caller named.
      if (errno == ENOENT) {
        return Error(ErrorCode::kFileMissing,
                     "create " + path + ": no directory " + dir + " to create it in");
      }
      if (errno != EEXIST) return ErrnoError("create " + path, errno);
    }
    return IOError("create a temporary file beside " + path + ": every name taken");
  }

  Error MoveNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return Error();
    }
    if (errno == EEXIST) return Error(ErrorCode::kFileExists, to + " exists");
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return ErrnoError("rename " + from + " to " + to, errno);
    }
    // A file system without the no-replace rename: a hard link refuses an
    // existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return Error(ErrorCode::kFileExists, to + " exists");
      return ErrnoError("link " + from + " to " + to, errno);
    }
    ::unlink(from.c_str());
    return Error();
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove " + path, errno);
    return Error();
  }

  Error SyncDirectory(const std::string& path) override {
    const std::string dir = DirectoryOf(path);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open directory " + dir, errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return ErrnoError("sync directory " + dir, err);
    return Error();
  }
};

}  // namespace

std::shared_ptr<OsFileSystem> PosixFileSystem() {
  static const std::shared_ptr<OsFileSystem> fs = std::make_shared<PosixDirectory>();
  return fs;
}

}  // namespace harbor::core
