/*
 * Creates the listening Unix-domain socket behind the local IPC protocol, hands out accepted
 * connections, and bounds how long reads and writes on them may wait. bind checks the path,
 * removes whatever is there, binds, listens and narrows the file's mode to 0600. The Listener it
 * returns owns both the descriptor and the path, and removes the file when it is closed,
 * reassigned or destroyed. set_timeout sets socket timeouts through setsockopt, while
 * DeadlineReader measures a steady-clock deadline on each read. reader_with_read_timeout must set
 * the socket's read timeout before the reader's deadline is taken.
 */
#include "net/local_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>

namespace yarvo::net::local_ipc {
namespace {

// Ties kMaxPathBytes to this platform's sun_path, so the length check below matches the memcpy in
// bind; a platform with another size fails to build.
static_assert(sizeof(sockaddr_un::sun_path) == kMaxPathBytes);

IoError invalid_input(std::string text) {
  return IoError{std::make_error_code(std::errc::invalid_argument), std::move(text)};
}

// The NUL test comes first, so a path that is both too long and holds a NUL reports the NUL. A
// path of exactly 108 bytes passes; bind then gives the kernel its length in place of a
// terminator.
std::expected<void, IoError> check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(invalid_input("filesystem paths cannot contain interior nuls"));
  }
  if (path.size() > kMaxPathBytes) {
    return std::unexpected(
        invalid_input("local socket name length exceeds capacity of sun_path of sockaddr_un"));
  }
  return {};
}

