#include "core/dispatcher.h"

#include <algorithm>
#include <limits>

#include "core/expiry.h"

namespace yarvo::core::dispatcher {

int64_t retry_backoff_secs(uint32_t attempts) {
  if (attempts == 0) return 0;
  // Clamp the exponent before shifting: 5 << 6 already exceeds the cap.
  uint32_t exponent = std::min<uint32_t>(attempts - 1, 6);
  return std::min<int64_t>(kBackoffBaseSecs << exponent, kBackoffMaxSecs);
}

bool is_retry_eligible(uint32_t attempts, std::optional<int64_t> last_attempt_ms, int64_t now_ms) {
  if (attempts == 0 || !last_attempt_ms) return true;
  int64_t elapsed;
  if (__builtin_sub_overflow(now_ms, *last_attempt_ms, &elapsed)) {
    elapsed = now_ms < *last_attempt_ms ? std::numeric_limits<int64_t>::min()
                                        : std::numeric_limits<int64_t>::max();
  }
  return elapsed >= retry_backoff_secs(attempts) * 1000;
}

int64_t now_millis() { return wall_now_ms(); }

}  // namespace yarvo::core::dispatcher
