// Keys as the primary tree stores and compares them: exactly 8 bytes, a
// shorter key zero-padded and a longer one cut. Every primary-tree operation
// normalises its key this way, so what was inserted is found and deleted with
// the same argument.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/util/bytes.h"

namespace harbor::core {

class BTKey8 {
 public:
  explicit BTKey8(ByteView key) {
    std::copy_n(key.begin(), std::min<size_t>(key.size(), b_.size()), b_.begin());
  }
  ByteView view() const { return b_; }

 private:
  std::array<uint8_t, 8> b_{};
};

}  // namespace harbor::core
