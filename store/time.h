// The store's clock: wall-clock milliseconds since the Unix epoch, as every time column that the
// store writes itself holds them.
#pragma once

#include <cstdint>

namespace yarvo::store::time {

// Whole seconds × 1000 plus the sub-second nanoseconds ÷ 1,000,000 (truncated); 0 when the
// system clock reads before the epoch.
int64_t now_millis();

}  // namespace yarvo::store::time
