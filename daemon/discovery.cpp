/*
 * Finds peers through mDNS browse events, keeps their services in a bounded DiscoveredPeers table,
 * and delivers queued outbox items to them. A resolved service with a known sealing key starts a
 * detached delivery thread; a periodic sweep does the same for tabled peers with pending work, and
 * a presence loop probes peers whose contact is due and announces reachability changes. open_route
 * tries the last working address still advertised, then every service's candidates, then resolved
 * host names, all under one deadline. InFlight sets allow one delivery and one probe per
 * fingerprint; each loop and delivery thread opens its own store through the link's factory.
 */
#include "daemon/discovery.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "core/dispatcher.h"
#include "daemon/channel_adapter.h"
#include "daemon/log.h"
#include "daemon/p2p.h"
#include "net/tcp.h"

namespace yarvo::daemon {

using proto::IpcEvent;
using proto::IpcResource;

// True when the address is among the service's own candidate addresses; used to spare the service
// that holds the peer's last working address.
bool DiscoveredPeers::holds(const Service& service,
                            const std::optional<net::SocketAddress>& address) {
  if (!address) return false;
  const auto candidates = discovery::candidate_addresses(service.peer);
  return std::find(candidates.begin(), candidates.end(), *address) != candidates.end();
}

// Tells whether recording this peer would need room: true only when the table is at capacity and
// none of the fingerprint's kept services has the same full name. The caller reads the roster only
// then.
bool DiscoveredPeers::full_without(const net::DiscoveredPeer& peer) const {
  if (!peer.fingerprint) return false;
  std::lock_guard lock(mu_);
  if (size_ < capacity_) return false;
  auto it = peers_.find(*peer.fingerprint);
  return it == peers_.end() ||
         std::none_of(it->second.services.begin(), it->second.services.end(),
                      [&](const Service& s) { return s.peer.fullname == peer.fullname; });
}

// Stores or refreshes one service of a peer; services are grouped by fingerprint, told apart by
// full name and stamped with a rising order. Returns false when the peer has no fingerprint or the
// table is full and no room can be made.
bool DiscoveredPeers::record(const net::DiscoveredPeer& peer,
                             const std::unordered_set<std::string>& roster) {
  if (!peer.fingerprint) return false;
  const std::string& fingerprint = *peer.fingerprint;
  std::lock_guard lock(mu_);
  // operator[] may create an empty entry here; the refusal path below erases it again.
  Entry& entry = peers_[fingerprint];
  auto& services = entry.services;
  // A live service replaces what was kept of the ones that went away.
  size_ -= static_cast<size_t>(std::erase_if(
      services, [&](const Service& s) { return s.gone && s.peer.fullname != peer.fullname; }));
  const uint64_t order = next_order_++;
  auto same = std::find_if(services.begin(), services.end(),
                           [&](const Service& s) { return s.peer.fullname == peer.fullname; });
  // A service seen again is refreshed in place with a new order and its gone mark cleared; size_
  // stays the same.
  if (same != services.end()) {
    *same = Service{peer, order, false};
    return true;
  }
  // At the per-peer limit a service is overwritten rather than added, so size_ stays the same; if
  // every kept service holds the reached address, the first one is overwritten.
  if (services.size() >= kMaxServicesPerPeer) {
    // The oldest that does not hold the address that last worked makes room.
    auto oldest = services.end();
    for (auto it = services.begin(); it != services.end(); ++it) {
      if (holds(*it, entry.reached)) continue;
      if (oldest == services.end() || it->order < oldest->order) oldest = it;
    }
    if (oldest == services.end()) oldest = services.begin();
    *oldest = Service{peer, order, false};
    return true;
  }
  // A full table makes room only for a roster peer, by evicting the oldest service of the first
  // non-roster peer, in table order, that has any; others are refused. Example: roster peer X
  // arrives while non-roster Y holds services of order 4 and 9, so Y's order-4 service goes and Y
  // stays with one.
  if (size_ >= capacity_) {
    auto stranger = peers_.end();
    if (roster.contains(fingerprint)) {
      stranger = std::find_if(peers_.begin(), peers_.end(), [&](const auto& e) {
        return !e.second.services.empty() && !roster.contains(e.first);
      });
    }
    if (stranger == peers_.end()) {
      // Refused peers leave no empty entry behind.
      if (services.empty()) peers_.erase(fingerprint);
      return false;
    }
    auto& theirs = stranger->second.services;
    theirs.erase(std::min_element(theirs.begin(), theirs.end(),
                                  [](const auto& a, const auto& b) { return a.order < b.order; }));
    --size_;
    if (theirs.empty()) peers_.erase(stranger);
  }
  peers_[fingerprint].services.push_back(Service{peer, order, false});
  ++size_;
  return true;
}

// Retires a service by full name and returns every fingerprint that had one of that name. The
// service is erased when the peer has another live one; otherwise it is only marked gone, so its
// addresses stay usable for routing and it still counts in size_.
std::vector<std::string> DiscoveredPeers::remove_named(std::string_view fullname) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& [fingerprint, entry] : peers_) {
    auto& services = entry.services;
    auto it = std::find_if(services.begin(), services.end(),
                           [&](const Service& s) { return s.peer.fullname == fullname; });
    if (it == services.end()) continue;
    out.push_back(fingerprint);
    const bool others_live = std::any_of(services.begin(), services.end(),
                                         [&](const Service& s) { return &s != &*it && !s.gone; });
    if (others_live) {
      services.erase(it);
      --size_;
    } else {
      it->gone = true;
    }
  }
  return out;
}

