/*
 * Builds each whole line, prefix and line feed included, in one buffer, then writes it with a
 * single fwrite followed by fflush. Diagnostics go to standard error with the "yarvo-daemon: "
 * prefix, and status lines go to standard output without it.
 */
#include "daemon/log.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

namespace yarvo::daemon::log {

void diagnostic(std::string_view text) {
  std::string line = "yarvo-daemon: ";
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void record_lost(std::string_view happened, std::string_view record, std::string_view error) {
  diagnostic(fmt::format("WARNING: {} but {} could not be written: {}", happened, record, error));
}

void status_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace yarvo::daemon::log
