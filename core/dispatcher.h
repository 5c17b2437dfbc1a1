// Delivery pacing of the outbox: how long an entry waits after its counted attempts before it is
// tried again.
#pragma once

#include <cstdint>
#include <optional>

namespace yarvo::core::dispatcher {

inline constexpr int64_t kBackoffBaseSecs = 5;
inline constexpr int64_t kBackoffMaxSecs = 300;

// The wait after `attempts` counted attempts: none for 0, then 5 x 2^(n-1) seconds capped at
// 300 s (5, 10, 20, 40, 80, 160, 300, 300, ...).
int64_t retry_backoff_secs(uint32_t attempts);

// True when the entry may be tried now. An entry never attempted, or without a recorded time,
// is eligible; a last attempt in the future (clock set back) counts from that time.
bool is_retry_eligible(uint32_t attempts, std::optional<int64_t> last_attempt_ms, int64_t now_ms);

// The system clock in Unix milliseconds; 0 when it reads before 1970.
int64_t now_millis();

}  // namespace yarvo::core::dispatcher
