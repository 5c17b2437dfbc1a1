// Whole-file reads in tests: every byte back as written, and a file that is not there fails the
// test instead of reading as an empty file.
#include "tests/support/files.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace yarvo::support {
namespace {

TEST(ReadWholeFile, GivesEveryByteAndFailsTheTestWhenTheFileIsMissing) {
  TempDir dir;
  std::string written("line\r\n\0\xff", 8);
  written += std::string(10'000, 'x');
  std::ofstream(dir / "f", std::ios::binary) << written;
  std::ofstream(dir / "empty").close();

  EXPECT_EQ(read_text(dir / "f"), written);
  EXPECT_EQ(read_bytes(dir / "f"), std::vector<uint8_t>(written.begin(), written.end()));
  EXPECT_EQ(read_text(dir / "empty"), "");

  std::string missing = "not empty";
  EXPECT_NONFATAL_FAILURE(missing = read_text(dir / "missing"), "no file");
  EXPECT_EQ(missing, "");
  std::vector<uint8_t> unreadable{1};
  EXPECT_NONFATAL_FAILURE(unreadable = read_bytes(dir.path()), "cannot read");
  EXPECT_TRUE(unreadable.empty());
}

}  // namespace
}  // namespace yarvo::support
