/*
 * Implements FdStream with two handles on one descriptor: owned_ carries ownership, while fd_ is
 * what reads and writes use. A borrowed stream has an empty owned_ and a live fd_, and a
 * moved-from, released or closed stream keeps -1.
 */
#include "net/stream.h"

#include <errno.h>
#include <unistd.h>

#include <utility>

namespace yarvo::net {
FdStream FdStream::borrow(int fd) {
  FdStream s;
  s.fd_ = fd;
  return s;
}

FdStream::FdStream(FdStream&& other) noexcept
    : owned_(std::move(other.owned_)), fd_(std::exchange(other.fd_, -1)) {}

FdStream& FdStream::operator=(FdStream&& other) noexcept {
  owned_ = std::move(other.owned_);
  fd_ = std::exchange(other.fd_, -1);
  return *this;
}

int FdStream::release() {
  // Ownership is dropped without closing, then fd_ is handed back and -1 is left behind.
  owned_.release();
  return std::exchange(fd_, -1);
}

void FdStream::close() {
  owned_.reset();
  fd_ = -1;
}

std::expected<size_t, IoError> FdStream::read(std::span<uint8_t> dst) {
  ssize_t n = ::read(fd_, dst.data(), dst.size());
  if (n < 0) return std::unexpected(IoError::from_errno(errno));
  // A count of zero passes through unchanged, since ::read returns 0 at end of file.
  return static_cast<size_t>(n);
}

std::expected<void, IoError> FdStream::write_all(std::span<const uint8_t> src) {
  if (auto written = base::send_all(fd_, src); !written) {
    return std::unexpected(IoError{written.error(), {}});
  }
  return {};
}

}  // namespace yarvo::net
