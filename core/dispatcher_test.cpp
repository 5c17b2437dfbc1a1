// Retry pacing of outbox entries.
#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <limits>

namespace yarvo::core::dispatcher {
namespace {

TEST(Backoff, DoublesFromFiveSecondsUpToFiveMinutes) {
  const std::pair<uint32_t, int64_t> cases[] = {
      {0, 0},   {1, 5},    {2, 10},   {3, 20},   {4, 40},   {5, 80},    {6, 160},          {7, 300},
      {8, 300}, {33, 300}, {63, 300}, {64, 300}, {65, 300}, {200, 300}, {UINT32_MAX, 300},
  };
  for (auto [n, secs] : cases) EXPECT_EQ(retry_backoff_secs(n), secs) << n;
}

TEST(Backoff, Eligibility) {
  const int64_t t = 1'700'000'000'000;
  EXPECT_TRUE(is_retry_eligible(0, t, t));
  EXPECT_TRUE(is_retry_eligible(5, std::nullopt, t));
  EXPECT_FALSE(is_retry_eligible(1, t, t + 4'999));
  EXPECT_TRUE(is_retry_eligible(1, t, t + 5'000));
  EXPECT_FALSE(is_retry_eligible(7, t, t + 299'999));
  EXPECT_TRUE(is_retry_eligible(7, t, t + 300'000));
  EXPECT_FALSE(is_retry_eligible(200, t, t + 299'999));
  EXPECT_TRUE(is_retry_eligible(200, t, t + 300'000));
  // A last attempt in the future (clock set back) waits the full time from then.
  EXPECT_FALSE(is_retry_eligible(1, t + 10'000, t));
  EXPECT_TRUE(is_retry_eligible(1, t + 10'000, t + 15'000));
  // Extreme times do not overflow.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_FALSE(is_retry_eligible(1, kMax, kMin));
  EXPECT_TRUE(is_retry_eligible(1, kMin, kMax));
}

}  // namespace
}  // namespace yarvo::core::dispatcher
