/*
 * Steps through (key, row id) entries in key order, one per call to next, between two optional
 * bounds. The ids of one key are held as a run and served from memory while the root and the page
 * write count stay the same; when either changes, reload finds the place again from the last
 * returned entry.
 */
#include "core/index/btree/secondary_cursor.h"

#include <algorithm>

namespace harbor::core {

// Without a lower bound the start is keyWidth zero bytes, which no key of that width sorts below.
SecondaryCursor::SecondaryCursor(uint32_t keyWidth, std::optional<Bytes> first,
                                 std::optional<Bytes> last)
    : first_(first ? std::move(*first) : Bytes(keyWidth, 0)), last_(std::move(last)) {
  from_ = first_;
}

void SecondaryCursor::seek(ByteView key) {
  from_.assign(key.begin(), key.end());
  if (std::lexicographical_compare(from_.begin(), from_.end(), first_.begin(), first_.end())) {
    from_ = first_;
  }
  pos_.reset();
  cached_ = false;
}

Error SecondaryCursor::reload(const HandleDb& handle, uint32_t root) {
  if (!pos_) {
    Result<std::optional<sbtRun>> run = SBTNextRun(handle, root, from_, /*after=*/false);
    if (!run.ok()) return run.error();
    run_ = std::move(run).value();
    at_ = 0;
    return Error();
  }
  // Carry on in the key last returned, after its row id; else the next key.
  const auto& [key, id] = *pos_;
  Result<std::optional<sbtRun>> run = SBTNextRun(handle, root, key, /*after=*/false);
  if (!run.ok()) return run.error();
  if (*run && (*run)->key == key) {
    const std::vector<uint64_t>& ids = (*run)->ids;
    // With ids {3, 7, 9} and 7 returned last, this gives position 2, so 9 follows, even if 7 has
    // since been removed.
    const size_t at =
        static_cast<size_t>(std::upper_bound(ids.begin(), ids.end(), id) - ids.begin());
    if (at < ids.size()) {
      run_ = std::move(run).value();
      at_ = at;
      return Error();
    }
    run = SBTNextRun(handle, root, key, /*after=*/true);
    if (!run.ok()) return run.error();
  }
  run_ = std::move(run).value();
  at_ = 0;
  return Error();
}

Result<std::optional<SecondaryCursor::Entry>> SecondaryCursor::next(const HandleDb& handle,
                                                                    uint32_t root,
                                                                    uint64_t pageWrites) {
  if (root == 0) return std::optional<Entry>();
  if (!cached_ || pageWrites != pageWrites_ || root != root_) {
    if (Error err = reload(handle, root); !err.ok()) {
      // pos_ and from_ are untouched by the failure, so a retry resumes at the same place.
      cached_ = false;
      return err;
    }
    cached_ = true;
    pageWrites_ = pageWrites;
    root_ = root;
  }
  if (run_ && at_ >= run_->ids.size()) {
    Result<std::optional<sbtRun>> run = SBTNextRun(handle, root, run_->key, /*after=*/true);
    if (!run.ok()) {
      cached_ = false;
      return run.error();
    }
    run_ = std::move(run).value();
    at_ = 0;
  }
  // The upper bound is inclusive: a key equal to last_ is still returned. Past it, pos_ stays on
  // the last returned entry.
  if (!run_ || (last_ && std::lexicographical_compare(last_->begin(), last_->end(),
                                                      run_->key.begin(), run_->key.end()))) {
    return std::optional<Entry>();
  }
  Entry e{run_->key, run_->ids[at_++]};
  pos_.emplace(e.key, e.rowID);
  return std::optional<Entry>(std::move(e));
}

}  // namespace harbor::core
