#include "core/pool/buffer_pool.h"

#include <algorithm>
#include <utility>

#include "core/page/page.h"
#include "core/util/errors.h"

namespace harbor::core {

BufferPool::BufferPool(int64_t capacity, DiskRead diskRead, DiskWrite diskWrite)
    : capacity_(capacity), diskRead_(std::move(diskRead)), diskWrite_(std::move(diskWrite)) {
  if (capacity_ > 0) pages_.reserve(static_cast<size_t>(capacity_));
}

void BufferPool::SetDirtyThreshold(int64_t threshold, std::function<void()> onThreshold) {
  auto fn = onThreshold ? std::make_shared<const ThresholdFn>(std::move(onThreshold)) : nullptr;
  std::lock_guard lock(mu_);
  dirtyThreshold_ = threshold;
  onThreshold_ = std::move(fn);
}

void BufferPool::SetOnPageWriteCallback(std::function<Error(uint32_t)> onPageWrite) {
  auto fn = onPageWrite ? std::make_shared<const PageWriteFn>(std::move(onPageWrite)) : nullptr;
  std::lock_guard lock(mu_);
  onPageWrite_ = std::move(fn);
}

void BufferPool::waitForWriteLock(std::unique_lock<std::mutex>& lock) {
  // Re-test after each wake-up: a collection that starts again before this
  // writer runs must keep it out as well.
  while (writeLocked_) writeSignal_.Wait(lock);
}

bool BufferPool::mustWaitForRoom() const {
  // All entries count, so even a rewrite of a cached page waits when the
  // pool is full.
  return capacityWaitEnabled_ && capacity_ > 0 && static_cast<int64_t>(pages_.size()) >= capacity_;
}

Error BufferPool::beforeWrite(uint32_t page) {
  std::shared_ptr<const PageWriteFn> onPageWrite;
  {
    std::unique_lock lock(mu_);
    waitForWriteLock(lock);
    onPageWrite = onPageWrite_;
  }
  // Before the new bytes are stored: an open transaction reads the page's
  // previous image from here, and refuses a write whose previous image it
  // could not keep.
  return onPageWrite ? (*onPageWrite)(page) : Error();
}

std::shared_ptr<const BufferPool::ThresholdFn> BufferPool::thresholdDue() const {
  if (dirtyThreshold_ > 0 && onThreshold_ &&
      (dirtyCount_ >= dirtyThreshold_ || static_cast<int64_t>(pages_.size()) >= dirtyThreshold_)) {
    return onThreshold_;
  }
  return nullptr;
}

Error BufferPool::WritePage(uint32_t page, ByteView data) {
  if (Error err = beforeWrite(page); !err.ok()) return err;

  std::shared_ptr<const ThresholdFn> onThreshold;
  {
    // The copy is made before the mutex is taken; the buffer it swaps out of
    // the entry is freed after the mutex is released (reverse declaration
    // order).
    PageBytes copy = CopyToPageBytes(data);
    std::unique_lock lock(mu_);
    while (mustWaitForRoom()) capacitySignal_.Wait(lock);

    auto [it, inserted] = pages_.try_emplace(page);
    pageEntry& entry = it->second;
    entry.data.swap(copy);
    if (inserted || !entry.dirty) {
      // A new entry, or a clean one turning dirty: counted anew. A rewrite of
      // a dirty entry keeps its pageLen and does not count again.
      entry.dirty = true;
      entry.pageLen = static_cast<int64_t>(data.size());
      ++dirtyCount_;
    }
    entry.lastUse = ++tick_;
    onThreshold = thresholdDue();
  }
  // Typically a commit, which collects from this pool: never under the mutex.
  if (onThreshold) (*onThreshold)();
  return Error();
}

bool BufferPool::ViewCached(uint32_t page, FunctionRef<void(ByteView)> visit) {
  std::lock_guard lock(mu_);
  auto it = pages_.find(page);
  if (it == pages_.end()) return false;
  it->second.lastUse = ++tick_;
  visit(it->second.data);
  return true;
}

Error BufferPool::ModifyPage(uint32_t page, FunctionRef<bool(MutableByteView)> change) {
  if (Error err = beforeWrite(page); !err.ok()) return err;

  PageBytes fresh;  // the file's image, for a page the pool does not hold
  std::shared_ptr<const ThresholdFn> onThreshold;
  for (;;) {
    std::unique_lock lock(mu_);
    while (mustWaitForRoom()) capacitySignal_.Wait(lock);
    auto it = pages_.find(page);
    const bool inserted = it == pages_.end();
    if (inserted && fresh.empty()) {
      // Read outside the mutex, as ReadPage does, then look again.
      lock.unlock();
      if (!diskRead_) return IOError("buffer pool has no disk reader");
      fresh = PageBytes(kPageSize);
      if (Error err = diskRead_(page, fresh); !err.ok()) return err;
      continue;
    }
    if (inserted) {
      it = pages_.try_emplace(page, pageEntry{std::move(fresh), false, kPageSize}).first;
    }
    pageEntry& entry = it->second;
    entry.lastUse = ++tick_;
    if (!change(entry.data)) {
      if (inserted) pages_.erase(it);  // only read for this call: not kept
      return Error();
    }
    if (!entry.dirty) {
      entry.dirty = true;
      entry.pageLen = static_cast<int64_t>(entry.data.size());
      ++dirtyCount_;
    }
    onThreshold = thresholdDue();
    break;
  }
  if (onThreshold) (*onThreshold)();
  return Error();
}

Error BufferPool::ReadPage(uint32_t page, MutableByteView out) {
  {
    std::lock_guard lock(mu_);
    auto it = pages_.find(page);
    if (it != pages_.end()) {
      it->second.lastUse = ++tick_;
      const PageBytes& data = it->second.data;
      std::copy_n(data.begin(), std::min(out.size(), data.size()), out.begin());
      return Error();
    }
  }
  if (!diskRead_) return IOError("buffer pool has no disk reader");
  return diskRead_(page, out);
}

std::vector<DirtyPage> BufferPool::CollectDirty() {
  LockWrites();
  // Released on every way out, an allocation failure included.
  struct Unlocker {
    BufferPool* pool;
    ~Unlocker() { pool->UnlockWrites(); }
  } unlocker{this};

  std::vector<DirtyPage> out;
  std::lock_guard lock(mu_);
  out.reserve(static_cast<size_t>(std::min<int64_t>(dirtyCount_, pages_.size())));
  for (auto& [id, entry] : pages_) {
    // The entry is dropped right after, so its bytes move to the caller
    // instead of being copied.
    if (entry.dirty) out.push_back(DirtyPage{id, std::move(entry.data), entry.pageLen});
  }
  pages_.clear();  // keeps the buckets reserved for the capacity
  dirtyCount_ = 0;
  capacitySignal_.Fire();
  return out;
}

void BufferPool::Flush() {
  std::vector<DirtyPage> pages = CollectDirty();
  if (!diskWrite_) return;
  for (const DirtyPage& p : pages) {
    (void)diskWrite_(p.PageID, p.Data);  // errors are ignored by design
  }
}

void BufferPool::Close() { Flush(); }

void BufferPool::UpdatePage(uint32_t page, ByteView data) {
  PageBytes copy = CopyToPageBytes(data);
  std::lock_guard lock(mu_);
  pageEntry& entry = pages_[page];
  entry.data.swap(copy);
  entry.dirty = false;
  entry.pageLen = static_cast<int64_t>(data.size());
}

void BufferPool::ClearAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, entry] : pages_) entry.dirty = false;
  dirtyCount_ = 0;
}

