#include "core/index/secondary/secondary_cursor.h"

#include <algorithm>

namespace harbor::core {

namespace {

constexpr uint8_t kSignBit = 0x80;

bool negative(ByteView key) { return !key.empty() && (key[0] & kSignBit) != 0; }

}  // namespace

SecondaryCursor::SecondaryCursor(uint32_t keyWidth, bool signedKeys, std::optional<Bytes> first,
                                 std::optional<Bytes> last, bool reverse)
    : signed_(signedKeys && keyWidth > 0), reverse_(reverse) {
  // The least key is all zero bytes and the greatest all 0xFF, or for a
  // signed key the most negative value (0x80, then zeros) and the most
  // positive one (0x7F, then 0xFF).
  if (first) {
    first_ = std::move(*first);
  } else {
    first_.assign(keyWidth, 0);
    if (signed_) first_[0] = kSignBit;
  }
  if (last) {
    last_ = std::move(*last);
  } else {
    last_.assign(keyWidth, 0xFF);
    if (signed_) last_[0] = 0x7F;
  }
  from_ = reverse_ ? last_ : first_;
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
  if (reverse_) {
    Result<std::optional<sbtRun>> run = SBTPrevRun(handle, root, key, after);
    if (!signed_ || !run.ok()) return run;
    if (!negative(key)) {
      // Bytewise the non-negative keys start the tree; before the first of
      // them the negative keys follow, from the tree's last key.
      if (*run) return run;
      run = SBTPrevRun(handle, root, Bytes(key.size(), 0xFF), /*before=*/false);
      if (!run.ok()) return run;
    }
    // In the negative segment a key without the sign bit is where it ends.
    if (*run && !negative((*run)->key)) return std::optional<sbtRun>();
    return run;
  }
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
  if (reverse_ ? less(last_, from_) : less(from_, first_)) from_ = reverse_ ? last_ : first_;
  pos_.reset();
  cached_ = false;
}

Error SecondaryCursor::reload(const HandleDb& handle, uint32_t root) {
  const auto take = [&](std::optional<sbtRun> run, std::optional<size_t> at = std::nullopt) {
    run_ = std::move(run);
    at_ = at ? *at : (reverse_ && run_ ? run_->ids.size() : 0);
  };
  if (!pos_) {
    Result<std::optional<sbtRun>> run = nextRun(handle, root, from_, /*after=*/false);
    if (!run.ok()) return run.error();
    take(std::move(run).value());
    return Error();
  }
  // Carry on in the key last returned, past its row id; else the next key.
  const auto& [key, id] = *pos_;
  Result<std::optional<sbtRun>> run = nextRun(handle, root, key, /*after=*/false);
  if (!run.ok()) return run.error();
  if (*run && (*run)->key == key) {
    const std::vector<uint64_t>& ids = (*run)->ids;
    // Forwards the first id above `id`; reversed, one past the last below it.
    const auto at = static_cast<size_t>((reverse_ ? std::lower_bound(ids.begin(), ids.end(), id)
                                                  : std::upper_bound(ids.begin(), ids.end(), id)) -
                                        ids.begin());
    if (reverse_ ? at > 0 : at < ids.size()) {
      take(std::move(run).value(), at);
      return Error();
    }
    run = nextRun(handle, root, key, /*after=*/true);
    if (!run.ok()) return run.error();
  }
  take(std::move(run).value());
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
  if (run_ && left() == 0) {
    Result<std::optional<sbtRun>> run = nextRun(handle, root, run_->key, /*after=*/true);
    if (!run.ok()) {
      cached_ = false;
      return run.error();
    }
    run_ = std::move(run).value();
    at_ = reverse_ && run_ ? run_->ids.size() : 0;
  }
  if (!run_ || (reverse_ ? less(run_->key, first_) : less(last_, run_->key))) {
    return std::optional<Entry>();
  }
  Entry e{run_->key, run_->ids[reverse_ ? --at_ : at_++]};
  pos_.emplace(e.key, e.rowID);
  return std::optional<Entry>(std::move(e));
}

}  // namespace harbor::core
