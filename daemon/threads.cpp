/*
 * Starts the given body on a detached thread; if std::thread throws std::system_error, it logs the
 * reason and aborts the process.
 */
#include "daemon/threads.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "daemon/log.h"

namespace yarvo::daemon {

void spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    log::diagnostic(fmt::format("failed to spawn thread: {}", e.what()));
    std::abort();
  }
}

}  // namespace yarvo::daemon
