// Buffers for whole page images. The pool, the clean-page cache, a commit's
// pages and a transaction's saved images hold them by the thousand. Taken
// one by one from the general heap, each new 16 KiB buffer costs four page
// faults the first time it is touched, and on a virtual machine a fault is
// dear: a bulk load spent a tenth of its time there. They come instead from
// 2 MiB regions that the kernel may back with one huge page each (asked for,
// not required), and a freed buffer goes back to its region for the next
// one. A region that empties is given back to the system, unless it is the
// only spare one, so memory follows use.
//
// Only allocations of exactly kPageBufferBytes come from the regions; any
// other size, and any request the regions cannot serve, goes to the general
// heap. Builds with the address sanitizer use the general heap for all of
// them, so that it still sees a read or write past a buffer's end.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace harbor::core {

inline constexpr size_t kPageBufferBytes = 16384;  // kPageSize

// A buffer of kPageBufferBytes from the regions, or null when none can be had.
void* TakePageBuffer();
// Gives back a buffer TakePageBuffer handed out; false (and nothing done)
// for any other pointer.
bool GivePageBuffer(void* p);
// Regions held from the system right now, for tests.
size_t PageBufferRegions();

template <typename T>
struct PageBufferAllocator {
  using value_type = T;
  PageBufferAllocator() = default;
  template <typename U>
  PageBufferAllocator(const PageBufferAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n * sizeof(T) == kPageBufferBytes) {
      if (void* p = TakePageBuffer()) return static_cast<T*>(p);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) == kPageBufferBytes && GivePageBuffer(p)) return;
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const PageBufferAllocator<U>&) const noexcept {
    return true;
  }
};

// A page image held in a page buffer (when it is a whole page).
using PageBytes = std::vector<uint8_t, PageBufferAllocator<uint8_t>>;

// A PageBytes holding a copy of `bytes`, zero-padded up to `size` bytes.
// The vector's own range copy moves byte by byte when the allocator is not
// the standard one; this is one memset and one memcpy.
inline PageBytes CopyToPageBytes(std::span<const uint8_t> bytes, size_t size = 0) {
  PageBytes out(std::max(size, bytes.size()));
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace harbor::core
