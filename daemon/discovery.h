// What mDNS tells the daemon about other machines, turned into presence and deliveries: the
// discovered-peer table, the presence probe loop (which roster peers answer, announced when that
// changes), the reappearance loop (browse events, and a sweep every 5 s that starts a delivery for
// each discovered peer with queued work), and the "yarvo-drain" delivery threads, at most one per
// peer, each offering the peer's outbox over authenticated connections for up to 8 rounds.
//
// Outgoing connections try the addresses of every service advertised under the peer's
// fingerprint, the one that last completed a handshake with the peer's key first, then IPv4
// before IPv6, unusable ones (loopback, link-local, unspecified) left out and at most 8 of each
// family, then whatever the services' host names resolve to. A connection's handshake is done
// within 10 s however the other end paces its bytes, and one delivery attempt or probe over all
// its addresses within 19 s.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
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

// Where one peer may be reached: the services advertised under its fingerprint, the newest
// first, and the address that last completed a handshake with its key.
struct PeerRoute {
  std::string fingerprint;
  std::vector<net::DiscoveredPeer> services;
  std::optional<net::SocketAddress> reached;
};

// Every service the browse resolved that carries a fingerprint, by fingerprint and full service
// name, so that one record cannot take over the addresses another advertises for the same
// fingerprint. A removed service takes its addresses away; only a fingerprint's last one stays,
// as where the peer was last seen, until another service for it resolves. Bounded: at most
// kMaxServicesPerPeer per fingerprint (a newcomer takes the place of the oldest that does not
// hold the address that last worked) and `capacity` in all; when full, a newcomer takes the place
// of a service whose fingerprint is not an active roster peer's, and only when the newcomer's is,
// so strangers can neither push a roster peer's service out nor keep it out.
class DiscoveredPeers {
 public:
  static constexpr size_t kDefaultCapacity = 1024;
  static constexpr size_t kMaxServicesPerPeer = 4;
  explicit DiscoveredPeers(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // True when recording this service may need to know the roster: the table is full and does not
  // hold the service yet.
  bool full_without(const net::DiscoveredPeer& peer) const;
  // Records a service that has a fingerprint; `roster` holds the fingerprints of the active
  // roster peers (needed only when full_without was true). True when recorded.
  bool record(const net::DiscoveredPeer& peer, const std::unordered_set<std::string>& roster);
  // Takes the services with this full name away (a fingerprint's last one stays); the
  // fingerprints they were recorded under.
  std::vector<std::string> remove_named(std::string_view fullname);
  // Records the address that completed a handshake with the peer's key.
  void reached(const std::string& fingerprint, const net::SocketAddress& address);
  std::optional<PeerRoute> route(std::string_view fingerprint) const;
  std::vector<PeerRoute> snapshot() const;

 private:
  struct Service {
    net::DiscoveredPeer peer;
    uint64_t order = 0;  // when it was last resolved
    bool gone = false;   // removed, kept as the fingerprint's last known service
  };
  struct Entry {
    std::vector<Service> services;
    std::optional<net::SocketAddress> reached;
  };
  static PeerRoute route_of(const std::string& fingerprint, const Entry& entry);
  static bool holds(const Service& service, const std::optional<net::SocketAddress>& address);

  mutable std::mutex mu_;
  size_t capacity_;
  size_t size_ = 0;  // services in all entries
  uint64_t next_order_ = 0;
  std::unordered_map<std::string, Entry> peers_;
};

// The fingerprints that have a delivery thread (or a probe) running.
class InFlight {
 public:
  // False when the fingerprint was already there.
  bool add(const std::string& fingerprint);
  void remove(const std::string& fingerprint);
  // Waits until none of `fingerprints` is there or the deadline passes; true when none is.
  bool wait_gone(const std::vector<std::string>& fingerprints,
                 std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> fingerprints_;
};

namespace discovery {

inline constexpr auto kSweepInterval = std::chrono::seconds(5);
inline constexpr auto kPresenceRoundPause = std::chrono::seconds(5);
inline constexpr int64_t kProbeIntervalMs = 20'000;
inline constexpr int kMaxDrainRounds = 8;
// How long a presence round waits for its probes. A peer that answers completes its handshake
// well within it on a local network; a probe still running then (a peer behind dead or slow
// addresses) goes on alone, its result counts in a later round, and its peer is not probed again
// until it ended, so one slow target does not hold the round for every other peer.
inline constexpr auto kProbeRoundWait = std::chrono::seconds(5);
// At most this many addresses of each family are tried from what a peer advertises.
inline constexpr size_t kMaxCandidatesPerFamily = 8;

// The time limits of one outgoing connection.
struct ConnectTimeouts {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds handshake_io{5000};  // read and write timeouts during the handshake
  std::chrono::milliseconds handshake_total{10'000};
  std::chrono::milliseconds transfer_io{120'000};  // read and write timeouts after it
  // The limit of one delivery attempt or probe over all the addresses it tries: room for one
  // address that takes its full connect and handshake time (13 s) after two dead ones (3 s
  // each), so that a peer is still reached behind a stale address or two, while a record full of
  // dead addresses holds a delivery or a probe no longer than this.
  std::chrono::milliseconds overall{19'000};
};

using Channel = net::AuthenticatedChannel<net::FdStream>;

// An IPv4 address is unusable when it is 127.x, 169.254.x or 0.0.0.0; an IPv6 address when it
// is ::, ::1 or in fe80::/10.
bool usable_peer_address(const net::IpAddress& ip);
// The usable advertised addresses with the advertised port, IPv4 before IPv6, otherwise in the
// advertised order; at most kMaxCandidatesPerFamily of each family.
std::vector<net::SocketAddress> candidate_addresses(const net::DiscoveredPeer& peer);
// The candidates of every service of the route: the address that last worked first while a
// service still advertises it, then the IPv4 addresses, then the IPv6 ones, each family taken
// from the services in turn (the first of each, then the second of each...) so that no service's
// addresses crowd out another's; at most kMaxCandidatesPerFamily of each family.
std::vector<net::SocketAddress> candidate_addresses(const PeerRoute& route);
// The advertised host without its trailing dots, resolved with the advertised port; empty when
// it does not resolve. Not filtered.
std::vector<net::SocketAddress> resolve_peer_host(const net::DiscoveredPeer& peer);

// A channel and the address it was opened to.
struct Reached {
  Channel channel;
  net::SocketAddress address;
};

// Connects to the first address that completes the handshake, pinned to `peer_key`, within the
// overall limit: the candidate addresses, then, only when none worked, the addresses the
// services' hosts resolve to that were not tried yet. When no address worked, one text per failed
// address ("{address} ({error})"), or "{host} advertised no usable address" (the first
// service's host) when none was tried.
[[nodiscard]] std::expected<Reached, std::vector<std::string>> open_route(
    const PeerRoute& route, std::span<const uint8_t, 32> private_key,
    std::span<const uint8_t, 32> peer_key, const ConnectTimeouts& timeouts = {});
// The same for one service alone.
[[nodiscard]] std::expected<Channel, std::vector<std::string>> open_authenticated_channel(
    const net::DiscoveredPeer& peer, std::span<const uint8_t, 32> private_key,
    std::span<const uint8_t, 32> peer_key, const ConnectTimeouts& timeouts = {});

// Publishes changed("peer", peer id).
void announce_peer(const EventSink& sink, const std::string& peer_id);

// Delivers to one peer: up to 8 rounds, each on a new connection, while an item waits for the
// receiver's decision with others deferred behind it. Nothing happens without a fingerprint or
// without the peer's pinned key. Each connection tries the peer's route in `table` as it is at
// that moment (the peer itself when the table has none) and records there the address that
// worked.
void handle_reappeared_peer(const net::DiscoveredPeer& peer, const PeerLink& link,
                            SqliteStore& store, core::OutboundSource& source,
                            const std::optional<std::array<uint8_t, 32>>& peer_key,
                            DiscoveredPeers* table = nullptr);

// Starts a "yarvo-drain" thread for the peer unless one runs for its fingerprint already.
void spawn_drain(const net::DiscoveredPeer& peer, const PeerLink& link,
                 const std::shared_ptr<InFlight>& in_flight,
                 const std::shared_ptr<DiscoveredPeers>& table = nullptr);

// One round of probes: a probe thread for each peer of the table that is an active roster peer
// in `store`, is due and has no probe running in `probing`; waits for them up to `wait`.
void probe_round(const PeerLink& link, const std::shared_ptr<DiscoveredPeers>& table,
                 SqliteStore& store, const std::shared_ptr<InFlight>& probing,
                 std::chrono::milliseconds wait, const ConnectTimeouts& timeouts = {});

// The presence probe loop; returns only when its store cannot be opened.
void run_presence_loop(const PeerLink& link, std::shared_ptr<DiscoveredPeers> table);

// What the reappearance loop does with one browse event: a resolved service is recorded and,
// when its fingerprint belongs to an active roster peer in `store`, a delivery is started for it
// (a stranger's record costs no thread and no database connection); a removed service takes its
// addresses away and counts as a failed contact.
void on_browse_event(const net::BrowseEvent& event, const PeerLink& link, SqliteStore& store,
                     const std::shared_ptr<DiscoveredPeers>& table,
                     const std::shared_ptr<InFlight>& in_flight);

// The reappearance loop; returns when browsing cannot start, its store cannot be opened or the
// browse ends.
void run_reappearance_loop(net::Discovery& discovery, const PeerLink& link,
                           std::shared_ptr<DiscoveredPeers> table);

}  // namespace discovery
}  // namespace yarvo::daemon
