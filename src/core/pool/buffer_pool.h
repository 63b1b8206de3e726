// The buffer pool: every page the engine writes lands here as a dirty copy,
// and a commit takes all dirty pages out at once (CollectDirty) to send them
// through the log. Reads are served from the pool when it holds the page and
// from the file otherwise; the pool never caches a page it only read.
//
// The pool owns every buffer it holds: it copies the caller's bytes on each
// write and copies out on each read hit, so no buffer is shared with a caller.
//
// Thread safety: every operation may be called from any thread. One mutex
// guards the map, the counters, the flags and the signals. No callback runs
// while that mutex is held, so callbacks may call back into the pool (the
// threshold callback typically commits, which collects).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/pool/one_shot_signal.h"
#include "core/pool/page_buffers.h"
#include "core/util/bytes.h"
#include "core/util/function_ref.h"
#include "harbor/error.h"

namespace harbor::core {

// One page taken out of the pool by CollectDirty. The caller owns Data.
struct DirtyPage {
  uint32_t PageID = 0;
  PageBytes Data;
  int64_t PageLen = 0;  // length of the buffer whose write created the entry
};

using DiskRead = std::function<Error(uint32_t, MutableByteView)>;
using DiskWrite = std::function<Error(uint32_t, ByteView)>;

class BufferPool {
 public:
  // An empty pool whose map is sized for `capacity` entries. A capacity of 0
  // or less means writers never wait for room.
  BufferPool(int64_t capacity, DiskRead diskRead, DiskWrite diskWrite);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // `onThreshold` runs on the writing thread after a write that leaves
  // `threshold` or more dirty entries, or that many entries in all. A
  // threshold of 0 or less, or an empty callback, turns it off.
  void SetDirtyThreshold(int64_t threshold, std::function<void()> onThreshold);

  // `onPageWrite` runs at the start of every WritePage, before the new bytes
  // are stored, so it can still read the page's previous image. An error
  // from it refuses the write: nothing is stored and WritePage returns it.
  void SetOnPageWriteCallback(std::function<Error(uint32_t)> onPageWrite);

  // Stores a dirty copy of `data` for `page`. Waits while a collection holds
  // the write lock and while the pool is full. Fails only when the page-write
  // callback refuses the write.
  Error WritePage(uint32_t page, ByteView data);

  // Copies the cached page into `out` (at most out.size() bytes), or reads it
  // from the file when the pool does not hold it.
  Error ReadPage(uint32_t page, MutableByteView out);

  // Hands the pool's entry of `page` to `visit` without copying it, under the
  // pool's mutex (the visitor must not call back into the pool); false when
  // the pool does not hold the page.
  bool ViewCached(uint32_t page, FunctionRef<void(ByteView)> visit);

  // WritePage without the copies: `change` edits the page's image where it
  // lies, under the pool's mutex (it must not call back into the pool), and
  // returns whether it changed anything. A page the pool does not hold is
  // read from the file first. Waits and runs onPageWrite as WritePage does;
  // only a change makes the entry dirty (a page only read is not kept).
  Error ModifyPage(uint32_t page, FunctionRef<bool(MutableByteView)> change);

  // Takes every dirty page out and leaves the pool empty (clean entries are
  // dropped too). Releases writers waiting for room. The order of the list is
  // not defined.
  std::vector<DirtyPage> CollectDirty();

  // CollectDirty, then writes each page straight to the file; write errors
  // are ignored. No log is involved.
  void Flush();
  void Close();

  // Caches a clean copy of `data`, replacing any entry of `page`. Does not
  // wait for the write lock or for room, does not run onPageWrite, and leaves
  // the dirty count as it is.
  void UpdatePage(uint32_t page, ByteView data);

  // Marks every cached entry clean (the bytes stay) and zeroes the dirty
  // count.
  void ClearAll();

  // Reinserts pages taken by a collection whose commit failed, as dirty
  // entries that count in the dirty count, so reads see them and the next
  // collection retries them. A page written again since the collection keeps
  // that newer dirty entry. Does not wait, does not run any callback.
  void PutBackDirty(std::vector<DirtyPage> pages);

  // Takes out up to `count` dirty pages for which `eligible` holds, the least
  // recently used first (a write, a modification or a read of an entry uses
  // it), so the pages a workload keeps coming back to stay. They leave the
  // pool and the dirty count; the caller writes them somewhere and owns the
  // images. `eligible` runs under the pool's mutex and must not call back.
  std::vector<DirtyPage> TakeColdDirty(size_t count, FunctionRef<bool(uint32_t)> eligible);
  // How many dirty pages `eligible` holds for (same rules as above).
  int64_t CountDirty(FunctionRef<bool(uint32_t)> eligible) const;

  // Replaces a clean entry of `page` with a copy of `image`, for a page just
  // written straight to the file. Never adds an entry, and never replaces a
  // dirty one: that holds a change the file has not seen yet.
  void RefreshIfCached(uint32_t page, ByteView image);

  // When disabled, writers are never held for room (the pool may grow past
  // its capacity) and writers already waiting are released. Enabled by
  // default.
  void SetCapacityWait(bool enabled);

  // Raise and release the write lock that keeps writers out during a
  // collection. Not re-entrant: a second LockWrites before UnlockWrites is
  // the same lock, and the first UnlockWrites releases it.
  void LockWrites();
  void UnlockWrites();

  // Number of dirty entries created since the last collection or ClearAll.
  int64_t DirtyCount() const;
  // Number of cached entries, clean and dirty.
  int64_t Size() const;

 private:
  struct pageEntry {
    PageBytes data;
    bool dirty = false;
    int64_t pageLen = 0;
    uint64_t lastUse = 0;  // tick_ at the entry's last use
  };
  using PageWriteFn = std::function<Error(uint32_t)>;
  using ThresholdFn = std::function<void()>;

  // Blocks while the write lock is raised. Called with mu_ held.
  void waitForWriteLock(std::unique_lock<std::mutex>& lock);
  bool mustWaitForRoom() const;  // mu_ held
  // What every write does first: waits out the write lock, then runs
  // onPageWrite (outside the mutex); its error refuses the write.
  Error beforeWrite(uint32_t page);
  // The threshold callback when the counts have reached it, else null.
  // mu_ held.
  std::shared_ptr<const ThresholdFn> thresholdDue() const;

  std::unordered_map<uint32_t, pageEntry> pages_;
  mutable std::mutex mu_;
  const int64_t capacity_;
  int64_t dirtyThreshold_ = 0;
  // The callbacks are held through shared pointers so a writer can take a
  // reference under the mutex and call it after releasing the mutex, even if
  // another thread replaces the callback in between.
  std::shared_ptr<const ThresholdFn> onThreshold_;
  std::shared_ptr<const PageWriteFn> onPageWrite_;
  int64_t dirtyCount_ = 0;
  uint64_t tick_ = 0;  // counts uses of entries, for TakeColdDirty
  const DiskRead diskRead_;
  const DiskWrite diskWrite_;
  bool writeLocked_ = false;
  OneShotSignal writeSignal_;  // fired when the write lock is released
  bool capacityWaitEnabled_ = true;
  OneShotSignal capacitySignal_;  // fired by each collection
};

}  // namespace harbor::core
