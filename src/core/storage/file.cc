#include "core/storage/file.h"

#include "core/page/page.h"
#include "core/page/page_checksum.h"
#include "core/util/errors.h"

namespace harbor::core {

Result<uint64_t> PageOffset(uint32_t n) {
  if (n == 0) return InvalidArgument("page 0 is not a page: the header region is read as a record");
  // 4096 + (n - 1) * 16384 always fits 64 bits for a 32-bit n.
  return uint64_t{PageSize4K} + uint64_t{n - 1} * kPageSize;
}

void File::InitBufferPool(int64_t capacity) {
  bp_ = std::make_unique<BufferPool>(
      capacity, [this](uint32_t n, MutableByteView b) { return readPageDisk(n, b); },
      [this](uint32_t n, ByteView b) { return writePageDisk(n, b); });
}

void File::InitPageCache(int64_t bytes) {
  cache_ = std::make_unique<PageCache>(std::max<int64_t>(0, bytes) / kPageSize);
}

Error File::inFile(Error err) const {
  if (err.code() != ErrorCode::kCorrupt || path_.empty()) return err;
  return Error(ErrorCode::kCorrupt, path_ + ": " + err.message());
}

Error File::readPageDisk(uint32_t n, MutableByteView buf) {
  auto off = PageOffset(n);
  if (!off.ok()) return off.error();
  if (cache_ && cache_->Read(n, buf)) return Error();
  const bool verify = verify_.load(std::memory_order_relaxed);
  if (Error err = os_->ReadAt(*off, buf); !err.ok()) {
    // A file without checksums may end before its last pages (holes that
    // were never written); its callers take the end of the file as such. In
    // a file with checksums every counted page was written: one that cannot
    // be read is damage, named like any other.
    if (!verify || err.code() == ErrorCode::kClosed) return err;
    const std::string why = err.code() == ErrorCode::kEndOfFile
                                ? "lies past the end of the file"
                                : "cannot be read: " + err.message();
    return inFile(CorruptPage(n, why));
  }
  if (verify && buf.size() == kPageSize) {
    if (Error err = VerifyPageChecksum(n, buf); !err.ok()) return inFile(std::move(err));
  }
  if (cache_ && buf.size() == kPageSize) cache_->Put(n, buf);
  return Error();
}

Error File::readPageRaw(uint32_t n, MutableByteView buf) {
  auto off = PageOffset(n);
  if (!off.ok()) return off.error();
  return os_->ReadAt(*off, buf);
}

Error File::writePageDisk(uint32_t n, ByteView buf) {
  auto off = PageOffset(n);
  if (!off.ok()) return off.error();
  if (beforeWrite_) beforeWrite_(n);
  PageBytes stamped;
  if (stamp_.load(std::memory_order_relaxed) && buf.size() == kPageSize) {
    // The caller's image stays as it was; the file gets a stamped copy.
    stamped = CopyToPageBytes(buf, kPageSize);
    StampPageChecksum(n, stamped);
    buf = stamped;
  }
  Error err = os_->WriteAt(*off, buf);
  if (cache_) {
    // After a failed write the file may hold the old image, the new one or
    // a mix: the next read must ask the file.
    if (err.ok()) {
      cache_->Put(n, buf);
    } else {
      cache_->Drop(n);
    }
  }
  return err;
}

Error File::WritePageUncached(uint32_t n, MutableByteView buf) {
  auto off = PageOffset(n);
  if (!off.ok()) return off.error();
  if (beforeWrite_) beforeWrite_(n);
  if (stamp_.load(std::memory_order_relaxed) && buf.size() == kPageSize) {
    StampPageChecksum(n, buf);
  }
  if (cache_) cache_->Drop(n);
  return os_->WriteAt(*off, buf);
}

Error File::WriteLogPage(uint32_t n, ByteView buf) {
  auto off = PageOffset(n);
  if (!off.ok()) return off.error();
  if (beforeWrite_) beforeWrite_(n);
  if (cache_) cache_->Drop(n);
  return os_->WriteAt(*off, buf);
}

void File::AdoptCleanImages(std::vector<DirtyPage>& pages) {
  if (!cache_) return;
  for (DirtyPage& p : pages) cache_->Adopt(p.PageID, std::move(p.Data));
}

Error File::ReadPage(uint32_t n, MutableByteView buf) {
  if (n == 0) return PageOffset(0).error();
  return bp_ ? bp_->ReadPage(n, buf) : readPageDisk(n, buf);
}

Error File::ViewPage(uint32_t n, FunctionRef<void(ByteView)> visit) {
  if (n == 0) return PageOffset(0).error();
  if (bp_ && bp_->ViewCached(n, visit)) return Error();
  if (cache_ && cache_->View(n, visit)) return Error();
  Bytes image = NewPageBuffer();
  if (Error err = readPageDisk(n, image); !err.ok()) return err;
  visit(image);
  return Error();
}

Error File::ModifyPage(uint32_t n, FunctionRef<bool(MutableByteView)> change) {
  if (n == 0) return PageOffset(0).error();
  pageWrites_.fetch_add(1, std::memory_order_relaxed);
  if (bp_) return bp_->ModifyPage(n, change);
  Bytes image = NewPageBuffer();
  if (Error err = readPageDisk(n, image); !err.ok()) return err;
  return change(image) ? writePageDisk(n, image) : Error();
}

Error File::WritePage(uint32_t n, ByteView buf) {
  if (n == 0) return PageOffset(0).error();
  pageWrites_.fetch_add(1, std::memory_order_relaxed);
  return bp_ ? bp_->WritePage(n, buf) : writePageDisk(n, buf);
}

Error File::WriteHeader(const HeaderPage& h) {
  Error err = os_->WriteAt(0, marshalHeaderRecord(h));
  noteHeaderWrite(err, h.FirstWALPage != 0);
  if (err.ok() && h.FirstWALPage == 0) {
    committed_ = h;
    logHeader_.reset();
  }
  return err;
}

Error File::WriteHeaderImage(ByteView image) {
  Error err = os_->WriteAt(0, image.first(std::min<size_t>(image.size(), PageSize4K)));
  // Bytes of unknown meaning: taken as naming a log, so nothing counts on
  // them dropping one.
  noteHeaderWrite(err, true);
  return err;
}

Result<Bytes> File::ReadHeaderRecord() {
  Bytes record(PageSize4K, 0);
  if (Error err = os_->ReadAt(0, record); !err.ok()) return err;
  return record;
}

Result<HeaderPage> File::ReadHeader(Error* damage) {
  Result<Bytes> record = ReadHeaderRecord();
  if (!record.ok()) return record.error();
  if (Error err = VerifyHeaderChecksum(*record); !err.ok()) {
    if (damage == nullptr) return inFile(std::move(err));
    *damage = inFile(std::move(err));
  }
  HeaderPage h = unmarshalHeader(*record);
  if (h.FirstWALPage == 0) committed_ = h;
  return h;
}

void File::noteHeaderWrite(const Error& err, bool namesLog) {
  // A failed write may have changed none, part or all of the header.
  headerState_ = err.ok() ? HeaderState::kWritten : HeaderState::kLost;
  headerNamesLog_ = namesLog;
}

Error File::sync() {
  Error err = os_->Sync();
  // A header already durable stays so: a failed flush drops only what was
  // written since the last flush that worked.
  if (headerState_ == HeaderState::kWritten) {
    headerState_ = err.ok() ? HeaderState::kDurable : HeaderState::kLost;
  }
  return err;
}

Error File::SyncHeader(const HeaderPage& h) {
  Error first;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Error err;
    if (headerState_ == HeaderState::kLost || headerNamesLog_) err = WriteHeader(h);
    if (err.ok()) err = sync();
    if (err.ok()) return Error();
    if (first.ok()) first = err;
  }
  return first;
}

Error File::Truncate(uint64_t size) {
  Error err = os_->Truncate(size);
  // Whatever the outcome, pages past the cut must be read from the file.
  if (cache_) cache_->Clear();
  if (err.ok()) {
    lastLog_.reset();
    logEnd_ = 0;
  }
  return err;
}

Error File::Close() {
  if (closed_) return Error();
  closed_ = true;
  return os_->Close();
}

}  // namespace harbor::core
