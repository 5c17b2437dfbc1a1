#include "daemon/log.h"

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

void status_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace yarvo::daemon::log
