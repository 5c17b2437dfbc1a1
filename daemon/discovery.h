// What mDNS tells the daemon about other machines, turned into presence and deliveries: the
// discovered-peer table, the presence probe loop (which roster peers answer, announced when that
// changes), the reappearance loop (browse events, and a sweep every 5 s that starts a delivery for
// each discovered peer with queued work), and the "yarvo-drain" delivery threads, at most one per
// peer, each offering the peer's outbox over authenticated connections for up to 8 rounds.
//
// Outgoing connections try the peer's advertised addresses, IPv4 first and unusable ones
// (loopback, link-local, unspecified) left out, then whatever its host name resolves to. A
// connection's handshake is done within 10 s however the other end paces its bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon/file_source.h"
#include "daemon/peer_link.h"
#include "daemon/sqlite_store.h"
#include "net/addr.h"
#include "net/discovery.h"
#include "net/stream.h"
#include "net/transport.h"

namespace yarvo::daemon {

// Every peer the browse resolved, by fingerprint: added or replaced, never removed. Bounded: when
// full, a newcomer takes the place of an entry that is not an active roster peer, and only when
// the newcomer is one, so strangers can neither push a roster peer out nor keep it out.
class DiscoveredPeers {
 public:
  static constexpr size_t kDefaultCapacity = 1024;
  explicit DiscoveredPeers(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // True when the table is full and holds no entry under `fingerprint`: recording a peer then
  // needs to know the roster.
  bool full_without(std::string_view fingerprint) const;
  // Records a peer that has a fingerprint; `roster` holds the fingerprints of the active roster
  // peers (needed only when full_without was true). True when recorded.
  bool record(const net::DiscoveredPeer& peer, const std::unordered_set<std::string>& roster);
  std::vector<net::DiscoveredPeer> snapshot() const;
  // The fingerprints of the entries with this full service name.
  std::vector<std::string> fingerprints_named(std::string_view fullname) const;

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  std::unordered_map<std::string, net::DiscoveredPeer> peers_;
};

// The fingerprints that have a delivery thread running.
class InFlight {
 public:
  // False when the fingerprint was already there.
  bool add(const std::string& fingerprint);
  void remove(const std::string& fingerprint);

 private:
  std::mutex mu_;
  std::set<std::string> fingerprints_;
};

namespace discovery {

inline constexpr auto kSweepInterval = std::chrono::seconds(5);
inline constexpr auto kPresenceRoundPause = std::chrono::seconds(5);
inline constexpr int64_t kProbeIntervalMs = 20'000;
inline constexpr int kMaxDrainRounds = 8;

// The time limits of one outgoing connection.
struct ConnectTimeouts {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds handshake_io{5000};  // read and write timeouts during the handshake
  std::chrono::milliseconds handshake_total{10'000};
  std::chrono::milliseconds transfer_io{120'000};  // read and write timeouts after it
};

using Channel = net::AuthenticatedChannel<net::FdStream>;

// An IPv4 address is unusable when it is 127.x, 169.254.x or 0.0.0.0; an IPv6 address when it
// is ::, ::1 or in fe80::/10.
bool usable_peer_address(const net::IpAddress& ip);
// The usable advertised addresses with the advertised port, IPv4 before IPv6, otherwise in the
// advertised order.
std::vector<net::SocketAddress> candidate_addresses(const net::DiscoveredPeer& peer);
// The advertised host without its trailing dots, resolved with the advertised port; empty when
// it does not resolve. Not filtered.
std::vector<net::SocketAddress> resolve_peer_host(const net::DiscoveredPeer& peer);

// Connects to the first address that completes the handshake, pinned to `peer_key`: the
// candidate addresses, then, only when none worked, the resolved ones not tried yet. When no
// address worked, one text per failed address ("{address} ({error})"), or
// "{host} advertised no usable address" when none was tried.
[[nodiscard]] std::expected<Channel, std::vector<std::string>> open_authenticated_channel(
    const net::DiscoveredPeer& peer, std::span<const uint8_t, 32> private_key,
    std::span<const uint8_t, 32> peer_key, const ConnectTimeouts& timeouts = {});

// Publishes changed("peer", peer id).
void announce_peer(const EventSink& sink, const std::string& peer_id);

// Delivers to one peer: up to 8 rounds, each on a new connection, while an item waits for the
// receiver's decision with others deferred behind it. Nothing happens without a fingerprint or
// without the peer's pinned key.
void handle_reappeared_peer(const net::DiscoveredPeer& peer, const PeerLink& link,
                            SqliteStore& store, core::OutboundSource& source,
                            const std::optional<std::array<uint8_t, 32>>& peer_key);

// Starts a "yarvo-drain" thread for the peer unless one runs for its fingerprint already.
void spawn_drain(const net::DiscoveredPeer& peer, const PeerLink& link,
                 const std::shared_ptr<InFlight>& in_flight);

// The presence probe loop; returns only when its store cannot be opened.
void run_presence_loop(const PeerLink& link, std::shared_ptr<DiscoveredPeers> table);

// The reappearance loop; returns when browsing cannot start, its store cannot be opened or the
// browse ends.
void run_reappearance_loop(net::Discovery& discovery, const PeerLink& link,
                           std::shared_ptr<DiscoveredPeers> table);

}  // namespace discovery
}  // namespace yarvo::daemon
