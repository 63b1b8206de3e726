// Damage cases for the integrity check tests: a sound file, damaged one way
// at a time, must give a finding that names the damage.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>

#include "core/page/page_checksum.h"
#include "core/storage/file.h"
#include "core/storage/header_page.h"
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

// Gives every page of a file image (and its header) the checksum it would
// carry had a writer put those bytes there: the damage a check must find
// by the pages' contents, not by their checksums. Pages of zeros (never
// written) stay as they are.
inline void RestampPages(Bytes& file) {
  if (file.size() < PageSize4K || !unmarshalHeader(file).HasPageChecksums()) return;
  StampHeaderChecksum(MutableByteView(file).first(PageSize4K));
  for (uint32_t p = 2; *PageOffset(p) + kPageSize <= file.size(); ++p) {
    MutableByteView page = PageOf(file, p);
    if (std::any_of(page.begin(), page.end(), [](uint8_t b) { return b != 0; })) {
      StampPageChecksum(p, page);
    }
  }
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
