/*
 * Checks read_file with files in a temporary directory for each process. The cases cover lengths
 * around the 4096-byte read step, read into both a string and a byte vector, and a missing file as
 * empty. They also cover the error codes for an over-long file, a directory and a path that passes
 * through a file, plus a pipe whose length is only found by reading.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace yarvo::base {
namespace {

namespace fs = std::filesystem;

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart.
    dir_ = fs::temp_directory_path() / ("base-file-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(ReadFileTest, ReadsWholeFilesOfAnyLengthIntoTheCallersBuffer) {
  // 4095, 4096 and 10000 fall below, on and past the read step. 10000 equals the limit, which is
  // allowed.
  for (size_t length : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{10000}}) {
    SCOPED_TRACE(length);
    std::string content(length, '\0');
    for (size_t i = 0; i < length; ++i) content[i] = static_cast<char>(i * 7);
    const fs::path path = write("f", content);
    auto text = read_file<std::string>(path, 10000);
    ASSERT_TRUE(text.has_value() && text->has_value());
    EXPECT_EQ(**text, content);
    auto bytes = read_file<std::vector<uint8_t>>(path, 10000);
    ASSERT_TRUE(bytes.has_value() && bytes->has_value());
    EXPECT_EQ(**bytes, std::vector<uint8_t>(content.begin(), content.end()));
  }
}

TEST_F(ReadFileTest, AMissingFileIsEmptyAndOthersFailWithTheirCode) {
  auto missing = read_file<std::string>(dir_ / "none", 100);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  auto too_long = read_file<std::string>(write("f", std::string(101, 'x')), 100);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), std::errc::file_too_large);

  // A directory opens, but reading it fails with EISDIR.
  auto directory = read_file<std::string>(dir_, 100);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), std::errc::is_a_directory);

  // A regular file used as a directory gives ENOTDIR when opened.
  auto through_file = read_file<std::string>(write("g", "x") / "below", 100);
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error(), std::errc::not_a_directory);
}

// A stream without a size is bounded while it is read.
TEST_F(ReadFileTest, AnUnsizedStreamIsBoundedAsItIsRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string content(5000, 'p');
  ASSERT_EQ(::write(fds[1], content.data(), content.size()), 5000);
  ::close(fds[1]);
  // Opening the pipe through /proc gives a descriptor that is not a regular file, so no size is
  // known and the limit of 4999 is reached while reading.
  const fs::path via = "/proc/self/fd/" + std::to_string(fds[0]);
  auto too_long = read_file<std::string>(via, 4999);
  ::close(fds[0]);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), std::errc::file_too_large);
}

}  // namespace
}  // namespace yarvo::base
