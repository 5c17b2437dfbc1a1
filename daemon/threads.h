// Starting the daemon's detached threads. A thread that cannot be started is not a condition the
// daemon runs on without: the process ends at once with a line saying so.
#pragma once

#include <functional>

namespace yarvo::daemon {

// Starts `body` on a new detached thread; on failure prints "failed to spawn thread: {}" and
// aborts.
void spawn_detached(std::function<void()> body);

}  // namespace yarvo::daemon