// Remembers the address that last completed a connection; fingerprints not in the table are
// ignored.
void DiscoveredPeers::reached(const std::string& fingerprint, const net::SocketAddress& address) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(fingerprint);
  if (it != peers_.end()) it->second.reached = address;
}

// Builds the route from live services when any exist, otherwise from the gone ones, newest first.
// Example: services of order 3 (live), 5 (gone) and 7 (live) give 7 then 3.
PeerRoute DiscoveredPeers::route_of(const std::string& fingerprint, const Entry& entry) {
  PeerRoute route{fingerprint, {}, entry.reached};
  std::vector<const Service*> chosen;
  const bool any_live = std::any_of(entry.services.begin(), entry.services.end(),
                                    [](const Service& s) { return !s.gone; });
  for (const Service& s : entry.services) {
    if (s.gone != any_live) chosen.push_back(&s);
  }
  std::sort(chosen.begin(), chosen.end(),
            [](const Service* a, const Service* b) { return a->order > b->order; });
  for (const Service* s : chosen) route.services.push_back(s->peer);
  return route;
}

std::optional<PeerRoute> DiscoveredPeers::route(std::string_view fingerprint) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(std::string(fingerprint));
  if (it == peers_.end()) return std::nullopt;
  return route_of(it->first, it->second);
}

std::vector<PeerRoute> DiscoveredPeers::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<PeerRoute> out;
  out.reserve(peers_.size());
  for (const auto& [fingerprint, entry] : peers_) out.push_back(route_of(fingerprint, entry));
  return out;
}

// Returns false when the fingerprint is already present, so callers start at most one job per
// fingerprint.
bool InFlight::add(const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  return fingerprints_.insert(fingerprint).second;
}

void InFlight::remove(const std::string& fingerprint) {
  {
    std::lock_guard lock(mu_);
    fingerprints_.erase(fingerprint);
  }
  cv_.notify_all();
}

// Blocks until none of the given fingerprints is present or the deadline passes, returning false
// if some remain; an empty list returns true at once.
bool InFlight::wait_gone(const std::vector<std::string>& fingerprints,
                         std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] {
    return std::none_of(fingerprints.begin(), fingerprints.end(),
                        [&](const std::string& f) { return fingerprints_.contains(f); });
  });
}

