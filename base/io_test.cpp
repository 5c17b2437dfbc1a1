// The write loops against a scripted kernel: this file's own `write`, `pwrite` and `send` stand in
// for the C library's for one descriptor and answer from a script (accept n bytes, or fail with an
// errno), so it lives in a test executable of its own.
#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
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
// send on the scripted descriptor: how often it was called, with which flags last, and whether it
// answers that the descriptor is no socket (without taking a step of the script).
int g_sends = 0;
int g_send_flags = 0;
bool g_not_socket = false;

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

extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
  if (fd != g_fd) return syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0);
  ++g_sends;
  g_send_flags = flags;
  if (g_not_socket) {
    errno = ENOTSOCK;
    return -1;
  }
  return scripted(buf, n, g_file.size());
}

namespace yarvo::base {
namespace {

using namespace std::chrono_literals;

enum class Loop { write_all, write_all_at, send_all, send_all_waiting };

std::expected<void, std::error_code> run(Loop loop, std::span<const uint8_t> bytes,
                                         uint64_t offset) {
  switch (loop) {
    case Loop::write_all:
      return write_all(g_fd, bytes);
    case Loop::write_all_at:
      return write_all_at(g_fd, bytes, offset);
    case Loop::send_all:
      return send_all(g_fd, bytes);
    case Loop::send_all_waiting:
      return send_all(g_fd, bytes, 1000ms);
  }
  return {};
}

void reset_script(const std::vector<Step>& script) {
  g_script.assign(script.begin(), script.end());
  g_file.clear();
  g_calls = 0;
  g_sends = 0;
  g_send_flags = 0;
  g_not_socket = false;
}

struct Case {
  std::string name;
  std::vector<Step> script;
  std::error_code expected;  // none: the whole buffer is written
  int calls;
};

class WriteAllTest : public ::testing::TestWithParam<Loop> {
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
  const Loop loop = GetParam();
  const bool at_offset = loop == Loop::write_all_at;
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
    reset_script(c.script);
    auto written = run(loop, bytes, kOffset);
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

INSTANTIATE_TEST_SUITE_P(EveryLoop, WriteAllTest,
                         ::testing::Values(Loop::write_all, Loop::write_all_at, Loop::send_all,
                                           Loop::send_all_waiting));

// What only the socket loops do: no SIGPIPE, write(2) once the descriptor turns out not to be a
// socket, and a send that finds no room is an error in a blocking send but waited for in the
// other (the scripted descriptor, /dev/null, always polls ready).
TEST_F(WriteAllTest, SocketLoopsSendWithoutSignalsAndFallBackToWrite) {
  struct SocketCase {
    std::string name;
    Loop loop;
    bool not_socket;
    std::vector<Step> script;
    std::error_code expected;
    int sends;
    int calls;
  };
  const std::error_code would_block(EAGAIN, std::system_category());
  const std::vector<SocketCase> cases = {
      {"blocking, not a socket", Loop::send_all, true, {{3}, {}}, {}, 1, 2},
      {"waiting, not a socket", Loop::send_all_waiting, true, {{3}, {}}, {}, 1, 2},
      {"blocking, no room", Loop::send_all, false, {{.error = EAGAIN}}, would_block, 1, 1},
      {"waiting, no room then room",
       Loop::send_all_waiting,
       false,
       {{.error = EAGAIN}, {4}, {.error = EAGAIN}, {}},
       {},
       4,
       4},
  };
  std::vector<uint8_t> bytes(10);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>('a' + i);
  for (const SocketCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset_script(c.script);
    g_not_socket = c.not_socket;
    auto written = run(c.loop, bytes, 0);
    EXPECT_EQ(g_sends, c.sends);
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_TRUE(g_send_flags & MSG_NOSIGNAL);
    EXPECT_EQ((g_send_flags & MSG_DONTWAIT) != 0, c.loop == Loop::send_all_waiting);
    if (c.expected) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(g_file, bytes);
  }
}

TEST(WriteAll, EmptyBufferWritesNothing) {
  EXPECT_TRUE(write_all(-1, {}).has_value());
  EXPECT_TRUE(write_all_at(-1, {}, 0).has_value());
  EXPECT_TRUE(send_all(-1, {}).has_value());
  EXPECT_TRUE(send_all(-1, {}, 1ms).has_value());
}

TEST(WriteAll, ZeroWriteHasItsOwnText) {
  EXPECT_EQ(make_error_code(IoErrc::write_zero).message(), "failed to write whole buffer");
  EXPECT_EQ(make_error_code(IoErrc::unexpected_eof).message(), "failed to fill whole buffer");
}

}  // namespace
}  // namespace yarvo::base
