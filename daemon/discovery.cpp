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

bool DiscoveredPeers::full_without(std::string_view fingerprint) const {
  std::lock_guard lock(mu_);
  return peers_.size() >= capacity_ && !peers_.contains(std::string(fingerprint));
}

bool DiscoveredPeers::record(const net::DiscoveredPeer& peer,
                             const std::unordered_set<std::string>& roster) {
  if (!peer.fingerprint) return false;
  const std::string& fingerprint = *peer.fingerprint;
  std::lock_guard lock(mu_);
  auto it = peers_.find(fingerprint);
  if (it != peers_.end()) {
    it->second = peer;
    return true;
  }
  if (peers_.size() >= capacity_) {
    if (!roster.contains(fingerprint)) return false;
    auto stranger = std::find_if(peers_.begin(), peers_.end(),
                                 [&](const auto& entry) { return !roster.contains(entry.first); });
    if (stranger == peers_.end()) return false;
    peers_.erase(stranger);
  }
  peers_.emplace(fingerprint, peer);
  return true;
}

std::vector<net::DiscoveredPeer> DiscoveredPeers::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<net::DiscoveredPeer> out;
  out.reserve(peers_.size());
  for (const auto& [fingerprint, peer] : peers_) out.push_back(peer);
  return out;
}

std::vector<std::string> DiscoveredPeers::fingerprints_named(std::string_view fullname) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [fingerprint, peer] : peers_) {
    if (peer.fullname == fullname) out.push_back(fingerprint);
  }
  return out;
}

bool InFlight::add(const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  return fingerprints_.insert(fingerprint).second;
}

void InFlight::remove(const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  fingerprints_.erase(fingerprint);
}

