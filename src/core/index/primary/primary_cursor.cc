#include "core/index/primary/primary_cursor.h"

#include <string>

#include "core/index/datapage/data_page.h"
#include "core/util/errors.h"

namespace harbor::core {

void PrimaryCursor::seek(uint64_t key) {
  next_ = std::max(key, first_);
  done_ = false;
  dropCache();
}

void PrimaryCursor::dropCache() {
  cached_ = false;
  leaf_.reset();
  leaves_.clear();
  pagePID_ = 0;
  rows_.clear();
}

Error PrimaryCursor::descend(const HandleDb& handle, uint32_t root) {
  const Bytes key = EncodeBE64(next_);
  Result<btNode> leaf = btFindLeaf(handle, root, key);
  if (!leaf.ok()) {
    leaf_.reset();
    return leaf.error();
  }
  leaf_ = std::move(leaf).value();
  pos_ = btLeafPos(*leaf_, key);
  leaves_.insert(leaf_->pageID());
  return Error();
}

Result<std::optional<Bytes>> PrimaryCursor::rowOf(const HandleDb& handle, uint32_t pid,
                                                  uint64_t id) {
  if (pid != pagePID_) {
    pagePID_ = 0;
    rows_.clear();
    page_.resize(kPageSize);
    if (Error err = handle.ReadPage(pid, page_); !err.ok()) return err;
    if (page_[hdr::kType] != DataIndex || LoadLE32(page_, hdr::kPageID) != pid) {
      return CorruptError("primary tree entry for row " + std::to_string(id) + " names page " +
                          std::to_string(pid) + ", which is not a data page");
    }
    for (const DataSlot& s : DataSlots(page_)) {
      if (!s.deleted && s.rowLen >= 8) {
        rows_.push_back({LoadBE64(page_, s.rowStart), s.rowStart, s.rowLen});
      }
    }
    pagePID_ = pid;
    hint_ = 0;
  }
  // Rows mostly lie in key order on their page: look from the previous hit on.
  for (size_t n = 0; n < rows_.size(); ++n) {
    const size_t i = (hint_ + n) % rows_.size();
    if (rows_[i].id != id) continue;
    hint_ = i + 1;
    const auto begin = page_.begin() + rows_[i].start;
    return std::optional<Bytes>(Bytes(begin, begin + rows_[i].len));
  }
  return std::optional<Bytes>();
}

Result<std::optional<Bytes>> PrimaryCursor::next(const HandleDb& handle, uint32_t root,
                                                 uint64_t pageWrites) {
  if (done_ || next_ > last_) return std::optional<Bytes>();
  if (root == 0) return std::optional<Bytes>();
  if (!cached_ || pageWrites != pageWrites_ || root != root_) {
    dropCache();
    if (Error err = descend(handle, root); !err.ok()) return err;
    cached_ = true;
    pageWrites_ = pageWrites;
    root_ = root;
  }
  for (;;) {
    while (pos_ >= leaf_->count()) {
      const uint32_t nextLeaf = leaf_->nextPage();
      if (nextLeaf == 0) return std::optional<Bytes>();
      if (!leaves_.insert(nextLeaf).second) {
        const uint32_t from = leaf_->pageID();
        dropCache();
        return CorruptPage(from,
                           "primary leaf chain comes back to page " + std::to_string(nextLeaf));
      }
      Result<btNode> leaf = btLoad(handle, nextLeaf);
      if (leaf.ok() && !leaf->isLeaf()) {
        leaf = btBadNode(nextLeaf, "leaf chain names an internal node");
      }
      if (!leaf.ok()) {
        dropCache();
        return leaf.error();
      }
      leaf_ = std::move(leaf).value();
      pos_ = 0;
    }
    const uint32_t at = pos_++;
    const uint64_t key = LoadBE64(leaf_->key(at), 0);
    if (key < next_) continue;  // out of order: only a damaged leaf has these
    if (key > last_) {
      done_ = true;
      return std::optional<Bytes>();
    }
    Result<std::optional<Bytes>> row = rowOf(handle, leaf_->pid(at), key);
    if (!row.ok()) {
      dropCache();
      return row.error();
    }
    if (!*row) continue;  // the entry of a deleted row
    if (key == UINT64_MAX) {
      done_ = true;
    } else {
      next_ = key + 1;
    }
    return row;
  }
}

}  // namespace harbor::core
