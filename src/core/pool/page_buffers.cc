#include "core/pool/page_buffers.h"

#include <mutex>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#define HARBOR_PAGE_REGIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HARBOR_PAGE_REGIONS 0
#endif
#endif
#if !defined(HARBOR_PAGE_REGIONS)
#if defined(__linux__)
#define HARBOR_PAGE_REGIONS 1
#else
#define HARBOR_PAGE_REGIONS 0
#endif
#endif

#if HARBOR_PAGE_REGIONS
#include <sys/mman.h>
#endif

namespace harbor::core {

#if HARBOR_PAGE_REGIONS
namespace {

constexpr size_t kRegionBytes = size_t{2} << 20;
constexpr uint32_t kPerRegion = static_cast<uint32_t>(kRegionBytes / kPageBufferBytes);
constexpr size_t kUnlisted = SIZE_MAX;

struct Region {
  char* base = nullptr;
  uint32_t used = 0;        // buffers handed out
  uint32_t fresh = 0;       // buffers from base + fresh * size on were never handed out
  void* freed = nullptr;    // buffers given back, linked through their first word
  size_t slot = kUnlisted;  // index in Regions::avail_ while the region has a free buffer
};

class Regions {
 public:
  void* Take() {
    std::lock_guard lock(mu_);
    if (avail_.empty() && !grow()) return nullptr;
    Region& r = *avail_.back();
    void* p = r.freed;
    if (p != nullptr) {
      r.freed = *static_cast<void**>(p);
    } else {
      p = r.base + size_t{r.fresh++} * kPageBufferBytes;
    }
    if (r.used++ == 0) --empty_;
    if (r.freed == nullptr && r.fresh == kPerRegion) unlist(r);
    return p;
  }

  bool Give(void* p) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{kRegionBytes - 1};
    std::lock_guard lock(mu_);
    const auto it = regions_.find(base);
    if (it == regions_.end()) return false;
    Region& r = *it->second;
    *static_cast<void**>(p) = r.freed;
    r.freed = p;
    if (r.slot == kUnlisted) list(r);
    if (--r.used == 0) {
      // One empty region is kept for the next burst; a second goes back.
      if (empty_ == 0) {
        ++empty_;
      } else {
        unlist(r);
        munmap(r.base, kRegionBytes);
        regions_.erase(it);
      }
    }
    return true;
  }

  size_t Count() {
    std::lock_guard lock(mu_);
    return regions_.size();
  }

 private:
  bool grow() {
    // Twice the size, so that an aligned region lies inside; the rest goes
    // back at once.
    void* raw =
        mmap(nullptr, 2 * kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return false;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kRegionBytes - 1) & ~uintptr_t{kRegionBytes - 1};
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t tail = aligned + kRegionBytes;
    const uintptr_t end = start + 2 * kRegionBytes;
    if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
    char* base = reinterpret_cast<char*>(aligned);
#if defined(MADV_HUGEPAGE)
    (void)madvise(base, kRegionBytes, MADV_HUGEPAGE);  // a wish; the kernel may say no
#endif
    auto region = std::make_unique<Region>();
    region->base = base;
    Region& r = *region;
    regions_.emplace(aligned, std::move(region));
    ++empty_;
    list(r);
    return true;
  }

  void list(Region& r) {
    r.slot = avail_.size();
    avail_.push_back(&r);
  }
  void unlist(Region& r) {
    Region* last = avail_.back();
    avail_[r.slot] = last;
    last->slot = r.slot;
    avail_.pop_back();
    r.slot = kUnlisted;
  }

  std::mutex mu_;
  std::unordered_map<uintptr_t, std::unique_ptr<Region>> regions_;
  std::vector<Region*> avail_;  // regions with a buffer to hand out
  size_t empty_ = 0;            // regions with no buffer handed out
};

// Never destroyed: buffers may be given back by objects that outlive every
// other static.
Regions& TheRegions() {
  static Regions* regions = new Regions();
  return *regions;
}

}  // namespace

void* TakePageBuffer() { return TheRegions().Take(); }
bool GivePageBuffer(void* p) { return TheRegions().Give(p); }
size_t PageBufferRegions() { return TheRegions().Count(); }

#else

void* TakePageBuffer() { return nullptr; }
bool GivePageBuffer(void*) { return false; }
size_t PageBufferRegions() { return 0; }

#endif

}  // namespace harbor::core