namespace discovery {

namespace {

std::string attempt_text(const net::SocketAddress& address, const std::string& error) {
  return fmt::format("{} ({})", address.to_string(), error);
}

// One address: connect, options, handshake, options for the transfer. The error text of the
// step that failed.
// Each limit is cut to what is left before `deadline`.
std::expected<Channel, std::string> attempt(const net::SocketAddress& address,
                                            std::span<const uint8_t, 32> private_key,
                                            std::span<const uint8_t, 32> peer_key,
                                            const ConnectTimeouts& timeouts,
                                            std::chrono::steady_clock::time_point deadline) {
  // Time left before the overall deadline, rounded up, capped at the step's own limit and never
  // below 1 ms, so a lapsed deadline still yields a nonzero timeout. Example: a 3000 ms limit with
  // 1200.4 ms left gives 1201 ms.
  auto left = [&](std::chrono::milliseconds limit) {
    const auto rest =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(std::chrono::milliseconds(1), std::min(limit, rest));
  };
  auto stream = net::tcp::connect(address, left(timeouts.connect));
  if (!stream) return std::unexpected(stream.error().message());
  // A close-on-exec duplicate of the socket's descriptor lets options be set after the stream is
  // moved into the handshake; options set through either descriptor apply to the same socket.
  net::FdStream options(::fcntl(stream->fd(), F_DUPFD_CLOEXEC, 0));
  if (options.fd() < 0) return std::unexpected(net::IoError::from_errno(errno).message());
  if (auto r = net::tcp::set_nodelay(options.fd()); !r) return std::unexpected(r.error().message());
  if (auto r = net::tcp::set_read_timeout(options.fd(), left(timeouts.handshake_io)); !r) {
    return std::unexpected(r.error().message());
  }
  if (auto r = net::tcp::set_write_timeout(options.fd(), left(timeouts.handshake_io)); !r) {
    return std::unexpected(r.error().message());
  }
  // The handshake ends at the sooner of its own total limit and the overall deadline.
  const auto handshake_deadline =
      std::min(deadline, std::chrono::steady_clock::now() + timeouts.handshake_total);
  auto channel =
      net::transport::connect_initiator(std::move(*stream), private_key, peer_key,
                                        net::transport::accept_every_key(), handshake_deadline);
  if (!channel) return std::unexpected(channel.error().message());
  // Once the handshake succeeds, the transfer timeouts replace the handshake ones and are not cut
  // to the connect deadline.
  if (auto r = net::tcp::set_read_timeout(options.fd(), timeouts.transfer_io); !r) {
    return std::unexpected(r.error().message());
  }
  if (auto r = net::tcp::set_write_timeout(options.fd(), timeouts.transfer_io); !r) {
    return std::unexpected(r.error().message());
  }
  return std::move(*channel);
}

// Gives the fingerprint back to the in-flight set when its delivery thread ends.
struct InFlightGuard {
  std::shared_ptr<InFlight> in_flight;
  std::string fingerprint;
  InFlightGuard(std::shared_ptr<InFlight> set, std::string fp)
      : in_flight(std::move(set)), fingerprint(std::move(fp)) {}
  // A moved-from shared_ptr is empty, so only the last owner removes the fingerprint; copying is
  // deleted for the same reason.
  InFlightGuard(InFlightGuard&& other) noexcept
      : in_flight(std::move(other.in_flight)), fingerprint(std::move(other.fingerprint)) {}
  InFlightGuard(const InFlightGuard&) = delete;
  ~InFlightGuard() {
    if (in_flight) in_flight->remove(fingerprint);
  }
};

// Logs every failed attempt joined by commas, records the contact failure, and announces the peer
// when that call returns true.
void report_unreachable(const std::string& fingerprint, const std::vector<std::string>& attempts,
                        const PeerLink& link) {
  std::string tried;
  for (const std::string& a : attempts) {
    if (!tried.empty()) tried += ", ";
    tried += a;
  }
  log::diagnostic(fmt::format("could not reach peer {}: tried {}", fingerprint, tried));
  if (link.presence->contact_failed_at(fingerprint, base::unix_millis())) {
    announce_peer(link.sink, fingerprint);
  }
}

// The status line counts four lists and is printed only when one of them is non-empty; delivered
// receipts emit change events but are not counted. An id in several lists gets one event per list.
void publish_outcome(const std::string& fingerprint, const core::DrainOutcome& outcome,
                     const EventSink& sink) {
  if (!outcome.delivered.empty() || !outcome.dropped.empty() || !outcome.failed.empty() ||
      !outcome.deferred.empty()) {
    log::status_line(fmt::format(
        "yarvo-daemon: drained outbox to {}: {} delivered, {} dropped, {} failed, {} deferred "
        "(backoff)",
        fingerprint, outcome.delivered.size(), outcome.dropped.size(), outcome.failed.size(),
        outcome.deferred.size()));
  }
  for (const auto& id : outcome.delivered) sink(changed(IpcResource::Transfer, id));
  for (const auto& id : outcome.dropped) sink(changed(IpcResource::Transfer, id));
  for (const auto& id : outcome.receipts_delivered) sink(changed(IpcResource::Transfer, id));
  for (const auto& [id, error] : outcome.failed) sink(changed(IpcResource::Transfer, id));
  for (const auto& id : outcome.deferred) sink(changed(IpcResource::Transfer, id));
}

// The active roster's fingerprints; empty when the roster cannot be read.
std::unordered_set<std::string> roster_fingerprints(SqliteStore& store) {
  std::unordered_set<std::string> out;
  if (auto peers = store.list_roster_peers()) {
    for (const auto& p : *peers) out.insert(p.peer_id);
  }
  return out;
}

}  // namespace

bool usable_peer_address(const net::IpAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.is_v4()) {
    if (b[0] == 127) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    return !(b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
  }
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  const bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  return !(zero_prefix && (b[15] == 0 || b[15] == 1));
}

// Keeps a service's usable addresses in advertised order, at most kMaxCandidatesPerFamily per
// family, IPv4 before IPv6.
std::vector<net::SocketAddress> candidate_addresses(const net::DiscoveredPeer& peer) {
  std::vector<net::SocketAddress> v4;
  std::vector<net::SocketAddress> v6;
  for (const auto& ip : peer.addresses) {
    if (!usable_peer_address(ip)) continue;
    auto& family = ip.is_v4() ? v4 : v6;
    if (family.size() < kMaxCandidatesPerFamily) family.push_back({ip, peer.port});
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

// Merges the candidates of a route's services. The reached address goes first, but only if some
// service still advertises it; then each family is filled round-robin, the i-th address of every
// service before any later one, skipping duplicates and capping each family. Example, if the cap
// allows three: A offers a1, a2 and B offers b1, giving a1, b1, a2.
std::vector<net::SocketAddress> candidate_addresses(const PeerRoute& route) {
  std::vector<std::vector<net::SocketAddress>> each;
  for (const auto& service : route.services) each.push_back(candidate_addresses(service));
  std::vector<net::SocketAddress> out;
  size_t v4 = 0;
  size_t v6 = 0;
  auto take = [&](const net::SocketAddress& address) {
    size_t& count = address.ip.is_v4() ? v4 : v6;
    if (count >= kMaxCandidatesPerFamily) return;
    if (std::find(out.begin(), out.end(), address) != out.end()) return;
    out.push_back(address);
    ++count;
  };
  if (route.reached && std::any_of(each.begin(), each.end(), [&](const auto& addresses) {
        return std::find(addresses.begin(), addresses.end(), *route.reached) != addresses.end();
      })) {
    take(*route.reached);
  }
  for (const bool want_v4 : {true, false}) {
    for (size_t i = 0; i < kMaxCandidatesPerFamily; ++i) {
      for (const auto& addresses : each) {
        size_t seen = 0;
        for (const auto& address : addresses) {
          if (address.ip.is_v4() != want_v4) continue;
          // seen counts only addresses of the wanted family, so i indexes within that family.
          if (seen++ == i) {
            take(address);
            break;
          }
        }
      }
    }
  }
  return out;
}

std::vector<net::SocketAddress> resolve_peer_host(const net::DiscoveredPeer& peer) {
  // Trailing dots are stripped before resolving, so host.local. becomes host.local.
  std::string host = peer.host;
  while (!host.empty() && host.back() == '.') host.pop_back();
  return net::tcp::resolve(host, peer.port);
}

// Tries the merged candidate addresses first, then the addresses each distinct advertised host
// name resolves to, under one overall deadline; an address tried in the first phase is skipped in
// the second. Returns the first channel with its address, or one error text per failed attempt.
std::expected<Reached, std::vector<std::string>> open_route(
    const PeerRoute& route, std::span<const uint8_t, 32> private_key,
    std::span<const uint8_t, 32> peer_key, const ConnectTimeouts& timeouts) {
  const auto deadline = std::chrono::steady_clock::now() + timeouts.overall;
  std::vector<std::string> attempts;
  std::set<net::SocketAddress> tried;
  auto try_all = [&](const std::vector<net::SocketAddress>& addresses) -> std::optional<Reached> {
    for (const auto& address : addresses) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (!tried.insert(address).second) continue;
      auto channel = attempt(address, private_key, peer_key, timeouts, deadline);
      if (channel) return Reached{std::move(*channel), address};
      attempts.push_back(attempt_text(address, channel.error()));
    }
    return std::nullopt;
  };
  if (auto reached = try_all(candidate_addresses(route))) return std::move(*reached);
  std::set<std::string> hosts;
  for (const auto& service : route.services) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!hosts.insert(service.host).second) continue;
    if (auto reached = try_all(resolve_peer_host(service))) return std::move(*reached);
  }
  // When no attempt was made, the error list still gets one line naming the first service's host,
  // which is empty when the route has no services.
  if (attempts.empty()) {
    const std::string host = route.services.empty() ? std::string() : route.services.front().host;
    attempts.push_back(fmt::format("{} advertised no usable address", host));
  }
  return std::unexpected(std::move(attempts));
}

