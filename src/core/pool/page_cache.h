// A bounded cache of clean page images: the bytes the file holds for each
// page, as this handle last read or wrote them. It sits under the buffer
// pool, on the file's own page I/O, so a page read again costs a copy from
// memory instead of a system call.
//
// It mirrors the file and nothing else: every page write that reaches the
// file goes through it first, and a write that failed drops the page, since
// the file may then hold anything. It never holds a change the file has not
// seen, so it needs no part in commits, rollbacks or recovery.
//
// Memory: at most `capacityPages` images of kPageSize bytes; the page least
// recently used makes room. A capacity of 0 caches nothing.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "core/pool/page_buffers.h"
#include "core/util/bytes.h"
#include "core/util/function_ref.h"

namespace harbor::core {

class PageCache {
 public:
  explicit PageCache(int64_t capacityPages);
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // Copies the cached image of `page` into `out` (its first out.size()
  // bytes); false when the page is not cached.
  bool Read(uint32_t page, MutableByteView out);
  // Hands the cached image of `page` to `visit` without copying it, under
  // the cache's lock (the visitor must not call back into the cache); false
  // when the page is not cached.
  bool View(uint32_t page, FunctionRef<void(ByteView)> visit);
  // Remembers `image` as what the file holds for `page`. Only whole page
  // images are kept; a shorter one drops the page instead.
  void Put(uint32_t page, ByteView image);
  // Put without the copy: `image` becomes the cached image of `page` (a
  // commit hands over the images it has just written home).
  void Adopt(uint32_t page, PageBytes image);
  // Forgets `page`: the file's copy changed in a way not worth keeping, or
  // is unknown.
  void Drop(uint32_t page);
  // Forgets every page (the file was cut short).
  void Clear();

  int64_t capacityPages() const { return capacity_; }
  int64_t Size() const;

 private:
  struct entry {
    uint32_t page = 0;
    PageBytes data;
  };
  using List = std::list<entry>;  // most recently used first

  // The entry of `page`, made the most recent: its own, a new one with an
  // empty buffer, or the least recently used one taken over. mu_ held.
  PageBytes& slotFor(uint32_t page);

  mutable std::mutex mu_;
  const int64_t capacity_;
  List lru_;
  std::unordered_map<uint32_t, List::iterator> index_;
};

}  // namespace harbor::core
