// A whole file's bytes in and out, for tests that look at or damage a
// database file as it lies on disk.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "core/util/bytes.h"

namespace harbor::core::testing {

inline Bytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteWholeFile(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace harbor::core::testing
