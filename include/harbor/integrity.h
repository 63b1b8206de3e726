// What a check of a database file found: every page owned by exactly one
// structure or on the free list, the header's counts and ranges, catalogs
// that decode, trees in order with their leaves linked, every index entry
// naming a row and every row named by its index, rows that decode with their
// schema, row counts that match, and free pages that hold nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harbor {

struct IntegrityReport {
  // One line per finding, in the order found (at most a thousand, then a
  // line saying how many more); empty when the file is sound.
  std::vector<std::string> problems;
  // Pages no structure owns and the free list does not hold: the first
  // thousand, and how many in all.
  std::vector<uint32_t> leakedPages;
  uint64_t leakedPageCount = 0;
  // Pages that two structures claim, each listed once.
  std::vector<uint32_t> doublyUsedPages;

  // What the file holds.
  uint64_t pages = 0;      // page numbers handed out, the never-used page 1 aside
  uint64_t freePages = 0;  // on the free list, or given back and awaiting the next commit
  uint64_t tables = 0;
  uint64_t rows = 0;  // live rows counted in the row-storing indexes

  bool ok() const { return problems.empty(); }
  // The findings, one per line, or "ok".
  std::string ToString() const;
};

// Checks the database file at `path`. The file is opened read-only (a log
// left by a crash is settled in memory only); when it cannot be opened, the
// report's problem says why. Never writes to the file. An empty file (or one
// of zero bytes no longer than a header) is no database yet, though a
// writable DB::Open would make it a new one: the report says exactly that,
// as its one problem, since there is nothing in it to be sound.
IntegrityReport CheckIntegrity(const std::string& path);

}  // namespace harbor
