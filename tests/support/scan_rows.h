// Reading rows off a row iterator in the scan tests: (row id, key) of each.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "harbor/scan.h"

namespace harbor::core::testing {

using ScannedRows = std::vector<std::pair<uint64_t, ByteString>>;

// Up to `count` rows from `it`, stopping at its end or at an error (which
// fails the test).
inline ScannedRows ReadRows(RowIterator& it, size_t count = SIZE_MAX) {
  ScannedRows rows;
  while (rows.size() < count) {
    auto r = it.Next();
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok() || !*r) break;
    rows.emplace_back((*r)->rowID, (*r)->key);
  }
  return rows;
}

}  // namespace harbor::core::testing