// Sets one of the socket's timeouts (SO_RCVTIMEO or SO_SNDTIMEO); nullopt means none.
std::expected<void, IoError> set_timeout(FdStream& connection, int option,
                                         std::optional<std::chrono::nanoseconds> duration) {
  // A zero timeval clears a timeout, so nullopt leaves tv as it is and removes any earlier
  // timeout.
  timeval tv{0, 0};
  if (duration) {
    if (duration->count() <= 0) {
      return std::unexpected(invalid_input("a zero or negative timeout is not allowed"));
    }
    // Rounded up: a zero timeval would mean no timeout at all.
    const auto us = std::chrono::ceil<std::chrono::microseconds>(*duration).count();
    // For example, 1500000 us becomes 1 s and 500000 us, and 1 ns rounds up to 1 us, never to
    // zero.
    tv = timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  }
  if (::setsockopt(connection.fd(), SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

// The source's path is emptied so it no longer names the socket file this listener now owns.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // This listener's own socket and file are released first, before the other's are taken.
    close();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Listener::~Listener() { close(); }

void Listener::close() {
  // A listener whose descriptor is already gone returns here, so it does not remove a file a
  // second time.
  if (!fd_.valid()) return;
  fd_.reset();
  ::unlink(path_.c_str());
  path_.clear();
}

std::expected<Listener, IoError> bind(std::string_view path) {
  if (auto ok = check_path(path); !ok) return std::unexpected(ok.error());
  const std::string p(path);
  struct stat st;
  // stat follows symbolic links, but unlink removes the name itself. A failed unlink is not
  // checked, so a directory stays in place and bind then fails with EADDRINUSE.
  if (::stat(p.c_str(), &st) == 0) ::unlink(p.c_str());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  // The length counts no terminating NUL. addr was zeroed, so shorter paths are terminated anyway.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size());

  // Until the Listener exists, base::Fd closes the socket on each early return.
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  // The socket file exists from here on; the listener removes it if a later step fails.
  Listener listener(std::move(fd), p);
  // The kernel caps the backlog at its own maximum.
  if (::listen(listener.fd(), INT_MAX) != 0) return std::unexpected(IoError::from_errno(errno));
  // The mode is set after bind, so it does not depend on the umask. If chmod fails, the listener
  // is destroyed, which removes the file.
  if (::chmod(p.c_str(), 0600) != 0) return std::unexpected(IoError::from_errno(errno));
  return listener;
}

// Only EINTR is retried. The peer's address is not requested.
std::expected<FdStream, IoError> accept(const Listener& listener) {
  while (true) {
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return FdStream(fd);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<void, IoError> set_timeouts(FdStream& connection,
                                          std::optional<std::chrono::nanoseconds> duration) {
  // If the read timeout cannot be set, the write timeout is left untouched.
  if (auto set = set_timeout(connection, SO_RCVTIMEO, duration); !set) return set;
  return set_timeout(connection, SO_SNDTIMEO, duration);
}

std::expected<void, IoError> set_write_timeout(FdStream& connection,
                                               std::chrono::nanoseconds duration) {
  return set_timeout(connection, SO_SNDTIMEO, duration);
}

// Without first_read_waits, every read takes the nonblocking path followed by poll.
DeadlineReader reader_with_deadline(FdStream& connection, std::chrono::nanoseconds duration) {
  return DeadlineReader(connection, std::chrono::steady_clock::now() + duration);
}

std::expected<DeadlineReader, IoError> reader_with_read_timeout(FdStream& connection,
                                                                std::chrono::nanoseconds duration) {
  if (auto set = set_timeout(connection, SO_RCVTIMEO, duration); !set) {
    return std::unexpected(set.error());
  }
  // Set before the deadline is taken: a wait the timeout ends cannot outlast the deadline by more
  // than the timer's rounding.
  return DeadlineReader(connection, std::chrono::steady_clock::now() + duration, true);
}

// left is measured once on entry. A read at or past the deadline fails with EAGAIN without
// touching the socket.
std::expected<size_t, IoError> DeadlineReader::read(std::span<uint8_t> dst) {
  const auto left = deadline_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(IoError::from_errno(EAGAIN));
  }
  // exchange clears the flag, so only the first read blocks in recv. When the socket timeout runs
  // out, recv's own EAGAIN is returned. An EINTR is retried only while the deadline has not
  // passed.
  if (std::exchange(wait_in_socket_, false)) {
    // The socket's read timeout, no longer than what is left, bounds this wait.
    for (;;) {
      const ssize_t n = ::recv(connection_.fd(), dst.data(), dst.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
      if (std::chrono::steady_clock::now() >= deadline_) {
        return std::unexpected(IoError::from_errno(EAGAIN));
      }
    }
  }
  // What is there already costs one system call and no wait.
  for (;;) {
    const ssize_t n = ::recv(connection_.fd(), dst.data(), dst.size(), MSG_DONTWAIT);
    // 0 here is the peer's end of input and is returned as such.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // When nothing is waiting, or the descriptor is not a socket, the code falls through to poll
    // and a plain read.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK) break;
    return std::unexpected(IoError::from_errno(errno));
  }
  // Rounding up keeps poll from returning just before the deadline: with 1.2 ms left it waits 2
  // ms. The count is clamped to fit poll's int.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
  pollfd pfd{connection_.fd(), POLLIN, 0};
  const auto ms = wait.count();
  const int ready = ::poll(&pfd, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  // An interrupted poll comes back as an EINTR error, which read_frame_with_max repeats.
  if (ready < 0) return std::unexpected(IoError::from_errno(errno));
  if (ready == 0) return std::unexpected(IoError::from_errno(EAGAIN));
  // Readiness also covers a hangup or an error, which this read then reports.
  return connection_.read(dst);
}

std::expected<void, IoError> TimedWriter::write_all(std::span<const uint8_t> src) {
  // Rounding up means a positive timeout never becomes a zero wait: 150 ms stays 150 ms, and 1 ns
  // becomes 1 ms.
  const auto room_wait = std::chrono::ceil<std::chrono::milliseconds>(timeout_);
  if (auto sent = base::send_all(connection_.fd(), src, room_wait); !sent) {
    // The error code from send_all is wrapped with no text of its own.
    return std::unexpected(IoError{sent.error(), {}});
  }
  return {};
}

// unlink's result is discarded, so a missing file or any other failure passes silently.
void cleanup(std::string_view path) {
  // A path with a NUL byte names no file; cutting it there would name another one.
  if (path.find('\0') != std::string_view::npos) return;
  ::unlink(std::string(path).c_str());
}

}  // namespace yarvo::net::local_ipc
