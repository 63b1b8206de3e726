// An in-memory page store behind a HandleDb, for tests of tables and indexes
// that need pages but not a file. Pages can be made unreadable to show how a
// routine behaves when a read fails.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "core/page/page.h"
#include "core/util/errors.h"

namespace harbor::core::testing {

class MemPages {
 public:
  MemPages() = default;
  MemPages(const MemPages&) = delete;
  MemPages& operator=(const MemPages&) = delete;

  // Callbacks bound to this store; the store must outlive them.
  HandleDb Handle() {
    HandleDb h;
    h.NewPage = [this] {
      if (!free_.empty()) {
        uint32_t p = free_.back();
        free_.pop_back();
        return p;
      }
      return next_++;
    };
    h.FreePage = [this](uint32_t p) {
      freed_.push_back(p);
      free_.push_back(p);
    };
    h.SavePage = [this](uint32_t p, ByteView b) {
      ++saves_;
      pages_[p].assign(b.begin(), b.end());
      return Error();
    };
    h.ReadPage = [this](uint32_t p, MutableByteView b) {
      ++reads_;
      if (unreadable_.count(p) != 0) return IOError("injected read failure");
      auto it = pages_.find(p);
      if (it == pages_.end()) return Error(ErrorCode::kEndOfFile, "page never written");
      std::copy_n(it->second.begin(), std::min(b.size(), it->second.size()), b.begin());
      return Error();
    };
    return h;
  }

  // Raw access for fixtures and byte-level checks.
  Bytes& Page(uint32_t p) {
    auto& b = pages_[p];
    if (b.empty()) b.assign(kPageSize, 0);
    return b;
  }
  bool Has(uint32_t p) const { return pages_.count(p) != 0; }
  void MakeUnreadable(uint32_t p) { unreadable_.insert(p); }
  void MakeReadable(uint32_t p) { unreadable_.erase(p); }

  uint32_t next_page() const { return next_; }
  const std::vector<uint32_t>& freed() const { return freed_; }
  // Pages given back and not handed out again.
  size_t FreeCount() const { return free_.size(); }
  int saves() const { return saves_; }
  int reads() const { return reads_; }

 private:
  std::map<uint32_t, Bytes> pages_;
  std::set<uint32_t> unreadable_;
  std::vector<uint32_t> free_;
  std::vector<uint32_t> freed_;
  uint32_t next_ = 2;
  int saves_ = 0;
  int reads_ = 0;
};

}  // namespace harbor::core::testing