void BufferPool::PutBackDirty(std::vector<DirtyPage> pages) {
  std::lock_guard lock(mu_);
  for (DirtyPage& p : pages) {
    auto [it, inserted] = pages_.try_emplace(p.PageID);
    pageEntry& entry = it->second;
    if (!inserted && entry.dirty) continue;  // written after the collection: newer
    entry.data = std::move(p.Data);
    entry.dirty = true;
    entry.pageLen = p.PageLen;
    ++dirtyCount_;
  }
}

std::vector<DirtyPage> BufferPool::TakeColdDirty(size_t count,
                                                 FunctionRef<bool(uint32_t)> eligible) {
  std::vector<DirtyPage> out;
  if (count == 0) return out;
  std::lock_guard lock(mu_);
  std::vector<std::pair<uint64_t, uint32_t>> candidates;  // last use, page
  candidates.reserve(static_cast<size_t>(dirtyCount_));
  for (const auto& [id, entry] : pages_) {
    if (entry.dirty && eligible(id)) candidates.emplace_back(entry.lastUse, id);
  }
  if (candidates.size() > count) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(count),
                     candidates.end());
    candidates.resize(count);
  }
  out.reserve(candidates.size());
  for (const auto& [use, id] : candidates) {
    auto it = pages_.find(id);
    out.push_back(DirtyPage{id, std::move(it->second.data), it->second.pageLen});
    pages_.erase(it);
    --dirtyCount_;
  }
  return out;
}

int64_t BufferPool::CountDirty(FunctionRef<bool(uint32_t)> eligible) const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& [id, entry] : pages_) n += entry.dirty && eligible(id) ? 1 : 0;
  return n;
}

void BufferPool::RefreshIfCached(uint32_t page, ByteView image) {
  std::lock_guard lock(mu_);
  auto it = pages_.find(page);
  if (it == pages_.end() || it->second.dirty) return;
  it->second.data = CopyToPageBytes(image);  // rare path
  it->second.pageLen = static_cast<int64_t>(image.size());
}

void BufferPool::SetCapacityWait(bool enabled) {
  std::lock_guard lock(mu_);
  capacityWaitEnabled_ = enabled;
  if (!enabled) capacitySignal_.Fire();
}

void BufferPool::LockWrites() {
  std::lock_guard lock(mu_);
  writeLocked_ = true;
}

void BufferPool::UnlockWrites() {
  std::lock_guard lock(mu_);
  writeLocked_ = false;
  writeSignal_.Fire();
}

int64_t BufferPool::DirtyCount() const {
  std::lock_guard lock(mu_);
  return dirtyCount_;
}

int64_t BufferPool::Size() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(pages_.size());
}

}  // namespace harbor::core
