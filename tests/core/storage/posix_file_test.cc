// The operating system's own directory operations that creating a database
// relies on: the simulated disk stands in for them everywhere else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/storage/os_file.h"
#include "support/temp_dir.h"

namespace harbor::core {
namespace {

using testing::TempDir;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A new database file gets its name only if nothing has it: a file that
// appeared under the name meanwhile must never be replaced.
TEST(PosixFileSystem, MoveNoReplaceRefusesAnExistingNameAndLeavesBothFiles) {
  TempDir dir;
  const std::string from = dir.File(".db.new"), to = dir.File("db"), free = dir.File("other");
  WriteText(from, "new file");
  WriteText(to, "somebody's data");
  const Error err = PosixFileSystem()->MoveNoReplace(from, to);
  EXPECT_EQ(ErrorCode::kFileExists, err.code()) << err.message();
  EXPECT_EQ("somebody's data", ReadText(to));
  EXPECT_EQ("new file", ReadText(from));

  ASSERT_TRUE(PosixFileSystem()->MoveNoReplace(from, free).ok());
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_EQ("new file", ReadText(free));
}

}  // namespace
}  // namespace harbor::core
