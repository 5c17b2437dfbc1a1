// The wall clock as every layer records it: milliseconds since the Unix epoch.
#pragma once

#include <cstdint>

namespace yarvo::base {

// Whole seconds × 1000 plus the sub-second nanoseconds ÷ 1,000,000 (truncated); 0 when the system
// clock reads before the epoch.
int64_t unix_millis();

}  // namespace yarvo::base
