// harbor against SQLite on tables with secondary indexes: loads with one and
// with three random-key indexes, lookups and range scans through an index,
// deletes among many duplicate keys, and how full the index's leaves are.
#pragma once

#include <algorithm>
#include <cstdint>

namespace compare {

struct SecondaryConfig {
  uint64_t rows = 1000000;  // loaded, then looked up and scanned
  uint64_t deleteRows = 100000;
  uint64_t deletes = 10000;  // of deleteRows, in one transaction
  uint64_t lookups = 200000;
  uint64_t ranges = 2000;
  uint64_t rangeRows = 100;

  // The sizes for a load of `loadRows`: the delete table and the lookups
  // stay at their full sizes unless the load is smaller.
  static SecondaryConfig For(uint64_t loadRows) {
    SecondaryConfig c;
    c.rows = std::max<uint64_t>(1000, loadRows);
    c.deleteRows = std::min(c.deleteRows, c.rows);
    c.deletes = c.deleteRows / 10;
    c.lookups = std::min(c.lookups, c.rows);
    return c;
  }
};

// Runs every workload `repeat` times for each store, each load in a child
// process of its own, and prints the table of the best figures.
void RunSecondaryWorkloads(const SecondaryConfig& c, int repeat);

}  // namespace compare
