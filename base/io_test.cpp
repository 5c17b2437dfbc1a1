// The write loops against a scripted kernel: this file's own `write` and `pwrite` stand in for the
// C library's for one descriptor and answer from a script (accept n bytes, or fail with an errno),
// so it lives in a test executable of its own.
#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr int kAll = -1;

struct Step {
  int accept = kAll;  // bytes accepted (kAll: the whole request)
  int error = 0;      // when not 0, the call fails with this errno instead
};

int g_fd = -1;
std::deque<Step> g_script;
std::vector<uint8_t>
    g_file;  // what the scripted descriptor holds; a pwrite puts bytes at its offset
int g_calls = 0;

ssize_t scripted(const void* buf, size_t n, uint64_t offset) {
  ++g_calls;
  // A loop that keeps repeating is stopped here, so that the test fails instead of hanging.
  if (g_script.empty() || g_calls > 100) {
    errno = ENOSPC;
    return -1;
  }
  const Step step = g_script.front();
  g_script.pop_front();
  if (step.error != 0) {
    errno = step.error;
    return -1;
  }
  const size_t taken = step.accept == kAll ? n : std::min(n, static_cast<size_t>(step.accept));
  if (g_file.size() < offset + taken) g_file.resize(offset + taken);
  std::memcpy(g_file.data() + offset, buf, taken);
  return static_cast<ssize_t>(taken);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  if (fd == g_fd) return scripted(buf, n, g_file.size());
  return syscall(SYS_write, fd, buf, n);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (fd == g_fd) return scripted(buf, n, static_cast<uint64_t>(offset));
  return syscall(SYS_pwrite64, fd, buf, n, offset);
}

namespace yarvo::base {
namespace {

struct Case {
  std::string name;
  std::vector<Step> script;
  std::error_code expected;  // none: the whole buffer is written
  int calls;
};

class WriteAllTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    g_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(g_fd, 0);
  }
  void TearDown() override {
    ::close(g_fd);
    g_fd = -1;
  }
};

TEST_P(WriteAllTest, FollowsTheKernelsAnswers) {
  const bool at_offset = GetParam();
  const std::vector<Case> cases = {
      {"one write", {{}}, {}, 1},
      {"short writes continue", {{3}, {1}, {}}, {}, 3},
      {"interrupted writes repeat", {{.error = EINTR}, {4}, {.error = EINTR}, {}}, {}, 4},
      {"a write of nothing is an error", {{0}}, make_error_code(IoErrc::write_zero), 1},
      {"after a short write too", {{5}, {0}}, make_error_code(IoErrc::write_zero), 2},
      {"a failure keeps its errno",
       {{2}, {.error = ENOSPC}},
       std::error_code(ENOSPC, std::system_category()),
       2},
  };
  std::vector<uint8_t> bytes(10);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>('a' + i);
  constexpr uint64_t kOffset = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script.assign(c.script.begin(), c.script.end());
    g_file.clear();
    g_calls = 0;
    auto written = at_offset ? write_all_at(g_fd, bytes, kOffset) : write_all(g_fd, bytes);
    EXPECT_EQ(g_calls, c.calls);
    if (c.expected) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(written.has_value()) << written.error().message();
    const uint64_t start = at_offset ? kOffset : 0;
    // Continued writes went where the previous one stopped: the bytes arrive whole, in order.
    ASSERT_EQ(g_file.size(), start + bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), g_file.begin() + start));
  }
}

INSTANTIATE_TEST_SUITE_P(AtPositionAndAtOffset, WriteAllTest, ::testing::Bool());

TEST(WriteAll, EmptyBufferWritesNothing) {
  EXPECT_TRUE(write_all(-1, {}).has_value());
  EXPECT_TRUE(write_all_at(-1, {}, 0).has_value());
}

TEST(WriteAll, ZeroWriteHasItsOwnText) {
  EXPECT_EQ(make_error_code(IoErrc::write_zero).message(), "failed to write whole buffer");
  EXPECT_EQ(make_error_code(IoErrc::unexpected_eof).message(), "failed to fill whole buffer");
}

}  // namespace
}  // namespace yarvo::base
