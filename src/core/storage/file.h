// The open database file: page I/O at fixed offsets behind the 4096-byte
// header region, with and without the buffer pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/pool/buffer_pool.h"
#include "core/storage/header_page.h"
#include "core/storage/os_file.h"
#include "harbor/error.h"

namespace harbor::core {

// File offset of page `n`; page 0 (the header region is not a page) is refused.
Result<uint64_t> PageOffset(uint32_t n);

class File {
 public:
  explicit File(std::unique_ptr<OsFile> os) : os_(std::move(os)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Result<std::unique_ptr<File>> OpenFile(const std::string& path,
                                                const OsFileOpener& opener);

  // Attaches a pool whose disk reader and writer are the direct page I/O.
  void InitBufferPool(int64_t capacity);
  BufferPool* pool() { return bp_.get(); }

  // Direct page I/O; the pool's copy of the page, if any, is not touched.
  Error readPageDisk(uint32_t n, MutableByteView buf);
  Error writePageDisk(uint32_t n, ByteView buf);
  Error WritePageDirect(uint32_t n, ByteView buf) { return writePageDisk(n, buf); }

  // Page I/O through the pool (direct when there is none).
  Error ReadPage(uint32_t n, MutableByteView buf);
  Error WritePage(uint32_t n, ByteView buf);
  // How many WritePage calls were made. Every change of a page's content
  // passes through WritePage (the direct writes only move content already
  // there, or fill pages nothing names yet), so a reader that kept page
  // images knows them current while this count stays the same.
  uint64_t pageWrites() const { return pageWrites_.load(std::memory_order_relaxed); }

  Error WriteHeader(const HeaderPage& h);
  Result<HeaderPage> ReadHeader();
  // The 4096-byte header region as stored, for checks before it is trusted.
  Error WriteHeaderImage(ByteView image);

  Result<uint64_t> Size() { return os_->Size(); }
  Error sync() { return os_->Sync(); }
  // Closes the handle. Pages still dirty in the pool are not written: only a
  // commit may move them to the file.
  Error Close();

 private:
  std::unique_ptr<OsFile> os_;
  std::unique_ptr<BufferPool> bp_;
  bool closed_ = false;
  std::atomic<uint64_t> pageWrites_{0};
};

}  // namespace harbor::core
