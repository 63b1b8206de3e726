// OsFile over POSIX descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/storage/os_file.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

Error ErrnoError(const char* what, int err) {
  return IOError(std::string(what) + ": " + std::strerror(err));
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

  Error Sync() override {
    if (::fdatasync(fd_) != 0) return ErrnoError("sync", errno);
    return Error();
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

}  // namespace

Result<std::unique_ptr<OsFile>> OpenPosixFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError(("open " + path).c_str(), errno);
  return std::unique_ptr<OsFile>(std::make_unique<PosixFile>(fd));
}

}  // namespace harbor::core
