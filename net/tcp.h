// Outgoing TCP connections and the socket options both ends of a peer connection set: a connect
// that gives up after a time limit, read and write timeouts, write coalescing off, and name
// resolution through the system resolver.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "net/addr.h"
#include "net/stream.h"

namespace yarvo::net::tcp {

// A blocking, connected stream to `to`, or the error of the attempt; a connection not made
// within `timeout` fails with ETIMEDOUT. `cancelled`, when given, is asked at least every 100 ms
// while the attempt waits; once it says yes the attempt fails with ECANCELED.
[[nodiscard]] std::expected<FdStream, IoError> connect(const SocketAddress& to,
                                                       std::chrono::milliseconds timeout,
                                                       const std::function<bool()>& cancelled = {});

// SO_RCVTIMEO and SO_SNDTIMEO.
[[nodiscard]] std::expected<void, IoError> set_read_timeout(int fd,
                                                            std::chrono::milliseconds timeout);
std::expected<void, IoError> set_write_timeout(int fd, std::chrono::milliseconds timeout);
// TCP_NODELAY on.
[[nodiscard]] std::expected<void, IoError> set_nodelay(int fd);

// Every address the system resolver gives for "host:port", in its order (duplicates dropped);
// empty when the name does not resolve.
std::vector<SocketAddress> resolve(const std::string& host, uint16_t port);
// The same, with the resolver's error text when the name does not resolve.
[[nodiscard]] std::expected<std::vector<SocketAddress>, std::string> lookup(const std::string& host,
                                                                            uint16_t port);

}  // namespace yarvo::net::tcp
