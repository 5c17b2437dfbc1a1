#include "net/stream.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace yarvo::net {
FdStream FdStream::borrow(int fd) {
  FdStream s;
  s.fd_ = fd;
  s.owned_ = false;
  return s;
}

FdStream::FdStream(FdStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, false)) {}

FdStream& FdStream::operator=(FdStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

FdStream::~FdStream() { close(); }

int FdStream::release() {
  owned_ = false;
  return std::exchange(fd_, -1);
}

void FdStream::close() {
  if (owned_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
  owned_ = false;
}

std::expected<size_t, IoError> FdStream::read(std::span<uint8_t> dst) {
  ssize_t n = ::read(fd_, dst.data(), dst.size());
  if (n < 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<size_t>(n);
}

std::expected<void, IoError> FdStream::write_all(std::span<const uint8_t> src) {
  bool socket = true;
  while (!src.empty()) {
    ssize_t n;
    if (socket) {
      n = ::send(fd_, src.data(), src.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = ::write(fd_, src.data(), src.size());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError{make_error_code(base::IoErrc::write_zero), {}});
    src = src.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace yarvo::net