namespace discovery {

namespace {

std::string attempt_text(const net::SocketAddress& address, const std::string& error) {
  return fmt::format("{} ({})", address.to_string(), error);
}

// One address: connect, options, handshake, options for the transfer. The error text of the
// step that failed.
std::expected<Channel, std::string> attempt(const net::SocketAddress& address,
                                            std::span<const uint8_t, 32> private_key,
                                            std::span<const uint8_t, 32> peer_key,
                                            const ConnectTimeouts& timeouts) {
  auto stream = net::tcp::connect(address, timeouts.connect);
  if (!stream) return std::unexpected(stream.error().message());
  net::FdStream options(::fcntl(stream->fd(), F_DUPFD_CLOEXEC, 0));
  if (options.fd() < 0) return std::unexpected(net::IoError::from_errno(errno).message());
  if (auto r = net::tcp::set_nodelay(options.fd()); !r) return std::unexpected(r.error().message());
  if (auto r = net::tcp::set_read_timeout(options.fd(), timeouts.handshake_io); !r) {
    return std::unexpected(r.error().message());
  }
  if (auto r = net::tcp::set_write_timeout(options.fd(), timeouts.handshake_io); !r) {
    return std::unexpected(r.error().message());
  }
  const auto deadline = std::chrono::steady_clock::now() + timeouts.handshake_total;
  auto channel = net::transport::connect_initiator(std::move(*stream), private_key, peer_key,
                                                   net::transport::accept_every_key(), deadline);
  if (!channel) return std::unexpected(channel.error().message());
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
  InFlightGuard(InFlightGuard&& other) noexcept
      : in_flight(std::move(other.in_flight)), fingerprint(std::move(other.fingerprint)) {}
  InFlightGuard(const InFlightGuard&) = delete;
  ~InFlightGuard() {
    if (in_flight) in_flight->remove(fingerprint);
  }
};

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

std::vector<net::SocketAddress> candidate_addresses(const net::DiscoveredPeer& peer) {
  std::vector<net::SocketAddress> out;
  for (const auto& ip : peer.addresses) {
    if (usable_peer_address(ip)) out.push_back({ip, peer.port});
  }
  std::stable_partition(out.begin(), out.end(),
                        [](const net::SocketAddress& a) { return a.ip.is_v4(); });
  return out;
}

std::vector<net::SocketAddress> resolve_peer_host(const net::DiscoveredPeer& peer) {
  std::string host = peer.host;
  while (!host.empty() && host.back() == '.') host.pop_back();
  return net::tcp::resolve(host, peer.port);
}

std::expected<Channel, std::vector<std::string>> open_authenticated_channel(
    const net::DiscoveredPeer& peer, std::span<const uint8_t, 32> private_key,
    std::span<const uint8_t, 32> peer_key, const ConnectTimeouts& timeouts) {
  std::vector<std::string> attempts;
  std::set<net::SocketAddress> tried;
  auto try_all = [&](const std::vector<net::SocketAddress>& addresses) -> std::optional<Channel> {
    for (const auto& address : addresses) {
      if (!tried.insert(address).second) continue;
      auto channel = attempt(address, private_key, peer_key, timeouts);
      if (channel) return std::move(*channel);
      attempts.push_back(attempt_text(address, channel.error()));
    }
    return std::nullopt;
  };
  if (auto channel = try_all(candidate_addresses(peer))) return std::move(*channel);
  if (auto channel = try_all(resolve_peer_host(peer))) return std::move(*channel);
  if (attempts.empty()) {
    attempts.push_back(fmt::format("{} advertised no usable address", peer.host));
  }
  return std::unexpected(std::move(attempts));
}

void announce_peer(const EventSink& sink, const std::string& peer_id) {
  sink(changed(IpcResource::Peer, peer_id));
}

void handle_reappeared_peer(const net::DiscoveredPeer& peer, const PeerLink& link,
                            SqliteStore& store, core::OutboundSource& source,
                            const std::optional<std::array<uint8_t, 32>>& peer_key) {
  if (!peer.fingerprint || !peer_key) return;
  const std::string& fingerprint = *peer.fingerprint;
  const std::span<const uint8_t, 32> private_key(link.keys.private_key.data(), 32);
  core::dispatcher::VerifiedSources verified;
  auto fail_drain = [&](const core::DispatchError& e) {
    log::diagnostic(fmt::format("failed to drain outbox to {}: {}", fingerprint, e.message()));
  };

  for (int round = 0;; ++round) {
    auto channel = open_authenticated_channel(peer, private_key, *peer_key);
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
      channel = std::unexpected(std::vector<std::string>{});
      auto dropped = core::dispatcher::verify_due_sources(store, link.clock, fingerprint,
                                                          fingerprint, source, verified);
      if (!dropped) return fail_drain(dropped.error());
      dropped_before = std::move(*dropped);
      channel = open_authenticated_channel(peer, private_key, *peer_key);
      if (!channel) {
        report_unreachable(fingerprint, channel.error(), link);
        return;
      }
    }

    if (link.presence->seen_at(fingerprint, base::unix_millis())) {
      announce_peer(link.sink, fingerprint);
    }
    NetChannel net_channel(std::move(*channel));
    ProgressGate gate(ProgressGate::Clock::now(), p2p::kProgressInterval);
    const core::ProgressFn progress = [&](std::string_view item_id, uint64_t bytes,
                                          uint64_t total) {
      if (!gate.pass(bytes, total, ProgressGate::Clock::now())) return;
      link.sink(IpcEvent{IpcEvent::Progress{std::string(item_id), bytes, total}});
    };
    auto outcome = core::dispatcher::drain_outbox_for_peer_reporting(
        store, net_channel, link.clock, fingerprint, fingerprint, source, progress, verified,
        link.chunk_pause);
    if (!outcome) return fail_drain(outcome.error());
    outcome->dropped.insert(outcome->dropped.begin(), dropped_before.begin(), dropped_before.end());
    publish_outcome(fingerprint, *outcome, link.sink);
    if (outcome->awaiting_decision.empty() || outcome->deferred.empty() ||
        round + 1 >= kMaxDrainRounds) {
      return;
    }
  }
}

void spawn_drain(const net::DiscoveredPeer& peer, const PeerLink& link,
                 const std::shared_ptr<InFlight>& in_flight) {
  if (!peer.fingerprint) return;
  const std::string fingerprint = *peer.fingerprint;
  if (!in_flight->add(fingerprint)) return;
  InFlightGuard guard(in_flight, fingerprint);
  try {
    std::thread([peer, link, guard = std::move(guard)] {
      ::pthread_setname_np(::pthread_self(), "yarvo-drain");
      const std::string& peer_id = guard.fingerprint;
      auto pair = link.factory();
      if (!pair) {
        log::diagnostic(
            fmt::format("could not open the store to reach {}: {}", peer_id, pair.error()));
        return;
      }
      auto key = pair->store.sealing_key_for_peer_id(peer_id);
      handle_reappeared_peer(peer, link, pair->store, pair->source, key);
    }).detach();
  } catch (const std::system_error& e) {
    log::diagnostic(
        fmt::format("could not start a delivery thread for {}: {}", fingerprint, e.what()));
  }
}

void run_presence_loop(const PeerLink& link, std::shared_ptr<DiscoveredPeers> table) {
  auto pair = link.factory();
  if (!pair) {
    log::diagnostic(fmt::format("the presence probe could not open the store: {}", pair.error()));
    return;
  }
  SqliteStore store = std::move(pair->store);
  pair = std::unexpected(std::string());  // the content source is not needed here
  std::unordered_map<std::string, bool> announced;
  const std::span<const uint8_t, 32> private_key(link.keys.private_key.data(), 32);

  for (;;) {
    struct Target {
      net::DiscoveredPeer peer;
      std::array<uint8_t, 32> key;
    };
    std::vector<Target> targets;
    for (auto& peer : table->snapshot()) {
      if (!peer.fingerprint) continue;
      auto key = store.sealing_key_for_peer_id(*peer.fingerprint);
      if (!key) continue;
      if (!link.presence->contact_is_due_at(*peer.fingerprint, kProbeIntervalMs,
                                            base::unix_millis())) {
        continue;
      }
      targets.push_back({std::move(peer), *key});
    }

    std::vector<std::thread> probes;
    for (const Target& t : targets) {
      try {
        probes.emplace_back([&t, &link, private_key] {
          auto channel = open_authenticated_channel(t.peer, private_key, t.key);
          const bool ok = channel.has_value();
          channel = std::unexpected(std::vector<std::string>{});
          if (ok) {
            link.presence->seen_at(*t.peer.fingerprint, base::unix_millis());
          } else {
            link.presence->contact_failed_at(*t.peer.fingerprint, base::unix_millis());
          }
        });
      } catch (const std::system_error&) {
        // A probe that could not start is left out of this round; the next round tries again.
      }
    }
    for (auto& p : probes) p.join();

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
    if (!event && events->ended()) return;
    if (event) {
      if (const auto* resolved = std::get_if<net::ResolvedService>(&*event)) {
        net::DiscoveredPeer peer = net::discovery::peer_from_resolved(*resolved);
        if (peer.fingerprint) {
          std::unordered_set<std::string> roster;
          if (table->full_without(*peer.fingerprint)) roster = roster_fingerprints(store);
          table->record(peer, roster);
          spawn_drain(peer, link, in_flight);
        }
      } else if (const auto* removed = std::get_if<net::ServiceRemoved>(&*event)) {
        for (const std::string& fingerprint : table->fingerprints_named(removed->fullname)) {
          if (link.presence->contact_failed_at(fingerprint, base::unix_millis())) {
            announce_peer(link.sink, fingerprint);
          }
        }
      }
    }
    if (std::chrono::steady_clock::now() >= next_sweep) {
      next_sweep = std::chrono::steady_clock::now() + kSweepInterval;
      for (const auto& peer : table->snapshot()) {
        if (!peer.fingerprint) continue;
        auto queued = store.list_outbox_for_peer(*peer.fingerprint);
        bool work = queued && !queued->empty();
        if (!work) {
          auto receipts = store.list_open_receipts_for_peer(*peer.fingerprint);
          work = receipts && !receipts->empty();
        }
        if (work) spawn_drain(peer, link, in_flight);
      }
    }
  }
}

}  // namespace discovery
}  // namespace yarvo::daemon
