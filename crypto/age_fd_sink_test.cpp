// The descriptor sink when the kernel accepts nothing: a write that returns 0 ends the sink with an
// error instead of being repeated for ever. This file's own `write` stands in for the C library's
// for one descriptor, so it lives in a test executable of its own.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "crypto/age.h"

namespace {

int g_stuck_fd = -1;  // writes to it accept nothing
int g_stuck_calls = 0;

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  if (fd == g_stuck_fd && n > 0) {
    // A sink that keeps repeating is stopped here, so that the test fails instead of hanging.
    if (++g_stuck_calls > 1000) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  return syscall(SYS_write, fd, buf, n);
}

namespace yarvo::crypto::age {
namespace {

TEST(FdSink, WriteThatAcceptsNothingIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  g_stuck_fd = fds[1];
  const std::vector<uint8_t> bytes(100, 0x42);
  auto r = fd_sink(fds[1])(bytes);
  g_stuck_fd = -1;
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AgeError::Kind::kIo);
  EXPECT_EQ(r.error().message(), "I/O error: write accepted no bytes");
  EXPECT_EQ(g_stuck_calls, 1);
}

}  // namespace
}  // namespace yarvo::crypto::age
