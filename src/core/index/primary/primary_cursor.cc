/*
 * Reads a range of rows from the primary tree one at a time, in either direction. Each call to
 * next walks the entries of the cached leaf, crosses to the neighbouring leaf when that one runs
 * out, and looks up each entry's row in the cached data page. Only next_ and done_ carry the scan
 * across a write: leaf, position and rows are rebuilt from next_ by a fresh descent, so next_
 * moves just when a row is returned or seek is called.
 */
#include "core/index/primary/primary_cursor.h"

#include <string>

#include "core/index/datapage/data_page.h"
#include "core/util/errors.h"

namespace harbor::core {

// Clamps only on the side the scan starts from: over 10 to 20 forwards, seek(5) resumes at 10,
// while seek(25) is kept and makes next report the end at once.
void PrimaryCursor::seek(uint64_t key) {
  next_ = reverse_ ? std::min(key, last_) : std::max(key, first_);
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
  Result<btNode> leaf = reverse_ ? btLoad(handle, root) : btFindLeaf(handle, root, key);
  if (reverse_ && leaf.ok()) {
    const auto load = [&](uint32_t pid) { return btLoad(handle, pid); };
    leaf = back_.descend(load, std::move(leaf).value(), key, btCmp);
  }
  if (!leaf.ok()) {
    leaf_.reset();
    return leaf.error();
  }
  leaf_ = std::move(leaf).value();
  pos_ = btLeafPos(*leaf_, key);
  if (reverse_) {
    // One past the last entry not above the key.
    while (pos_ < leaf_->count() && btCmp(leaf_->key(pos_), key) == 0) ++pos_;
  }
  // The starting leaf counts as walked, so a chain leading back to it is caught as well.
  leaves_.insert(leaf_->pageID());
  return Error();
}

Result<bool> PrimaryCursor::stepLeaf(const HandleDb& handle) {
  if (reverse_) {
    Result<std::optional<btNode>> prev =
        back_.prev([&](uint32_t pid) { return btLoad(handle, pid); });
    if (!prev.ok()) return prev.error();
    if (!*prev) return false;
    leaf_ = std::move(**prev);
    pos_ = leaf_->count();
    return true;
  }
  const uint32_t nextLeaf = leaf_->nextPage();
  if (nextLeaf == 0) return false;
  if (!leaves_.insert(nextLeaf).second) {
    return CorruptPage(leaf_->pageID(),
                       "primary leaf chain comes back to page " + std::to_string(nextLeaf));
  }
  Result<btNode> leaf = btLoad(handle, nextLeaf);
  if (leaf.ok() && !leaf->isLeaf()) {
    leaf = btBadNode(nextLeaf, "leaf chain names an internal node");
  }
  if (!leaf.ok()) return leaf.error();
  leaf_ = std::move(leaf).value();
  pos_ = 0;
  return true;
}

Result<std::optional<Bytes>> PrimaryCursor::rowOf(const HandleDb& handle, uint32_t pid,
                                                  uint64_t id) {
  if (pid != pagePID_) {
    // Cleared before the read, so a page that fails to load or is refused cannot pass for cached
    // on the next call.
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
    hint_ = reverse_ && !rows_.empty() ? rows_.size() - 1 : 0;
  }
  // Rows mostly lie in key order on their page: look from the previous hit
  // on, in the scan's direction.
  const size_t count = rows_.size();
  for (size_t n = 0; n < count; ++n) {
    // With 4 rows and a hint of 2, this tries rows 2, 3, 0, 1 forwards and 2, 1, 0, 3 reversed;
    // adding count keeps the unsigned subtraction from wrapping. A forward hint equal to count
    // comes round to 0.
    const size_t i = reverse_ ? (hint_ + count - n) % count : (hint_ + n) % count;
    if (rows_[i].id != id) continue;
    hint_ = reverse_ ? (i + count - 1) % count : i + 1;
    const auto begin = page_.begin() + rows_[i].start;
    return std::optional<Bytes>(Bytes(begin, begin + rows_[i].len));
  }
  return std::optional<Bytes>();
}

Result<std::optional<Bytes>> PrimaryCursor::next(const HandleDb& handle, uint32_t root,
                                                 uint64_t pageWrites) {
  if (done_ || (reverse_ ? next_ < first_ : next_ > last_)) return std::optional<Bytes>();
  if (root == 0) return std::optional<Bytes>();
  if (!cached_ || pageWrites != pageWrites_ || root != root_) {
    dropCache();
    if (Error err = descend(handle, root); !err.ok()) return err;
    cached_ = true;
    pageWrites_ = pageWrites;
    root_ = root;
  }
  for (;;) {
    // A loop, since the leaf stepped to may have no entries either.
    while (reverse_ ? pos_ == 0 : pos_ >= leaf_->count()) {
      Result<bool> stepped = stepLeaf(handle);
      if (!stepped.ok()) {
        dropCache();
        return stepped.error();
      }
      // done_ stays false at the end of the tree, so after a later write the scan descends again
      // and can find rows added beyond it.
      if (!*stepped) return std::optional<Bytes>();
    }
    const uint32_t at = reverse_ ? --pos_ : pos_++;
    const uint64_t key = LoadBE64(leaf_->key(at), 0);
    // Keys on the wrong side of the position: only a damaged leaf has these.
    if (reverse_ ? key > next_ : key < next_) continue;
    if (reverse_ ? key < first_ : key > last_) {
      done_ = true;
      return std::optional<Bytes>();
    }
    Result<std::optional<Bytes>> row = rowOf(handle, leaf_->pid(at), key);
    if (!row.ok()) {
      dropCache();
      return row.error();
    }
    if (!*row) continue;  // the entry of a deleted row
    // Stepping past the extreme key would wrap, UINT64_MAX + 1 to 0, and start the range over, so
    // done_ ends the scan instead.
    if (key == (reverse_ ? 0 : UINT64_MAX)) {
      done_ = true;
    } else {
      next_ = reverse_ ? key - 1 : key + 1;
    }
    return row;
  }
}

}  // namespace harbor::core
