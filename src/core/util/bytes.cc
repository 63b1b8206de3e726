/*
 * Copies the bytes before the first zero into an owned string.
 */
#include "core/util/bytes.h"

#include <algorithm>

namespace harbor::core {

std::string BytesToString(ByteView b) {
  auto end = std::find(b.begin(), b.end(), uint8_t{0});
  return std::string(b.begin(), end);
}

}  // namespace harbor::core