std::expected<Channel, std::vector<std::string>> open_authenticated_channel(
    const net::DiscoveredPeer& peer, std::span<const uint8_t, 32> private_key,
    std::span<const uint8_t, 32> peer_key, const ConnectTimeouts& timeouts) {
  // A one-service route with no remembered address; a peer without a fingerprint gets an empty
  // one.
  auto reached = open_route(PeerRoute{peer.fingerprint.value_or(""), {peer}, std::nullopt},
                            private_key, peer_key, timeouts);
  if (!reached) return std::unexpected(std::move(reached.error()));
  return std::move(reached->channel);
}

void announce_peer(const EventSink& sink, const std::string& peer_id) {
  sink(changed(IpcResource::Peer, peer_id));
}

// Delivers a peer's outbox in rounds: open a connection, verify due sources, mark the peer seen,
// then drain through a NetChannel. Does nothing without a fingerprint and sealing key; verified is
// kept across rounds and passed to each dispatcher call.
void handle_reappeared_peer(const net::DiscoveredPeer& peer, const PeerLink& link,
                            SqliteStore& store, core::OutboundSource& source,
                            const std::optional<std::array<uint8_t, 32>>& peer_key,
                            DiscoveredPeers* table) {
  if (!peer.fingerprint || !peer_key) return;
  const std::string& fingerprint = *peer.fingerprint;
  const std::span<const uint8_t, 32> private_key(link.keys.private_key.data(), 32);
  core::dispatcher::VerifiedSources verified;
  auto fail_drain = [&](const core::DispatchError& e) {
    log::diagnostic(fmt::format("failed to drain outbox to {}: {}", fingerprint, e.message()));
  };
  // Prefers the table's route, with all services and the reached address, and falls back to the
  // advertised service alone; a success updates the table's reached address.
  auto open = [&]() -> std::expected<Channel, std::vector<std::string>> {
    std::optional<PeerRoute> route;
    if (table != nullptr) route = table->route(fingerprint);
    if (!route) route = PeerRoute{fingerprint, {peer}, std::nullopt};
    auto reached = open_route(*route, private_key, *peer_key);
    if (!reached) return std::unexpected(std::move(reached.error()));
    if (table != nullptr) table->reached(fingerprint, reached->address);
    return std::move(reached->channel);
  };
  // Items dropped while their sources were verified are announced even when no drain follows.
  auto announce_dropped = [&](const std::vector<std::string>& dropped) {
    core::DrainOutcome outcome;
    outcome.dropped = dropped;
    publish_outcome(fingerprint, outcome, link.sink);
  };

  for (int round = 0;; ++round) {
    auto channel = open();
    if (!channel) {
      report_unreachable(fingerprint, channel.error(), link);
      return;
    }

    // Sources are read whole before the connection that carries them is opened: the receiver
    // does not wait while a large one is hashed. The connection above only showed that the peer
    // answers, so that nothing is read for a peer that is away.
    std::vector<std::string> dropped_before;
    auto unverified =
        core::dispatcher::count_unverified_due(store, link.clock, fingerprint, verified);
    if (!unverified) return fail_drain(unverified.error());
    if (*unverified > 0) {
      // Replacing the value destroys the first channel before the sources are read; a fresh
      // connection is opened once they are.
      channel = std::unexpected(std::vector<std::string>{});
      auto dropped = core::dispatcher::verify_due_sources(store, link.clock, fingerprint,
                                                          fingerprint, source, verified);
      if (!dropped) return fail_drain(dropped.error());
      dropped_before = std::move(*dropped);
      channel = open();
      if (!channel) {
        report_unreachable(fingerprint, channel.error(), link);
        announce_dropped(dropped_before);
        return;
      }
    }

    if (link.presence->seen_at(fingerprint, base::unix_millis())) {
      announce_peer(link.sink, fingerprint);
    }
    NetChannel net_channel(std::move(*channel));
    // Progress events pass through a gate timed by p2p::kProgressInterval, so not every chunk
    // produces an event.
    ProgressGate gate(ProgressGate::Clock::now(), p2p::kProgressInterval);
    const core::ProgressFn progress = [&](std::string_view item_id, uint64_t bytes,
                                          uint64_t total) {
      if (!gate.pass(bytes, total, ProgressGate::Clock::now())) return;
      link.sink(IpcEvent{IpcEvent::Progress{std::string(item_id), bytes, total}});
    };
    auto outcome = core::dispatcher::drain_outbox_for_peer_reporting(
        store, net_channel, link.clock, fingerprint, fingerprint, source, progress, verified,
        link.chunk_pause);
    if (!outcome) {
      fail_drain(outcome.error());
      announce_dropped(dropped_before);
      return;
    }
    // Items dropped during verification are listed ahead of those the drain dropped.
    outcome->dropped.insert(outcome->dropped.begin(), dropped_before.begin(), dropped_before.end());
    publish_outcome(fingerprint, *outcome, link.sink);
    // Another round runs only while some items await a decision and some were deferred, up to
    // kMaxDrainRounds rounds; e.g. with a limit of 3, rounds 0, 1 and 2 run at most.
    if (outcome->awaiting_decision.empty() || outcome->deferred.empty() ||
        round + 1 >= kMaxDrainRounds) {
      return;
    }
  }
}

