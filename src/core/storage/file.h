// The open database file: page I/O at fixed offsets behind the 4096-byte
// header region, with and without the buffer pool, and what the commit
// protocol needs to remember about the file between commits.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pool/buffer_pool.h"
#include "core/pool/page_cache.h"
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

  // Attaches a pool whose disk reader and writer are the direct page I/O.
  void InitBufferPool(int64_t capacity);
  BufferPool* pool() { return bp_.get(); }
  // Keeps up to `bytes` of clean page images in memory under the direct
  // page I/O (see PageCache); none without this call.
  void InitPageCache(int64_t bytes);
  const PageCache* pageCache() const { return cache_.get(); }

  // The file's name, for the errors that report damage in it.
  void SetPath(std::string path) { path_ = std::move(path); }
  const std::string& path() const { return path_; }

  // Whether pages carry checksums (see page_checksum.h): when on, every page
  // image written to the file is stamped on its way, and every image read
  // from the file (not from memory) is checked, a mismatch being a kCorrupt
  // error naming the file and the page. Set from the header at open.
  void SetPageChecksums(bool on) {
    stamp_.store(on, std::memory_order_relaxed);
    verify_.store(on, std::memory_order_relaxed);
  }
  // Stamps pages as they are written without checking what is read: how a
  // file gains checksums, page by page, before its header says it has them.
  void StampPagesOnly() { stamp_.store(true, std::memory_order_relaxed); }
  bool pageChecksums() const { return verify_.load(std::memory_order_relaxed); }

  // Direct page I/O; the pool's copy of the page, if any, is not touched.
  // Served from and kept in the clean-page cache.
  Error readPageDisk(uint32_t n, MutableByteView buf);
  Error writePageDisk(uint32_t n, ByteView buf);
  Error WritePageDirect(uint32_t n, ByteView buf) { return writePageDisk(n, buf); }
  // The bytes at page `n` as the file holds them: no cache, no check. For
  // log pages, which carry their own stamps, and for tools that look at
  // damage.
  Error readPageRaw(uint32_t n, MutableByteView buf);
  // A home page written without filling the clean-page cache, for an image
  // whose writer hands it to the cache itself (AdoptCleanImages). Its
  // checksum is stamped into `buf` in place.
  Error WritePageUncached(uint32_t n, MutableByteView buf);
  // A log page, written as it is, leaving the clean-page cache alone: nothing
  // reads it back in normal running.
  Error WriteLogPage(uint32_t n, ByteView buf);
  // Gives the images of pages just written home (and flushed) to the
  // clean-page cache without copying them; `pages` keeps the page numbers.
  void AdoptCleanImages(std::vector<DirtyPage>& pages);

  // Page I/O through the pool (direct when there is none).
  Error ReadPage(uint32_t n, MutableByteView buf);
  Error WritePage(uint32_t n, ByteView buf);
  // The same without copying the page: `visit` sees the current image where
  // it lies (pool, clean-page cache, or a buffer it was just read into), and
  // `change` edits it in place (see BufferPool::ModifyPage); a change counts
  // as a WritePage. Neither callback may call back into this file.
  Error ViewPage(uint32_t n, FunctionRef<void(ByteView)> visit);
  Error ModifyPage(uint32_t n, FunctionRef<bool(MutableByteView)> change);
  // How many WritePage calls were made. Every change of a page's content
  // passes through WritePage (the direct writes only move content already
  // there, or fill pages nothing names yet), so a reader that kept page
  // images knows them current while this count stays the same.
  uint64_t pageWrites() const { return pageWrites_.load(std::memory_order_relaxed); }

  Error WriteHeader(const HeaderPage& h);
  // The header record; a record whose checksum is wrong is a kCorrupt
  // error naming the file, or, given `damage`, is returned as read with the
  // error kept there.
  Result<HeaderPage> ReadHeader(Error* damage = nullptr);
  // The 4096 bytes of the header region as stored, unchecked.
  Result<Bytes> ReadHeaderRecord();
  // The 4096-byte header region as stored, for checks before it is trusted.
  Error WriteHeaderImage(ByteView image);

  Result<uint64_t> Size() { return os_->Size(); }
  Error Truncate(uint64_t size);
  // Flushes the file. A flush that fails may have dropped for good what it
  // covered: the system reports it once and marks those pages clean though
  // the disk never got them, reads still return them, and no later flush
  // writes them. Only writing them again brings them back.
  Error sync();

  // Whether the header this handle wrote last names no log and is known to
  // be on the disk: written whole, then flushed by a flush that worked. A
  // handle that has only read the header does not know this: what it read
  // may be a write whose flush failed in an earlier handle.
  bool headerDurable() const { return headerState_ == HeaderState::kDurable && !headerNamesLog_; }
  // Flushes, making `h` (the header of the last commit, which names no log)
  // the header on the disk: it is written again first when the header this
  // handle wrote last named a log or may have been lost to a failed write or
  // flush, and after a failed flush it is written and flushed once more.
  Error SyncHeader(const HeaderPage& h);

  // The header of the last commit the file holds, or will hold once a log
  // it names is replayed: what a log that is discarded leaves. Read headers
  // and written ones without a log range set it; so does a commit once its
  // mark is durable.
  const std::optional<HeaderPage>& committedHeader() const { return committed_; }
  void SetCommittedHeader(const HeaderPage& h) { committed_ = h; }

  // A header naming a log, from the moment a commit is about to write it
  // until a header without a log range is written: while it is set the file
  // may name a log that nobody has settled yet.
  const std::optional<HeaderPage>& logHeader() const { return logHeader_; }
  void NoteLogHeader(const HeaderPage& h) { logHeader_ = h; }

  // The pages of the last log written, which the next commit must not write
  // over (a crash could still find that log named by the header), and the
  // end of every log written since the file was last cut to its pages.
  struct LogRegion {
    uint32_t first = 0;
    uint32_t last = 0;
  };
  const std::optional<LogRegion>& lastLog() const { return lastLog_; }
  void NoteLog(LogRegion r) { lastLog_ = r; }
  void NoteLogEnd(uint32_t end) { logEnd_ = std::max(logEnd_, end); }
  uint32_t logEnd() const { return logEnd_; }
  // Called with a page's number before every write of an image to the page's
  // place in the file (home, early and log writes alike), while the file
  // still holds the page's previous image: a live backup takes that image
  // first. The hook may read the page but must not write the file.
  void SetBeforePageWrite(std::function<void(uint32_t)> hook) { beforeWrite_ = std::move(hook); }

  // Closes the handle. Pages still dirty in the pool are not written: only a
  // commit may move them to the file.
  Error Close();

 private:
  // A kCorrupt error from the page layer, with the file's name in front.
  Error inFile(Error err) const;

  std::unique_ptr<OsFile> os_;
  std::string path_;
  std::atomic<bool> stamp_{false};
  std::atomic<bool> verify_{false};
  std::unique_ptr<BufferPool> bp_;
  std::unique_ptr<PageCache> cache_;
  bool closed_ = false;
  std::atomic<uint64_t> pageWrites_{0};
  std::optional<HeaderPage> committed_;
  std::optional<HeaderPage> logHeader_;
  std::optional<LogRegion> lastLog_;
  uint32_t logEnd_ = 0;
  std::function<void(uint32_t)> beforeWrite_;

  // What became of the header this handle wrote last (see headerDurable).
  enum class HeaderState { kNotWritten, kWritten, kDurable, kLost };
  void noteHeaderWrite(const Error& err, bool namesLog);
  HeaderState headerState_ = HeaderState::kNotWritten;
  bool headerNamesLog_ = false;
};

}  // namespace harbor::core
