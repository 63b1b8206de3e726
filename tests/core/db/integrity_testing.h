// Damage cases for the integrity check tests: a sound file, damaged one way
// at a time, must give a finding that names the damage.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>

#include "core/storage/file.h"
#include "core/util/bytes.h"
#include "harbor/integrity.h"

namespace harbor::core::testing {

struct DamageCase {
  const char* what;
  std::function<void(Bytes&)> damage;
  const char* finding;  // a substring of one problem
};

inline MutableByteView PageOf(Bytes& file, uint32_t page) {
  return MutableByteView(file).subspan(*PageOffset(page), kPageSize);
}

// Checks each damaged copy of `sound` with `check`.
inline void ExpectEachDamageReported(const Bytes& sound, std::span<const DamageCase> cases,
                                     const std::function<IntegrityReport(const Bytes&)>& check) {
  for (const DamageCase& c : cases) {
    Bytes file = sound;
    c.damage(file);
    const IntegrityReport r = check(file);
    bool found = false;
    for (const std::string& p : r.problems) found |= p.find(c.finding) != std::string::npos;
    EXPECT_TRUE(found) << c.what << ": no finding like \"" << c.finding << "\" in\n"
                       << r.ToString();
  }
}

}  // namespace harbor::core::testing