// Starts at most one detached delivery thread per fingerprint. The guard travels into the thread
// and frees the fingerprint when it ends; if the thread cannot be created, the lambda holding the
// guard is destroyed and frees it then.
void spawn_drain(const net::DiscoveredPeer& peer, const PeerLink& link,
                 const std::shared_ptr<InFlight>& in_flight,
                 const std::shared_ptr<DiscoveredPeers>& table) {
  if (!peer.fingerprint) return;
  const std::string fingerprint = *peer.fingerprint;
  if (!in_flight->add(fingerprint)) return;
  InFlightGuard guard(in_flight, fingerprint);
  try {
    std::thread([peer, link, table, guard = std::move(guard)] {
      ::pthread_setname_np(::pthread_self(), "yarvo-drain");
      const std::string& peer_id = guard.fingerprint;
      // Each delivery thread opens its own store and content source through the factory.
      auto pair = link.factory();
      if (!pair) {
        log::diagnostic(
            fmt::format("could not open the store to reach {}: {}", peer_id, pair.error()));
        return;
      }
      auto key = pair->store.sealing_key_for_peer_id(peer_id);
      handle_reappeared_peer(peer, link, pair->store, pair->source, key, table.get());
    }).detach();
  } catch (const std::system_error& e) {
    log::diagnostic(
        fmt::format("could not start a delivery thread for {}: {}", fingerprint, e.what()));
  }
}

