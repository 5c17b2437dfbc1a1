/*
 * Checks that unix_millis lies between two direct system-clock readings taken around it and above
 * a fixed lower bound.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace yarvo::base {
namespace {

TEST(UnixMillis, FollowsTheSystemClock) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  const int64_t before =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t now = unix_millis();
  const int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A lower bound in milliseconds, which a value counted in seconds would fall far below.
  EXPECT_GT(now, 1'600'000'000'000);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace yarvo::base
