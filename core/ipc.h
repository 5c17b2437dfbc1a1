// The IPC request dispatcher: answers one local client's request against the store, the expiry
// clock and the content source it is given, and turns every failure into an error code with a
// message. It keeps nothing between requests. The IPC server serves pairing, the remote
// provider, the remote-features switch and subscriptions itself; the dispatcher refuses those.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/version.h"
#include "core/expiry.h"
#include "core/ports.h"
#include "core/transfer.h"
#include "proto/ipc_reply.h"
#include "proto/ipc_request.h"

namespace yarvo::core {

inline constexpr uint16_t kIpcProtocolVersion = 1;

// What the `identity` request reports about this machine; fixed at start-up.
struct RuntimeIdentity {
  std::string fingerprint;
  std::string signing_key_hex;
  std::string sealing_key;
  std::string display_name;
  std::string data_dir;
  uint16_t listen_port = 0;
  bool auto_accept_from_roster = true;
};

// Health flags written by the daemon's threads and read by `status`. Nothing else is ordered by
// them, so plain loads and stores suffice.
struct LiveHealth {
  std::atomic<bool> transport_ok{false};
  std::atomic<bool> discovery_ok{false};
};

// Everything the dispatcher knows about the running daemon besides the store. Shared read-only by
// the IPC workers.
struct RuntimeStatus {
  RuntimeIdentity identity;
  std::string daemon_version{base::kDaemonVersion};
  std::shared_ptr<LiveHealth> live_health;  // when absent, the two flags below are reported
  bool transport_ok = false;
  bool discovery_ok = false;
};

namespace ipc {

// Answers one request; never fails (every failure is an error outcome). A client that speaks
// another IPC protocol version is refused before anything else happens.
proto::IpcResponse handle(Store& store, const ExpiryClock& clock, OutboundSource& source,
                          const RuntimeStatus& status, proto::RequestId request_id,
                          uint16_t client_ipc_version, const proto::IpcRequest& request);

// Always ok; a store that cannot answer is reported as store_ok false.
proto::IpcOutcome status_outcome(Store& store, const RuntimeStatus& status);
proto::IpcOutcome identity_outcome(const RuntimeStatus& status);

// An error outcome with its code and message.
proto::IpcOutcome error_outcome(proto::ErrorCode code, std::string message);
// A store failure that a builder met directly: code internal, the store error's full text.
proto::IpcOutcome store_error_outcome(const StoreError& error);

// The error outcome of a transfer-rule failure about the item named in the request.
proto::IpcOutcome transfer_error_outcome(std::string_view item_id, const TransferError& error);

// "abcd ef01" from the first eight hex digits of the text; the first nine characters of the text
// when it holds fewer than eight.
std::string short_fingerprint(std::string_view fingerprint);

}  // namespace ipc
}  // namespace yarvo::core