// Probes every tabled peer with a known sealing key whose contact is due and that has no probe
// running, each on a detached thread, then waits up to wait for them. Probes still running at the
// deadline keep their fingerprint in probing, so later rounds skip them.
void probe_round(const PeerLink& link, const std::shared_ptr<DiscoveredPeers>& table,
                 SqliteStore& store, const std::shared_ptr<InFlight>& probing,
                 std::chrono::milliseconds wait, const ConnectTimeouts& timeouts) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<std::string> started;
  for (auto& route : table->snapshot()) {
    const std::string fingerprint = route.fingerprint;
    auto key = store.sealing_key_for_peer_id(fingerprint);
    if (!key) continue;
    if (!link.presence->contact_is_due_at(fingerprint, kProbeIntervalMs, base::unix_millis())) {
      continue;
    }
    if (!probing->add(fingerprint)) continue;  // its last probe still runs
    InFlightGuard guard(probing, fingerprint);
    try {
      // The thread owns what it uses: a probe may outlive the round that started it.
      std::thread([route = std::move(route), key = *key, link, table, timeouts,
                   guard = std::move(guard)] {
        const std::span<const uint8_t, 32> private_key(link.keys.private_key.data(), 32);
        auto reached = open_route(route, private_key, key, timeouts);
        const bool ok = reached.has_value();
        if (ok) table->reached(route.fingerprint, reached->address);
        // Destroys the probe's channel before the presence update; the connection only showed that
        // the peer answers.
        reached = std::unexpected(std::vector<std::string>{});
        if (ok) {
          link.presence->seen_at(route.fingerprint, base::unix_millis());
        } else {
          link.presence->contact_failed_at(route.fingerprint, base::unix_millis());
        }
      }).detach();
      started.push_back(fingerprint);
    } catch (const std::system_error&) {
      // A probe that could not start is left out of this round; the next round tries again.
    }
  }
  probing->wait_gone(started, deadline);
}

