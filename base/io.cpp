/*
 * Writes whole buffers through one loop, write_loop, which the write, pwrite and send variants
 * each feed with a single step. The loop retries on EINTR, moves past short writes and turns a
 * zero-byte step into write_zero. send_all first tries send with MSG_NOSIGNAL and falls back to
 * write(2) once ENOTSOCK shows the descriptor is not a socket. The timed variant sends without
 * blocking and polls for room between tries. The IoErrc codes have their own error category.
 */
#include "base/io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace yarvo::base {
namespace {

class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "yarvo.io"; }
  std::string message(int ev) const override {
    switch (static_cast<IoErrc>(ev)) {
      case IoErrc::unexpected_eof:
        return "failed to fill whole buffer";
      case IoErrc::write_zero:
        return "failed to write whole buffer";
    }
    // Reached for a value outside the enumeration.
    return "unknown io error";
  }
};

// Runs one write step until the buffer is gone; write_some(bytes, done) returns what a write
// system call returns.
template <typename WriteSome>
std::expected<void, std::error_code> write_loop(std::span<const uint8_t> bytes,
                                                WriteSome write_some) {
  uint64_t done = 0;
  while (!bytes.empty()) {
    const ssize_t n = write_some(bytes, done);
    if (n < 0) {
      // EINTR retries the same step, which for the timed send also covers an interrupted poll.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) return std::unexpected(make_error_code(IoErrc::write_zero));
    bytes = bytes.subspan(static_cast<size_t>(n));
    // done lets write_all_at place each continuation: after 100 of 250 bytes at offset 1000, the
    // next pwrite starts at 1100.
    done += static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace

const std::error_category& io_category() {
  static const IoCategory category;
  return category;
}

std::error_code make_error_code(IoErrc e) { return {static_cast<int>(e), io_category()}; }

std::expected<void, std::error_code> write_all(int fd, std::span<const uint8_t> bytes) {
  return write_loop(bytes, [fd](std::span<const uint8_t> rest, uint64_t) {
    return ::write(fd, rest.data(), rest.size());
  });
}

std::expected<void, std::error_code> write_all_at(int fd, std::span<const uint8_t> bytes,
                                                  uint64_t offset) {
  return write_loop(bytes, [fd, offset](std::span<const uint8_t> rest, uint64_t done) {
    return ::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(offset + done));
  });
}

std::expected<void, std::error_code> send_all(int fd, std::span<const uint8_t> bytes) {
  // socket is captured by reference, so the switch to write(2) holds for the rest of the loop.
  bool socket = true;
  return write_loop(bytes, [fd, &socket](std::span<const uint8_t> rest, uint64_t) {
    if (socket) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n >= 0 || errno != ENOTSOCK) return n;
      socket = false;
    }
    return ::write(fd, rest.data(), rest.size());
  });
}

std::expected<void, std::error_code> send_all(int fd, std::span<const uint8_t> bytes,
                                              std::chrono::milliseconds room_wait) {
  // Waits beyond INT_MAX milliseconds are clamped, since poll takes an int.
  const int ms = room_wait.count() > INT_MAX ? INT_MAX : static_cast<int>(room_wait.count());
  bool socket = true;
  return write_loop(bytes, [fd, ms, &socket](std::span<const uint8_t> rest, uint64_t) -> ssize_t {
    while (socket) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == ENOTSOCK) {
        socket = false;
        break;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
      pollfd pfd{fd, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, ms);
      if (ready < 0) return -1;  // an interrupted wait is repeated with the send
      if (ready == 0) {
        // A wait that times out sets EAGAIN itself, and the loop passes that on as the error.
        errno = EAGAIN;
        return -1;
      }
    }
    return ::write(fd, rest.data(), rest.size());
  });
}

}  // namespace yarvo::base
