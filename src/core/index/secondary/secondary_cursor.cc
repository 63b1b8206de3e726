#include "core/index/secondary/secondary_cursor.h"

#include <algorithm>

namespace harbor::core {

namespace {

constexpr uint8_t kSignBit = 0x80;

bool negative(ByteView key) { return !key.empty() && (key[0] & kSignBit) != 0; }

}  // namespace

SecondaryCursor::SecondaryCursor(uint32_t keyWidth, bool signedKeys, std::optional<Bytes> first,
                                 std::optional<Bytes> last)
    : signed_(signedKeys && keyWidth > 0), last_(std::move(last)) {
  if (first) {
    first_ = std::move(*first);
  } else {
    // The least key: all zero bytes, or for a signed key the most negative
    // value, 0x80 then zeros.
    first_.assign(keyWidth, 0);
    if (signed_) first_[0] = kSignBit;
  }
  from_ = first_;
}

bool SecondaryCursor::less(ByteView a, ByteView b) const {
  // Flipping the sign bit maps two's complement onto offset binary, whose
  // byte order is numeric order; the rest of the bytes compare as they are.
  if (signed_ && !a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<uint8_t>(a[0] ^ kSignBit) < static_cast<uint8_t>(b[0] ^ kSignBit);
  }
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

Result<std::optional<sbtRun>> SecondaryCursor::nextRun(const HandleDb& handle, uint32_t root,
                                                       ByteView key, bool after) const {
  Result<std::optional<sbtRun>> run = SBTNextRun(handle, root, key, after);
  if (!signed_ || !run.ok()) return run;
  if (negative(key)) {
    // Bytewise the negative keys run to the end of the tree; past the last
    // of them the non-negative keys follow, from the tree's first key.
    if (*run) return run;
    run = SBTNextRun(handle, root, Bytes(key.size(), 0), /*after=*/false);
    if (!run.ok()) return run;
  }
  // In the non-negative segment a key with the sign bit is where it ends.
  if (*run && negative((*run)->key)) return std::optional<sbtRun>();
  return run;
}

void SecondaryCursor::seek(ByteView key) {
  from_.assign(key.begin(), key.end());
  if (less(from_, first_)) from_ = first_;
  pos_.reset();
  cached_ = false;
}

Error SecondaryCursor::reload(const HandleDb& handle, uint32_t root) {
  if (!pos_) {
    Result<std::optional<sbtRun>> run = nextRun(handle, root, from_, /*after=*/false);
    if (!run.ok()) return run.error();
    run_ = std::move(run).value();
    at_ = 0;
    return Error();
  }
  // Carry on in the key last returned, after its row id; else the next key.
  const auto& [key, id] = *pos_;
  Result<std::optional<sbtRun>> run = nextRun(handle, root, key, /*after=*/false);
  if (!run.ok()) return run.error();
  if (*run && (*run)->key == key) {
    const std::vector<uint64_t>& ids = (*run)->ids;
    const size_t at =
        static_cast<size_t>(std::upper_bound(ids.begin(), ids.end(), id) - ids.begin());
    if (at < ids.size()) {
      run_ = std::move(run).value();
      at_ = at;
      return Error();
    }
    run = nextRun(handle, root, key, /*after=*/true);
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
      cached_ = false;
      return err;
    }
    cached_ = true;
    pageWrites_ = pageWrites;
    root_ = root;
  }
  if (run_ && at_ >= run_->ids.size()) {
    Result<std::optional<sbtRun>> run = nextRun(handle, root, run_->key, /*after=*/true);
    if (!run.ok()) {
      cached_ = false;
      return run.error();
    }
    run_ = std::move(run).value();
    at_ = 0;
  }
  if (!run_ || (last_ && less(*last_, run_->key))) {
    return std::optional<Entry>();
  }
  Entry e{run_->key, run_->ids[at_++]};
  pos_.emplace(e.key, e.rowID);
  return std::optional<Entry>(std::move(e));
}

}  // namespace harbor::core