// Runs forever on its own store: each pass probes, then announces each roster peer whose
// reachability changed, or on first sight only if reachable. Example: first seen unreachable, no
// announcement; next pass reachable, announced.
void run_presence_loop(const PeerLink& link, std::shared_ptr<DiscoveredPeers> table) {
  auto pair = link.factory();
  if (!pair) {
    log::diagnostic(fmt::format("the presence probe could not open the store: {}", pair.error()));
    return;
  }
  SqliteStore store = std::move(pair->store);
  pair = std::unexpected(std::string());  // the content source is not needed here
  std::unordered_map<std::string, bool> announced;
  auto probing = std::make_shared<InFlight>();

  for (;;) {
    probe_round(link, table, store, probing, kProbeRoundWait);

    if (auto peers = store.list_roster_peers()) {
      for (const auto& p : *peers) {
        const bool reachable = link.presence->is_reachable_at(p.peer_id, base::unix_millis());
        auto [it, first] = announced.try_emplace(p.peer_id, reachable);
        const bool before = it->second;
        it->second = reachable;
        if (first ? reachable : before != reachable) announce_peer(link.sink, p.peer_id);
      }
    }
    std::this_thread::sleep_for(kPresenceRoundPause);
  }
}

// A resolved service is recorded and starts a delivery when a sealing key is known for its
// fingerprint; a removed service is retired by full name and a contact failure is recorded for
// each fingerprint that had it.
void on_browse_event(const net::BrowseEvent& event, const PeerLink& link, SqliteStore& store,
                     const std::shared_ptr<DiscoveredPeers>& table,
                     const std::shared_ptr<InFlight>& in_flight) {
  if (const auto* resolved = std::get_if<net::ResolvedService>(&event)) {
    net::DiscoveredPeer peer = net::discovery::peer_from_resolved(*resolved);
    if (!peer.fingerprint) return;
    std::unordered_set<std::string> roster;
    // The roster is read from the store only when the table has no room for this service.
    if (table->full_without(peer)) roster = roster_fingerprints(store);
    table->record(peer, roster);
    // The delivery thread would return at once for anyone else, after opening a store.
    if (store.sealing_key_for_peer_id(*peer.fingerprint)) {
      spawn_drain(peer, link, in_flight, table);
    }
  } else if (const auto* removed = std::get_if<net::ServiceRemoved>(&event)) {
    for (const std::string& fingerprint : table->remove_named(removed->fullname)) {
      if (link.presence->contact_failed_at(fingerprint, base::unix_millis())) {
        announce_peer(link.sink, fingerprint);
      }
    }
  }
}

