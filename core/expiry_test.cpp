// The expiry clock: monotonic within one run, wall clock across runs, with a 400-day plausibility
// bound and saturating arithmetic.
#include "core/expiry.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <thread>

namespace yarvo::core {
namespace {

constexpr int64_t kDay = 24LL * 60 * 60 * 1000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

ExpiryClock clock_with(std::string session) {
  return ExpiryClock(std::chrono::steady_clock::now(), std::move(session));
}

TEST(ExpiryClock, SessionIdIsAFreshVersion4Uuid) {
  ExpiryClock a, b;
  const std::string& id = a.session_id();
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? id[i] == '-' : std::isxdigit(id[i]) && !std::isupper(id[i])) << id;
  }
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
  EXPECT_NE(a.session_id(), b.session_id());
}

TEST(ExpiryClock, DeadlineArithmetic) {
  ExpiryClock c = clock_with("s1");
  auto d = c.deadline_at(1'500, 1'700'000'000'000, 60);
  EXPECT_EQ(d, (ExpiryDeadline{"s1", 61'500, 1'700'000'060'000}));
  // The largest TTL fits; sums saturate instead of wrapping.
  auto big = c.deadline_at(kMax - 10, kMax - 5, UINT32_MAX);
  EXPECT_EQ(big.monotonic_ms, kMax);
  EXPECT_EQ(big.wall_ms, kMax);
  EXPECT_EQ(c.deadline_at(0, 0, UINT32_MAX).wall_ms, int64_t{UINT32_MAX} * 1000);
}

TEST(ExpiryClock, SameSessionUsesTheMonotonicPart) {
  ExpiryClock c = clock_with("s1");
  // A TTL of 0 is due at once.
  auto zero = c.deadline_at(5'000, 1'000, 0);
  EXPECT_TRUE(c.is_expired_at(zero, 5'000, 1'000));
  EXPECT_TRUE(c.is_expired(c.compute_deadline(0)));

  auto d = c.deadline_at(1'000, 10'000'000, 10);  // monotonic 11'000
  EXPECT_FALSE(c.is_expired_at(d, 10'999, 0));
  EXPECT_TRUE(c.is_expired_at(d, 11'000, 0));
  // The wall clock does not matter within the session, even set far ahead or back.
  EXPECT_FALSE(c.is_expired_at(d, 10'999, kMax));
  EXPECT_TRUE(c.is_expired_at(d, 11'000, 0));
  EXPECT_FALSE(c.is_expired(c.compute_deadline(3600)));
}

TEST(ExpiryClock, OtherSessionUsesTheWallClock) {
  ExpiryClock now = clock_with("s2");
  const int64_t wall = 1'700'000'000'000;
  struct Case {
    int64_t wall_ms;
    bool expired;
  };
  const Case cases[] = {
      {wall - 1, true},           {wall, true},
      {wall + 1, false},          {wall + 399 * kDay, false},
      {wall + 400 * kDay, false}, {wall + 400 * kDay + 1, true},
      {wall + 401 * kDay, true},  {kMax, true},
  };
  for (const auto& c : cases) {
    // The monotonic part of an earlier run is ignored, however it compares.
    for (int64_t mono : {int64_t{0}, kMax}) {
      ExpiryDeadline d{"s1", mono, c.wall_ms};
      EXPECT_EQ(now.is_expired_at(d, 0, wall), c.expired) << c.wall_ms - wall << " " << mono;
    }
  }
  // now_wall + 400 days saturates instead of wrapping.
  EXPECT_FALSE(now.is_expired_at(ExpiryDeadline{"s1", 0, kMax}, 0, kMax - 1));
}

TEST(ExpiryClock, CopiesShareStartAndSession) {
  ExpiryClock c;
  ExpiryClock copy = c;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto d = c.compute_deadline(0);
  EXPECT_EQ(d.session_id, copy.session_id());
  EXPECT_GE(d.monotonic_ms, 20);
  EXPECT_TRUE(copy.is_expired(d));
}

}  // namespace
}  // namespace yarvo::core
