/*
 * Converts the system clock to Unix milliseconds by way of nanoseconds, clamping times before the
 * epoch to 0.
 */
#include "base/clock.h"

#include <chrono>

namespace yarvo::base {

int64_t unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (nanos < 0) return 0;
  return nanos / 1'000'000'000 * 1000 + nanos % 1'000'000'000 / 1'000'000;
}

}  // namespace yarvo::base
