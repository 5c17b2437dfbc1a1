/*
 * Closing for the owning descriptor: reset ignores the result of close(2), while close empties the
 * holder first and returns errno on failure.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace yarvo::base {

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, std::error_code> Fd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

}  // namespace yarvo::base
