/*
 * Checks, using descriptors on /dev/null, that ownership moves, that assignment and reset close
 * what was held, that release leaves the descriptor open, and that close reports a failure.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace yarvo::base {
namespace {

// F_GETFD fails on a descriptor that is not open, so this tests openness without changing
// anything.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(FdTest, ClosesOnceWhenReleasedAndHandsOverOnMove) {
  const int raw = open_null();
  ASSERT_GE(raw, 0);
  {
    Fd first(raw);
    Fd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    Fd third;
    third = std::move(second);
    EXPECT_EQ(second.get(), -1);
    EXPECT_TRUE(is_open(raw));
  }
  // Only third held raw when the block ended, so the descriptor was closed exactly once, at scope
  // exit.
  EXPECT_FALSE(is_open(raw));
}

TEST(FdTest, AssigningClosesTheDescriptorHeldBefore) {
  const int a = open_null();
  const int b = open_null();
  Fd held(a);
  held = Fd(b);
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(held.get(), b);
  held.reset();
  EXPECT_FALSE(is_open(b));
}

TEST(FdTest, ReleaseKeepsTheDescriptorOpen) {
  const int raw = open_null();
  {
    Fd held(raw);
    EXPECT_EQ(held.release(), raw);
  }
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

TEST(FdTest, CloseReportsFailureAndEmptiesTheHolder) {
  Fd empty;
  EXPECT_TRUE(empty.close().has_value());

  const int raw = open_null();
  Fd held(raw);
  ASSERT_EQ(::close(raw), 0);  // closed behind the holder's back
  auto closed = held.close();
  ASSERT_FALSE(closed.has_value());
  // Closing the already-closed number gives EBADF, and the holder is emptied anyway.
  EXPECT_EQ(closed.error(), std::errc::bad_file_descriptor);
  EXPECT_FALSE(held.valid());
}

}  // namespace
}  // namespace yarvo::base
