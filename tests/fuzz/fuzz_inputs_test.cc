// Every input kept with the fuzzer (the seed corpus this build wrote, and
// inputs that once made it fail) runs through the fuzzer's body as an
// ordinary test, under every preset.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_body.h"

namespace harbor::fuzz {
namespace {

TEST(FuzzInputs, EveryKeptInputRunsCleanly) {
  size_t inputs = 0;
  for (const std::filesystem::path& path :
       {std::filesystem::path(HARBOR_FUZZ_CORPUS_DIR),
        std::filesystem::path(HARBOR_FUZZ_DIR) / "regressions"}) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(0, RunOneInput(bytes.data(), bytes.size()));
      ++inputs;
    }
  }
  EXPECT_GE(inputs, 5u) << "the seed corpus is missing";
}

}  // namespace
}  // namespace harbor::fuzz
