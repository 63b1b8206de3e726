#include "core/pool/page_cache.h"

#include <algorithm>

#include "core/page/page.h"

namespace harbor::core {

PageCache::PageCache(int64_t capacityPages) : capacity_(std::max<int64_t>(0, capacityPages)) {
  index_.reserve(static_cast<size_t>(std::min<int64_t>(capacity_, 1 << 16)));
}

bool PageCache::Read(uint32_t page, MutableByteView out) {
  std::lock_guard lock(mu_);
  auto it = index_.find(page);
  if (it == index_.end()) return false;
  lru_.splice(lru_.begin(), lru_, it->second);
  const PageBytes& data = it->second->data;
  std::copy_n(data.begin(), std::min(out.size(), data.size()), out.begin());
  return true;
}

bool PageCache::View(uint32_t page, FunctionRef<void(ByteView)> visit) {
  std::lock_guard lock(mu_);
  auto it = index_.find(page);
  if (it == index_.end()) return false;
  lru_.splice(lru_.begin(), lru_, it->second);
  visit(it->second->data);
  return true;
}

PageBytes& PageCache::slotFor(uint32_t page) {
  auto it = index_.find(page);
  if (it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->data;
  }
  if (static_cast<int64_t>(index_.size()) < capacity_) {
    lru_.emplace_front();
  } else {
    // Full: the least recently used entry, buffer and all, becomes this
    // page's, so a warm cache allocates nothing.
    index_.erase(lru_.back().page);
    lru_.splice(lru_.begin(), lru_, std::prev(lru_.end()));
  }
  lru_.front().page = page;
  index_.emplace(page, lru_.begin());
  return lru_.front().data;
}

void PageCache::Put(uint32_t page, ByteView image) {
  if (image.size() != kPageSize) {
    Drop(page);
    return;
  }
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  PageBytes& data = slotFor(page);
  data.resize(kPageSize);  // a new entry's buffer; a reused one has the size
  std::copy(image.begin(), image.end(), data.begin());
}

void PageCache::Adopt(uint32_t page, PageBytes image) {
  if (image.size() != kPageSize) {
    Drop(page);
    return;
  }
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  // The buffer given up is freed when `image` goes out of scope, after the
  // lock is released.
  slotFor(page).swap(image);
}

void PageCache::Drop(uint32_t page) {
  std::lock_guard lock(mu_);
  auto it = index_.find(page);
  if (it == index_.end()) return;
  lru_.erase(it->second);
  index_.erase(it);
}

void PageCache::Clear() {
  std::lock_guard lock(mu_);
  index_.clear();
  lru_.clear();
}

int64_t PageCache::Size() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(index_.size());
}

}  // namespace harbor::core
