// The store's clock: wall-clock milliseconds since the Unix epoch, as every time column that the
// store writes itself holds them.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace yarvo::store::time {

inline int64_t now_millis() { return base::unix_millis(); }

}  // namespace yarvo::store::time
