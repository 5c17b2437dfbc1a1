// Loopback TCP for tests and benchmarks: a listener on 127.0.0.1 at a port the system chose,
// connections to it, and socket timeouts. Failures end the process: a test cannot go on without
// its sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "net/stream.h"

namespace yarvo::test {

// Prints the errno text for the failing call with perror, labelled by what, then aborts.
inline void require(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::abort();
  }
}

class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd_ >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port stays zero from the value-initialized address, so bind gets a port the system
    // picks; getsockname below reads back which one.
    require(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    require(::listen(fd_, 8) == 0, "listen");
    socklen_t len = sizeof addr;
    require(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  net::FdStream accept() {
    // accept4 sets close-on-exec on the new socket in the same call; the peer address is not
    // collected.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    require(fd >= 0, "accept");
    return net::FdStream(fd);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline net::FdStream connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  require(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
  return net::FdStream(fd);
}

// Both ends of one loopback connection: {connecting side, accepting side}.
inline std::pair<net::FdStream, net::FdStream> tcp_pair() {
  LoopbackListener listener;
  // On loopback, connect returns once the handshake has landed in the listener's backlog, so the
  // accept below finds it without another thread. The listener socket closes only after both ends
  // exist.
  net::FdStream client = connect_loopback(listener.port());
  return {std::move(client), listener.accept()};
}

inline void set_nodelay(int fd) {
  int one = 1;
  require(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0, "TCP_NODELAY");
}

inline void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Splits milliseconds into a timeval, for example 1500 ms gives 1 s and 500000 us.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  // Once set, a read or write that waits longer fails with EAGAIN or EWOULDBLOCK instead of
  // blocking forever.
  require(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0, "SO_RCVTIMEO");
  require(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0, "SO_SNDTIMEO");
}

}  // namespace yarvo::test
