// Scans through a compose chain and a time index of many rows, timed with
// std::chrono: a full scan, and many short range scans, each reported per row
// returned. Informative: these kinds keep no single sorted run, so a scan
// gathers its rows from every page of the index.
//
//   ./build/default/bench/chain_scan_timing [rows] [time] [sorted]
//
// With "sorted" the keys come in ascending order (times as they pass),
// otherwise in a random order.
// With "time" only the time index is loaded and measured: filling a compose
// chain of many rows takes long, since each insert walks the chain's full
// pages from its start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "harbor/db.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "step failed: %s\n", what);
    std::abort();
  }
}

using Clock = std::chrono::steady_clock;

// Runs `scan` (which returns the rows it read) and prints the time per row.
template <typename Scan>
void Time(const char* what, Scan scan) {
  const auto start = Clock::now();
  const uint64_t rows = scan();
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  std::printf("%-44s %9llu rows %10.1f ms %8.3f us/row\n", what,
              static_cast<unsigned long long>(rows), us / 1000,
              rows == 0 ? 0.0 : us / static_cast<double>(rows));
}

uint64_t Count(harbor::Table& t, const harbor::ScanOptions& o) {
  uint64_t n = 0;
  Check(t.Scan(o, [&](const harbor::Row&) { return ++n > 0; }).ok(), "scan");
  return n;
}

// `ranges` scans of `width` consecutive keys each, keys being 0..rows-1.
uint64_t Ranges(harbor::Table& t, const char* index, uint64_t rows, int ranges, uint64_t width,
                std::mt19937_64& rng) {
  uint64_t n = 0;
  for (int i = 0; i < ranges; ++i) {
    const uint64_t first = rng() % (rows - width);
    n += Count(t, {.index = index,
                   .first = harbor::EncodeKey(first),
                   .last = harbor::EncodeKey(first + width - 1)});
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const bool chain = argc <= 2 || std::string(argv[2]) != "time";
  const auto dir = std::filesystem::temp_directory_path() / "harbor_chain_scan";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto db = harbor::DB::Open((dir / "t.db").string());
  Check(db.ok(), "open");
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  const std::vector<harbor::FieldInfo> fields = {{harbor::FieldType_8byte, "ID"},
                                                 {harbor::FieldType_8byte, "Key"},
                                                 {harbor::FieldType_16byte, "Note"}};
  // Keys 0..rows-1 in a random order: through "Chained" a compose chain over
  // Key beside the primary index; through "Timed" the time index over Key.
  std::vector<uint64_t> keys(rows);
  std::iota(keys.begin(), keys.end(), 0);
  std::mt19937_64 rng(7);
  if (argc <= 3 || std::string(argv[3]) != "sorted") std::shuffle(keys.begin(), keys.end(), rng);
  auto chained = (*db)->CreateTable("Chained", fields);
  auto timed = (*db)->CreateTable("Timed", fields);
  Check(chained.ok() && timed.ok(), "create tables");
  Check((*chained)->CreateIndex("pk", harbor::kIndexPrimary, {0}).ok(), "index");
  Check((*chained)->CreateIndex("chain", harbor::kIndexCompose, {1}).ok(), "index");
  Check((*timed)->CreateIndex("by_time", harbor::kIndexTime, {1}).ok(), "index");
  const auto load = Clock::now();
  for (uint64_t i = 0; i < rows; ++i) {
    const std::vector<harbor::FieldValue> row = {
        {"Key", keys[i]}, {"Note", harbor::ToBytes("n" + std::to_string(i))}};
    if (chain) Check((*chained)->InsertRow(row).ok(), "insert");
    Check((*timed)->InsertRow(row).ok(), "insert");
  }
  Check((*db)->Commit().ok(), "commit");
  std::printf("loaded %llu rows into each table in %.1f s\n", static_cast<unsigned long long>(rows),
              std::chrono::duration<double>(Clock::now() - load).count());

  harbor::Table& c = **chained;
  harbor::Table& t = **timed;
  if (chain) {
    Time("primary index, full scan (for scale)", [&] { return Count(c, {}); });
    Time("compose chain, full scan", [&] { return Count(c, {.index = "chain"}); });
    Time("compose chain, 2000 ranges of 100 keys",
         [&] { return Ranges(c, "chain", rows, 2000, 100, rng); });
  }
  Time("time index, full scan in time order", [&] { return Count(t, {.index = "by_time"}); });
  Time("time index, full scan in row-id order", [&] { return Count(t, {}); });
  Time("time index, 2000 ranges of 100 times",
       [&] { return Ranges(t, "by_time", rows, 2000, 100, rng); });
  Check((*db)->Close().ok(), "close");
  std::filesystem::remove_all(dir);
  return 0;
}
