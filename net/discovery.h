// How daemons on one local network find each other: each registers one DNS-SD instance of
// "_yarvo._tcp.local." over multicast DNS and browses for the instances of the others.
//
// The mDNS responder runs inside the process on its own thread. It publishes the machine's
// addresses itself under the advertised host name (kept current by a rescan every two seconds),
// and a browse merges every address record of a peer's host, so that `DiscoveredPeer::addresses`
// lists all of them and two daemons on one host do not collide over shared address records.
// Destroying a `Discovery` withdraws its records with goodbye packets and ends every browse
// stream.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/addr.h"

namespace yarvo::net {

inline constexpr std::string_view kServiceType = "_yarvo._tcp.local.";

// One resolved service instance of another daemon.
struct DiscoveredPeer {
  std::string fullname;              // "<instance>._yarvo._tcp.local.", as removals name it
  std::string host;                  // as advertised, normally "<fingerprint>.local."
  std::vector<IpAddress> addresses;  // every address resolved, no duplicates; may be empty
  uint16_t port = 0;
  std::optional<std::string> fingerprint;
  std::optional<std::string> protocol_version;  // as received, never parsed

  bool operator==(const DiscoveredPeer&) const = default;
};

class DiscoveryError {
 public:
  explicit DiscoveryError(std::string responder_text) : text_(std::move(responder_text)) {}
  // "mdns error: {}" with the responder's own text.
  std::string message() const;

 private:
  std::string text_;
};

// A service instance as the browser resolved it, before it becomes a `DiscoveredPeer`.
struct ResolvedService {
  struct Address {
    IpAddress ip;
    uint32_t scope_id = 0;  // interface index, set for IPv6 link-local addresses
    auto operator<=>(const Address&) const = default;
  };
  std::string fullname;            // "<instance>._yarvo._tcp.local.", DNS presentation form
  std::string host;                // "<host>.local."
  std::vector<Address> addresses;  // sorted
  uint16_t port = 0;
  std::vector<std::string> txt;  // the TXT strings in record order, as raw bytes

  bool operator==(const ResolvedService&) const = default;
};

// The instance of a service type that went away (its goodbye arrived or its records expired).
struct ServiceRemoved {
  std::string service_type;  // "_yarvo._tcp.local."
  std::string fullname;
};

using BrowseEvent = std::variant<ResolvedService, ServiceRemoved>;

namespace discovery {

// TXT keys match without regard to case and the first occurrence of a key wins; a key without
// "=" or with a value that is not UTF-8 gives an empty text. Scopes are dropped.
DiscoveredPeer peer_from_resolved(const ResolvedService& service);

struct EventQueue;

}  // namespace discovery

// The receiving end of one browse. A resolved event comes shortly after an instance appears and
// again whenever its host, port, TXT record or set of addresses changes; a removal follows only
// an instance that was reported resolved. The stream ends when the `Discovery` is destroyed.
// Meant for one reading thread.
class BrowseEvents {
 public:
  explicit BrowseEvents(std::shared_ptr<discovery::EventQueue> queue) : queue_(std::move(queue)) {}

  // The next event; nothing once the stream has ended.
  std::optional<BrowseEvent> recv();
  // The next event, or nothing when the deadline passes first or the stream has ended.
  std::optional<BrowseEvent> recv_until(std::chrono::steady_clock::time_point deadline);
  // True once the stream has ended and every event in it has been read.
  bool ended() const;

 private:
  std::shared_ptr<discovery::EventQueue> queue_;
};

// One running mDNS responder and browser. Every method may be called from any thread.
class Discovery {
 public:
  // Starts the responder on all network interfaces, the standard port and groups. Its sockets
  // and thread belong to the network namespace of the calling thread. Silences the responder
  // library's process-wide log.
  [[nodiscard]] static std::expected<Discovery, DiscoveryError> create();

  Discovery(Discovery&&) noexcept;
  Discovery& operator=(Discovery&&) noexcept;
  ~Discovery();

  // Registers the instance `instance` with host name "<instance>.local.", the port and the TXT
  // properties "fingerprint" and "protocol_version". Returns once the records are established
  // (about a second) or refused; a name collision withdraws the records and is an error.
  [[nodiscard]] std::expected<void, DiscoveryError> advertise(std::string_view instance,
                                                              std::string_view fingerprint,
                                                              uint16_t protocol_version,
                                                              uint16_t port);

  // Starts browsing for "_yarvo._tcp.local." and returns the events of that search.
  [[nodiscard]] std::expected<BrowseEvents, DiscoveryError> browse();

  struct Impl;

 private:
  explicit Discovery(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace yarvo::net
