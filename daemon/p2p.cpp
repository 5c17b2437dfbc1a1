/*
 * Runs the P2P listener and serves each incoming connection. bind opens an IPv4 listening socket,
 * and serve_incoming accepts on it and starts one detached thread per connection. Those threads
 * are capped by a counter in the PeerLink that every listener sharing the link also uses.
 * run_supervisor keeps a listener bound for the life of the process. On each connection thread,
 * serve_connection opens its stores and calls handle_incoming_connection, which sets socket time
 * limits, authenticates the peer against the roster, and takes the peer's lock. It then passes
 * requests to the transfer core until the connection ends, updating presence and sending events to
 * the link's sink.
 */
#include "daemon/p2p.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "core/transfer.h"
#include "daemon/channel_adapter.h"
#include "daemon/log.h"
#include "net/tcp.h"
#include "net/transport.h"

namespace yarvo::daemon {

namespace {

using proto::IpcEvent;
using proto::IpcResource;

// The resource a received offer is announced under.
IpcResource resource_of(const proto::Offer& offer) {
  // Message offers map to the Message resource; every other item kind is announced as a Transfer.
  return offer.kind == proto::ItemKind::Message ? IpcResource::Message : IpcResource::Transfer;
}

// Gives the connection's place back when its thread ends.
struct CountGuard {
  explicit CountGuard(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
  // The defaulted move leaves the source's pointer null, so only the guard that ends up in the
  // connection thread gives the place back.
  CountGuard(CountGuard&&) noexcept = default;
  CountGuard(const CountGuard&) = delete;
  std::shared_ptr<std::atomic<int>> count;
  ~CountGuard() {
    if (count) count->fetch_sub(1);
  }
};

// Calls the factory twice, so the transfer store and the roster store come from separate
// StorePairs. If either cannot be opened, returning destroys the stream, which closes the
// connection.
void serve_connection(net::FdStream stream, const PeerLink& link, bool auto_accept) {
  auto transfer = link.factory();
  if (!transfer) {
    log::diagnostic(
        fmt::format("could not open the store for an incoming connection: {}", transfer.error()));
    return;
  }
  auto roster = link.factory();
  if (!roster) {
    log::diagnostic(
        fmt::format("could not open the roster for an incoming connection: {}", roster.error()));
    return;
  }
  p2p::handle_incoming_connection(std::move(stream), link, transfer->store, roster->store,
                                  auto_accept, p2p::kConnectionTimeout);
}

}  // namespace

std::string P2pError::message() const {
  switch (kind_) {
    case Kind::Bind:
      return fmt::format("failed to bind the P2P listener on port {}: {}", port_, error_.message());
    case Kind::Accept:
      return fmt::format("failed to accept a connection: {}", error_.message());
  }
  // Reached only for a kind value outside the enum.
  return {};
}

uint16_t P2pListener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Returns 0 if the socket cannot be queried; otherwise the actual port, which is how a caller
  // learns the port chosen after bind(0).
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::expected<net::FdStream, net::IoError> P2pListener::accept() {
  // The peer's address is discarded; CLOEXEC keeps the socket out of any child process.
  int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::unexpected(net::IoError::from_errno(errno));
  return net::FdStream(fd);
}

namespace p2p {

std::expected<P2pListener, P2pError> bind(uint16_t port) {
  auto fail = [port] {
    return std::unexpected(P2pError::bind(port, net::IoError::from_errno(errno)));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail();
  P2pListener listener(fd);
  // A port whose last connections linger in TIME_WAIT can be taken again at once; one that
  // another socket listens on still cannot.
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail();
  if (::listen(fd, SOMAXCONN) != 0) return fail();
  return listener;
}

P2pError serve_incoming(P2pListener& listener, const PeerLink& link, bool auto_accept) {
  // The counter belongs to the link, not the listener, so a listener bound later by the supervisor
  // shares the same 64 places with connections still running from earlier listeners.
  const std::shared_ptr<std::atomic<int>>& count = link.connections;
  int failures = 0;
  for (;;) {
    auto stream = listener.accept();
    if (!stream) {
      // Only consecutive failures count, because the counter is reset on success. With the 200 ms
      // pause, the 101st failure in a row returns after roughly 20 s of failing.
      if (++failures > kMaxAcceptFailures) return P2pError::accept(stream.error());
      log::diagnostic(
          fmt::format("could not accept an incoming P2P connection: {}", stream.error().message()));
      std::this_thread::sleep_for(kAcceptFailurePause);
      continue;
    }
    failures = 0;
    // fetch_add returns the old value: with 64 places taken it returns 64, so the increment is
    // undone and the stream is dropped.
    if (count->fetch_add(1) >= kMaxConnections) {
      count->fetch_sub(1);
      continue;  // the stream closes here, without a word
    }
    // The guard exists only once the place is counted, and it is moved into the thread's lambda.
    CountGuard guard{count};
    try {
      std::thread([guard = std::move(guard), stream = std::move(*stream), link,
                   auto_accept]() mutable {
        ::pthread_setname_np(::pthread_self(), "yarvo-p2p");
        serve_connection(std::move(stream), link, auto_accept);
      }).detach();
    } catch (const std::system_error& e) {
      log::diagnostic(
          fmt::format("could not start a thread for an incoming connection: {}", e.what()));
    }
  }
}

void run_supervisor(std::optional<P2pListener> listener, uint16_t port, PeerLink link,
                    bool auto_accept, std::shared_ptr<core::LiveHealth> health) {
  for (;;) {
    // Retries binding every 5 s with no limit, so this loop can wait indefinitely while the port
    // stays taken.
    while (!listener) {
      if (auto bound = bind(port)) {
        listener = std::move(*bound);
      } else {
        std::this_thread::sleep_for(kRebindPause);
      }
    }
    health->transport_ok.store(true, std::memory_order_relaxed);
    P2pError stopped = serve_incoming(*listener, link, auto_accept);
    log::diagnostic(fmt::format("P2P listener stopped, restarting it: {}", stopped.message()));
    health->transport_ok.store(false, std::memory_order_relaxed);
    // Closes the failed socket before binding a new one; connection threads keep their own streams
    // and go on running.
    listener.reset();
  }
}

void handle_incoming_connection(net::FdStream stream, const PeerLink& link,
                                SqliteStore& transfer_store, SqliteStore& roster_store,
                                bool auto_accept, std::chrono::milliseconds timeout) {
  // The whole handshake must finish by min(timeout, 10 s) from now; with a 300 ms timeout, the
  // deadline is 300 ms away.
  const auto handshake_deadline = std::chrono::steady_clock::now() +
                                  std::min<std::chrono::milliseconds>(timeout, kHandshakeDeadline);
  const StaticKeypair& keys = link.keys;
  const core::ExpiryClock& clock = link.clock;
  const EventSink& sink = link.sink;
  Presence& presence = *link.presence;
  // 1-3. Socket options, through a handle of our own: the stream itself moves into the channel.
  net::FdStream options(::fcntl(stream.fd(), F_DUPFD_CLOEXEC, 0));
  if (options.fd() < 0) {
    log::diagnostic(fmt::format("failed to prepare an incoming P2P connection: {}",
                                net::IoError::from_errno(errno).message()));
    return;
  }
  // Not fatal: the connection proceeds with write coalescing left on.
  if (auto r = net::tcp::set_nodelay(options.fd()); !r) {
    log::diagnostic(
        fmt::format("failed to disable write coalescing on an incoming P2P connection: {}",
                    r.error().message()));
  }
  // Each handshake read waits at most min(timeout, 5 s), so a silent client is dropped before the
  // overall deadline.
  const auto handshake_timeout =
      std::min<std::chrono::milliseconds>(timeout, kHandshakeReadTimeout);
  if (auto r = net::tcp::set_read_timeout(options.fd(), handshake_timeout); !r) {
    log::diagnostic(fmt::format("failed to set a read timeout on an incoming P2P connection: {}",
                                r.error().message()));
    return;
  }
  if (auto r = net::tcp::set_write_timeout(options.fd(), timeout); !r) {
    log::diagnostic(fmt::format("failed to set a write timeout on an incoming P2P connection: {}",
                                r.error().message()));
    return;
  }

  // 4-5. The handshake accepts roster peers only; the peer is looked up again after it.
  auto in_roster = [&roster_store](std::span<const uint8_t, 32> key) {
    return roster_store.peer_id_for_static(key).has_value();
  };
  auto channel = net::transport::accept_responder(
      std::move(stream), std::span<const uint8_t, 32>(keys.private_key.data(), 32), in_roster,
      handshake_deadline);
  if (!channel) {
    log::diagnostic(
        fmt::format("rejected an incoming P2P connection: {}", channel.error().message()));
    return;
  }
  auto found = roster_store.peer_id_for_static(channel->remote_static);
  if (!found) {
    log::diagnostic(
        "incoming connection passed the handshake but its roster entry vanished \u2014 dropping");
    return;
  }
  const std::string peer = found->text();

  // From here on the peer may stay silent between requests for the whole time-out.
  if (auto r = net::tcp::set_read_timeout(options.fd(), timeout); !r) {
    log::diagnostic(fmt::format("failed to set a read timeout on a connection from {}: {}", peer,
                                r.error().message()));
    return;
  }

  // Presence.
  if (presence.seen(peer)) sink(changed(IpcResource::Peer, peer));

  // One connection per peer at a time.
  NetChannel net_channel(std::move(*channel));
  // Taken after the handshake and held to the end of the function. A second connection from the
  // same peer therefore completes its handshake, then blocks here until the first one ends.
  std::shared_ptr<std::mutex> peer_mutex = link.locks->for_peer(peer);
  std::lock_guard serial(*peer_mutex);

  // At most one progress event per interval, and always the last byte.
  ProgressGate gate(ProgressGate::Clock::now(), kProgressInterval);
  // Captures gate by reference, so this callback is valid only inside this function.
  const core::ProgressFn progress = [&](std::string_view item_id, uint64_t bytes, uint64_t total) {
    if (!gate.pass(bytes, total, ProgressGate::Clock::now())) return;
    sink(IpcEvent{IpcEvent::Progress{std::string(item_id), bytes, total}});
  };

  // The peer's requests, until the connection ends.
  for (bool first = true;; first = false) {
    auto outcome = core::transfer::receive_next_inbound(net_channel, transfer_store, clock, peer,
                                                        peer, auto_accept, progress);
    if (!outcome) {
      // A channel error on the first request means the peer hung up without asking anything, as a
      // probe does. That ends the connection with no log line and no Transfer event.
      if (first && outcome.error().is<core::TransferError::Channel>()) return;
      log::status_line(fmt::format("yarvo-daemon: P2P connection from {} ended: {}", peer,
                                   outcome.error().message()));
      // Any other end produces one status line plus a Transfer change with no id.
      sink(changed(IpcResource::Transfer, std::nullopt));
      return;
    }
    // Every successful request refreshes the peer's last-seen time, whatever its outcome.
    presence.seen_at(peer, base::unix_millis());
    // Each recognised outcome writes one status line and one change event; an outcome matching
    // none of these branches produces neither.
    if (const auto* r = outcome->get_if<core::InboundOutcome::Received>()) {
      const std::string& id = r->offer.item_id.text();
      log::status_line(fmt::format("yarvo-daemon: received item {} from {}", id, peer));
      sink(changed(resource_of(r->offer), id));
    } else if (const auto* a = outcome->get_if<core::InboundOutcome::AwaitingDecision>()) {
      const std::string& id = a->offer.item_id.text();
      log::status_line(fmt::format(
          "yarvo-daemon: offer {} from {} is held for a local accept/reject", id, peer));
      sink(changed(resource_of(a->offer), id));
    } else if (const auto* j = outcome->get_if<core::InboundOutcome::Rejected>()) {
      log::status_line(
          fmt::format("yarvo-daemon: offer {} from {} was declined locally", j->item_id, peer));
      sink(changed(IpcResource::Transfer, j->item_id));
    } else if (const auto* o = outcome->get_if<core::InboundOutcome::OpenedReceipt>()) {
      log::status_line(fmt::format("yarvo-daemon: {} reported opening item {}", peer, o->item_id));
      sink(changed(IpcResource::Transfer, o->item_id));
    }
  }
}

}  // namespace p2p
}  // namespace yarvo::daemon
