// What every workload of harbor_compare shares: stopping on a failed step,
// timing, scratch files, resident memory, running a workload in a child
// process of its own, SQLite connections, and printing a table of figures
// with their ratios.
#pragma once

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

namespace compare {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A step that fails measures nothing: stop at once.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::_Exit(2);
  }
}

inline double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline fs::path ScratchDir() {
  return fs::temp_directory_path() / ("harbor_compare_" + std::to_string(getpid()));
}

// A fresh path in this process's scratch directory.
inline std::string Scratch(const std::string& name) {
  const fs::path dir = ScratchDir();
  fs::create_directories(dir);
  const fs::path p = dir / name;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(p.string() + suffix);
  return p.string();
}

inline uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(n);
}

// The 32 name bytes of a row, as both stores keep them.
inline std::vector<uint8_t> NameOf(uint64_t id, uint64_t salt) {
  std::vector<uint8_t> name(32, 0);
  const std::string text = "name_" + std::to_string(id) + "_" + std::to_string(salt);
  std::memcpy(name.data(), text.data(), std::min<size_t>(text.size(), name.size()));
  return name;
}

// The number after `field` in one of this process's /proc files.
inline uint64_t ProcNumber(const char* file, const char* field) {
  std::ifstream in(file);
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::strtoull(line.c_str() + n + 1, nullptr, 10);
  }
  return 0;
}

// Resident memory of this process, in KiB: now, and the peak since the last
// ResetPeak.
inline uint64_t StatusKiB(const char* field) { return ProcNumber("/proc/self/status", field); }
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Bytes this process has handed to write calls so far, whatever file layer
// the store uses.
inline uint64_t WrittenBytes() { return ProcNumber("/proc/self/io", "wchar:"); }

// The peak resident size since the last ResetPeak, in MiB above `startKiB`.
inline double PeakAboveMiB(uint64_t startKiB) {
  const uint64_t peak = StatusKiB("VmHWM:");
  return static_cast<double>(peak - std::min(startKiB, peak)) / 1024.0;
}

// Runs `run` in a child process and reads the figures it returns back
// through a pipe, so that each store's peak memory is its own and neither
// warms the other's caches. The child removes its scratch directory.
template <typename Figures, typename Run>
Figures InChild(const char* what, Run run) {
  static_assert(std::is_trivially_copyable_v<Figures>, "figures cross the pipe as bytes");
  int fds[2];
  Check(pipe(fds) == 0, "pipe");
  const pid_t pid = fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    close(fds[0]);
    const Figures f = run();
    Check(write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f), "pipe write");
    std::error_code ec;
    fs::remove_all(ScratchDir(), ec);
    std::_Exit(0);
  }
  close(fds[1]);
  Figures f{};
  const ssize_t got = read(fds[0], &f, sizeof f);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Check(got == static_cast<ssize_t>(sizeof f) && WIFEXITED(status) && WEXITSTATUS(status) == 0,
        what);
  return f;
}

// Every figure at its lowest over the runs. For figures made only of
// doubles; counts and fills do not vary between runs, so their lowest is
// their value.
template <typename Figures>
Figures Best(const std::vector<Figures>& runs) {
  static_assert(sizeof(Figures) % sizeof(double) == 0, "figures are doubles only");
  Figures b = runs.front();
  constexpr size_t kFields = sizeof(Figures) / sizeof(double);
  for (const Figures& r : runs) {
    auto* dst = reinterpret_cast<double*>(&b);
    const auto* src = reinterpret_cast<const double*>(&r);
    for (size_t i = 0; i < kFields; ++i) dst[i] = std::min(dst[i], src[i]);
  }
  return b;
}

// ---------------------------------------------------------------- SQLite ----

// A connection as every SQLite run opens it: WAL mode, synchronous=FULL, and
// a page cache of harbor's default size (16 MiB; SQLite's own default is
// 2 MiB, which makes its loads of random-key indexes several times slower
// and would flatter harbor), through `vfs` (nullptr: the default one).
inline void SqliteExec(sqlite3* db, const char* sql) {
  Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
}
inline sqlite3* SqliteOpen(const std::string& path, const char* vfs) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) ==
            SQLITE_OK,
        "sqlite open");
  SqliteExec(db, "PRAGMA journal_mode=WAL");
  SqliteExec(db, "PRAGMA synchronous=FULL");
  SqliteExec(db, "PRAGMA cache_size=-16384");
  return db;
}
// A prepared statement, or nullptr when it does not compile (yet: a table
// it names may not exist before the first run creates it).
inline sqlite3_stmt* SqlitePrepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return nullptr;
  return st;
}
// Runs a statement that returns no rows, and resets it for the next use.
inline void SqliteStep(sqlite3_stmt* st, const char* what) {
  Check(st != nullptr && sqlite3_step(st) == SQLITE_DONE, what);
  sqlite3_reset(st);
}

// ---------------------------------------------------------------- report ----

// A bound a figure must keep; no text means none.
struct Must {
  std::string text;
  bool ok = true;
};
// harbor's figure at most `ratio` times SQLite's.
inline Must RatioAtMost(double harbor, double sqlite, double ratio) {
  if (sqlite <= 0) return {};
  char text[16];
  std::snprintf(text, sizeof text, "<= %.1f", ratio);
  return {text, harbor / sqlite <= ratio};
}

// A row of a table: a figure of each of two runs (harbor and SQLite, or
// two harbor variants), shown times `scale` in `unit`.
struct Line {
  std::string name;
  double harbor, sqlite, scale;
  const char* unit;
  Must must = {};
};

// The heads of a table's two figure columns, their width, and whether it
// has a column of bounds.
struct Columns {
  const char* left = "harbor";
  const char* right = "SQLite";
  int width = 12;
  bool must = true;
};

// A markdown table: each row's two figures, their ratio, and the bound the
// figure must keep.
inline void PrintTable(const std::vector<Line>& lines, const Columns& cols = {}) {
  int name = 40;
  for (const Line& l : lines) name = std::max(name, static_cast<int>(l.name.size()));
  const auto rule = [](int w) { return std::string(static_cast<size_t>(w) + 2, '-'); };
  std::printf("| %-*s | %*s | %*s | %8s |", name, "workload", cols.width, cols.left, cols.width,
              cols.right, "ratio");
  if (cols.must) std::printf(" %-13s |", "must");
  std::printf("\n|%s|%s|%s|%s|", rule(name).c_str(), rule(cols.width).c_str(),
              rule(cols.width).c_str(), rule(8).c_str());
  if (cols.must) std::printf("%s|", rule(13).c_str());
  std::printf("\n");
  for (const Line& l : lines) {
    char hv[32], sv[32], ratio[16] = "-";
    std::snprintf(hv, sizeof hv, "%.2f %s", l.harbor * l.scale, l.unit);
    std::snprintf(sv, sizeof sv, "%.2f %s", l.sqlite * l.scale, l.unit);
    if (l.sqlite > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", l.harbor / l.sqlite);
    std::printf("| %-*s | %*s | %*s | %8s |", name, l.name.c_str(), cols.width, hv, cols.width, sv,
                ratio);
    if (cols.must) {
      const std::string must =
          l.must.text.empty() ? "" : l.must.text + (l.must.ok ? " ok" : " MISSED");
      std::printf(" %-13s |", must.c_str());
    }
    std::printf("\n");
  }
}

}  // namespace compare