// Runs on its own store until the browse stream ends: events are handled as they come, and every
// kSweepInterval a sweep starts a delivery for each tabled peer with queued outbox items or open
// receipts.
void run_reappearance_loop(net::Discovery& discovery, const PeerLink& link,
                           std::shared_ptr<DiscoveredPeers> table) {
  auto events = discovery.browse();
  if (!events) {
    log::diagnostic(fmt::format("mDNS browse failed to start: {}", events.error().message()));
    return;
  }
  auto pair = link.factory();
  if (!pair) {
    log::diagnostic(fmt::format("discovery could not open the store: {}", pair.error()));
    return;
  }
  SqliteStore store = std::move(pair->store);
  pair = std::unexpected(std::string());  // the content source is not needed here
  auto in_flight = std::make_shared<InFlight>();
  auto next_sweep = std::chrono::steady_clock::now() + kSweepInterval;

  for (;;) {
    auto event = events->recv_until(next_sweep);
    // recv_until also returns empty on timeout; only an ended stream stops the loop.
    if (!event && events->ended()) return;
    if (event) on_browse_event(*event, link, store, table, in_flight);
    if (std::chrono::steady_clock::now() >= next_sweep) {
      next_sweep = std::chrono::steady_clock::now() + kSweepInterval;
      for (const auto& route : table->snapshot()) {
        if (route.services.empty()) continue;
        auto queued = store.list_outbox_for_peer(route.fingerprint);
        bool work = queued && !queued->empty();
        if (!work) {
          auto receipts = store.list_open_receipts_for_peer(route.fingerprint);
          work = receipts && !receipts->empty();
        }
        // front() is the newest service, since routes list services newest first.
        if (work) spawn_drain(route.services.front(), link, in_flight, table);
      }
    }
  }
}

}  // namespace discovery
}  // namespace yarvo::daemon
