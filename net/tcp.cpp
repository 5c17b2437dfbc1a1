/*
 * Opens outgoing TCP connections and sets socket options. connect creates a non-blocking socket so
 * the attempt can be bounded. It polls for writability in slices, checking the deadline and the
 * cancel callback, then reads the outcome from SO_ERROR. It switches the socket back to blocking
 * before returning it as an owning FdStream. lookup wraps getaddrinfo and removes duplicate
 * addresses, and resolve discards lookup's error text.
 */
#include "net/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace yarvo::net::tcp {

namespace {

// The milliseconds are split into a timeval; for example, 2500 ms gives tv_sec 2 and tv_usec
// 500000.
std::expected<void, IoError> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

std::expected<FdStream, IoError> connect(const SocketAddress& to, std::chrono::milliseconds timeout,
                                         const std::function<bool()>& cancelled) {
  constexpr std::chrono::milliseconds kCancelCheck{100};
  sockaddr_storage addr;
  const socklen_t len = to.to_sockaddr(addr);
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // stream owns the socket from here, so every early return below drops it along with stream.
  FdStream stream(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // EINPROGRESS means the handshake goes on in the background, and any other error fails at
    // once. An immediate success skips the wait entirely.
    if (errno != EINPROGRESS) return std::unexpected(IoError::from_errno(errno));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (cancelled && cancelled()) return std::unexpected(IoError::from_errno(ECANCELED));
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
      // With a callback, 2500 ms left becomes a 100 ms poll, after which cancelled is asked again.
      if (cancelled) left = std::min(left, kCancelCheck);
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      // Retrying recomputes left from the fixed deadline, so interruptions never stretch the
      // limit.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(IoError::from_errno(errno));
      if (n > 0) break;
    }
    // Writability only says the attempt ended; SO_ERROR tells whether it failed, for example with
    // ECONNREFUSED.
    int error = 0;
    socklen_t error_len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
    if (error != 0) return std::unexpected(IoError::from_errno(error));
  }
  // O_NONBLOCK is cleared so callers get a blocking stream, whose waits are then bounded only by
  // set_read_timeout and set_write_timeout.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return stream;
}

std::expected<void, IoError> set_read_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout);
}

std::expected<void, IoError> set_write_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_SNDTIMEO, timeout);
}

std::expected<void, IoError> set_nodelay(int fd) {
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

std::vector<SocketAddress> resolve(const std::string& host, uint16_t port) {
  return lookup(host, port).value_or(std::vector<SocketAddress>{});
}

std::expected<std::vector<SocketAddress>, std::string> lookup(const std::string& host,
                                                              uint16_t port) {
  addrinfo hints{};
  // AF_UNSPEC asks for both IPv4 and IPv6. SOCK_STREAM keeps the resolver from listing each
  // address once per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  std::vector<SocketAddress> out;
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    // With EAI_SYSTEM, the cause is in errno rather than in rc.
    return std::unexpected(rc == EAI_SYSTEM ? IoError::from_errno(errno).message()
                                            : std::string(::gai_strerror(rc)));
  }
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    auto address = SocketAddress::from_sockaddr(a->ai_addr);
    // Entries that from_sockaddr rejects are skipped, and the linear search keeps first-seen order
    // while dropping duplicates.
    if (address && std::find(out.begin(), out.end(), *address) == out.end()) {
      out.push_back(*address);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace yarvo::net::tcp
