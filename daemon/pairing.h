// The pairing sessions that local clients start. Each session runs on a thread of its own: it
// waits for the other machine on a temporary listener (listen mode) or connects to it (connect
// mode), runs the pairing exchange, shows the verification phrase through its status, hands the
// client's decision back to the exchange and keeps the learned peer until `persist_pending`
// writes it to the roster.
//
// Guarantees:
// - A session stays readable through `status_view` after its thread has ended; only `cancel`
//   removes it.
// - A cancelled session never reaches the roster, also when the cancel races a save in progress.
// - A cancel before the phrase is shown ends the session at once: the wait for the peer, a
//   connection attempt and the exchange are cut short, and no phrase is waited on afterwards.
// - `begin` leaves no session behind when it fails.
// - At most 16 sessions are live at a time: a session is live while its thread runs (waiting for
//   the peer, connecting, or exchanging). `begin` refuses one more at once, before it binds or
//   starts anything. A session that ended (done, failed, or its exchange finished and waiting to
//   be written) stays readable and takes no place. A cancelled one gives its place back when its
//   thread has noticed the cancel and ended: within one poll while it waits or connects, at once
//   during the exchange before the phrase, and after it once the refusal has gone out and the
//   other machine's answer came (or its read timed out).
// - Destroying the registry cancels every session and waits until their threads have ended, so
//   no session works on after its registry (or into the process's exit handlers).
//
// Locks: the map's mutex, then one slot's mutex; never the map's while holding a slot's.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/ports.h"
#include "crypto/identity.h"
#include "proto/ipc_request.h"
#include "proto/ipc_views.h"

namespace yarvo::daemon {

// How long a session waits for each of its steps. Tests shorten them; the daemon uses the
// defaults.
struct PairingTimeouts {
  std::chrono::milliseconds peer_wait{std::chrono::seconds(600)};
  std::chrono::milliseconds poll{100};  // cancel checks while waiting for the peer or connecting
  std::chrono::milliseconds connect{std::chrono::seconds(12)};  // per resolved address
  std::chrono::milliseconds exchange_io{std::chrono::seconds(20)};
  std::chrono::milliseconds confirmation_read{std::chrono::seconds(320)};
  std::chrono::milliseconds decision{std::chrono::seconds(300)};
};

class PairingRegistry {
 public:
  // Writes one paired peer to the roster; the error is the text shown to the client.
  using Save = std::function<std::expected<void, std::string>(const core::NewRosterPeer&)>;

  explicit PairingRegistry(crypto::Identity identity, PairingTimeouts timeouts = {});
  ~PairingRegistry();
  PairingRegistry(const PairingRegistry&) = delete;
  PairingRegistry& operator=(const PairingRegistry&) = delete;

  // Registers a session and starts its thread. Listen mode binds a listener on a port the system
  // picks and gives its address and a fresh code; connect mode gives neither. Refused with
  // kTooManySessions while kMaxLiveSessions are live.
  [[nodiscard]] std::expected<proto::PairBeginView, std::string> begin(const proto::PairMode& mode);
  // None for an id that is not registered.
  std::optional<proto::PairStatusView> status_view(std::string_view pairing_id) const;
  // Passes the local user's decision on the shown phrase to the session.
  [[nodiscard]] std::expected<void, std::string> confirm(std::string_view pairing_id, bool accept);
  // Removes the session; an unknown id is ignored.
  void cancel(std::string_view pairing_id);
  // Writes every finished pairing with `save`; true when at least one was saved.
  bool persist_pending(const Save& save);

  // The number of registered sessions.
  size_t size() const;

  struct Slot;
  struct Threads;

 private:
  std::shared_ptr<Slot> find(std::string_view pairing_id) const;

  const crypto::Identity identity_;
  const PairingTimeouts timeouts_;
  mutable std::mutex mu_;  // guards slots_
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
  const std::shared_ptr<Threads> threads_;
};

namespace pairing {

inline constexpr size_t kMaxLiveSessions = 16;
inline constexpr std::string_view kTooManySessions =
    "too many pairing sessions in progress (16); finish or cancel one first";
inline constexpr std::string_view kNoSuchSession = "no such pairing session";
inline constexpr std::string_view kNotWaiting =
    "this pairing session is not waiting for a verification-phrase confirmation";

// The address a peer should use to reach this machine: the local address of the route to an
// outside IPv4 address (found without sending anything), or 127.0.0.1 when there is no route.
std::string local_route_address();

}  // namespace pairing
}  // namespace yarvo::daemon
