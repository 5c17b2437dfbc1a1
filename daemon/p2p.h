// The P2P listener: a TCP listener on all IPv4 interfaces at the configured port, a supervisor
// thread that keeps one bound and served for the life of the process, and one thread per
// incoming connection ("yarvo-p2p", at most 64 at a time). A connection is served only after its
// Noise handshake proved a static key that belongs to a roster peer; then the peer's requests are
// handed to the transfer core one after another until the connection ends, with one line on
// standard output and one event per outcome. Connections from one peer are served one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/fd.h"
#include "core/expiry.h"
#include "core/ipc.h"
#include "daemon/peer_link.h"
#include "daemon/presence.h"
#include "daemon/sqlite_store.h"
#include "net/stream.h"

namespace yarvo::daemon {

class P2pError {
 public:
  enum class Kind {
    Bind,    // "failed to bind the P2P listener on port {}: {}"
    Accept,  // "failed to accept a connection: {}"
  };
  static P2pError bind(uint16_t port, net::IoError error) {
    return P2pError(Kind::Bind, port, std::move(error));
  }
  static P2pError accept(net::IoError error) { return P2pError(Kind::Accept, 0, std::move(error)); }

  Kind kind() const { return kind_; }
  const net::IoError& io_error() const { return error_; }
  std::string message() const;

 private:
  P2pError(Kind kind, uint16_t port, net::IoError error)
      : kind_(kind), port_(port), error_(std::move(error)) {}
  Kind kind_;
  uint16_t port_;
  net::IoError error_;
};

// The pace of a connection's progress events: the first report and the last byte always pass,
// others only once the interval has passed since the last one that did.
class ProgressGate {
 public:
  using Clock = std::chrono::steady_clock;
  ProgressGate(Clock::time_point now, Clock::duration interval)
      : interval_(interval), last_(now - interval) {}
  bool pass(uint64_t bytes, uint64_t total, Clock::time_point now) {
    if (bytes < total && now - last_ < interval_) return false;
    last_ = now;
    return true;
  }

 private:
  Clock::duration interval_;
  Clock::time_point last_;
};

// A bound, listening TCP socket; closed when released.
class P2pListener {
 public:
  explicit P2pListener(int fd) : fd_(fd) {}

  int fd() const { return fd_.get(); }
  // The port the socket is bound to.
  uint16_t port() const;
  [[nodiscard]] std::expected<net::FdStream, net::IoError> accept();

 private:
  base::Fd fd_;
};

namespace p2p {

inline constexpr int kMaxConnections = 64;
inline constexpr int kMaxAcceptFailures = 100;
inline constexpr auto kRebindPause = std::chrono::seconds(5);
inline constexpr auto kAcceptFailurePause = std::chrono::milliseconds(200);
inline constexpr auto kConnectionTimeout = std::chrono::seconds(30);
inline constexpr auto kHandshakeReadTimeout = std::chrono::seconds(5);
inline constexpr auto kHandshakeDeadline = std::chrono::seconds(10);
inline constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// Binds 0.0.0.0 at `port` (0: a port the system chooses) and listens.
[[nodiscard]] std::expected<P2pListener, P2pError> bind(uint16_t port);

// The accept loop: one thread per connection, at most 64 at a time over the link's count.
// Returns only after more than 100 failed accepts in a row.
P2pError serve_incoming(P2pListener& listener, const PeerLink& link, bool auto_accept);

// The supervisor's body: serves `listener` (or a listener bound to `port`, retried every 5 s),
// and binds a new one whenever serving stops. `transport_ok` is true while it serves. Never
// returns.
[[noreturn]] void run_supervisor(std::optional<P2pListener> listener, uint16_t port, PeerLink link,
                                 bool auto_accept, std::shared_ptr<core::LiveHealth> health);

// Serves one accepted connection to its end: handshake against the roster (done within
// kHandshakeDeadline, or `timeout` if that is shorter), then the peer's requests one after
// another while holding the peer's lock. Uses the link's keys, clock, sink, presence table and
// locks; not its factory.
void handle_incoming_connection(net::FdStream stream, const PeerLink& link,
                                SqliteStore& transfer_store, SqliteStore& roster_store,
                                bool auto_accept, std::chrono::milliseconds timeout);

}  // namespace p2p
}  // namespace yarvo::daemon
