// The seed of a randomised test: HARBOR_SEED from the environment when it is
// set, so that a failing run can be repeated, else the test's own fixed one.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace harbor::core::testing {

inline uint64_t SeedFromEnv(uint64_t fallback) {
  const char* s = std::getenv("HARBOR_SEED");
  return s != nullptr ? std::strtoull(s, nullptr, 10) : fallback;
}

}  // namespace harbor::core::testing
