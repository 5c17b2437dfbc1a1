// The IPC server: four workers share one listening Unix socket; each accepts one connection at a
// time, reads exactly one request frame, answers it with exactly one reply frame, publishes the
// change event that follows from a successful request, and closes the connection. A `subscribe`
// request instead hands its connection to an event-stream thread and gets no reply.
//
// The server answers the pairing requests, the provider requests, the remote-features switch and
// `subscribe` itself; everything else goes to the core dispatcher, which also checks the
// client's IPC protocol version.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/expiry.h"
#include "core/ipc.h"
#include "core/ports.h"
#include "daemon/event_bus.h"
#include "daemon/pairing.h"
#include "daemon/provider.h"
#include "net/local_ipc.h"
#include "net/stream.h"
#include "proto/ipc_reply.h"
#include "proto/ipc_request.h"

namespace yarvo::daemon {

class IpcServerError {
 public:
  enum class Kind { Bind, Accept };
  static IpcServerError bind(std::string path, net::IoError error) {
    return IpcServerError(Kind::Bind, std::move(path), std::move(error));
  }
  static IpcServerError accept(net::IoError error) {
    return IpcServerError(Kind::Accept, {}, std::move(error));
  }
  Kind kind() const { return kind_; }
  // "failed to bind IPC socket at {}: {}" or "failed to accept a connection: {}".
  std::string message() const;

 private:
  IpcServerError(Kind kind, std::string path, net::IoError error)
      : kind_(kind), path_(std::move(path)), error_(std::move(error)) {}
  Kind kind_;
  std::string path_;
  net::IoError error_;
};

// What the four workers share: the listening socket, the runtime status, the providers'
// on/off switch and the IPC side's provider registry (which follows that switch).
struct SharedServerState {
  net::local_ipc::Listener listener;
  core::RuntimeStatus status;
  std::shared_ptr<std::atomic<bool>> remote_features_enabled;
  std::shared_ptr<ProviderRegistry> provider;  // none: provider requests are refused
};

// What one worker owns or borrows for its whole life.
struct Worker {
  std::shared_ptr<const SharedServerState> shared;
  core::Store* store;            // the worker's own, never shared
  core::OutboundSource* source;  // the worker's own
  core::ExpiryClock clock;
  std::shared_ptr<EventBus> bus;
  std::filesystem::path data_dir;
  std::shared_ptr<PairingRegistry> pairing;
};

namespace ipc_server {

inline constexpr uint32_t kMaxFrameBytes = 64u * 1024 * 1024;
inline constexpr std::chrono::seconds kConnectionTimeout{10};
inline constexpr int kMaxConsecutiveAcceptFailures = 100;
inline constexpr std::chrono::milliseconds kAcceptRetryPause{200};

// Binds the socket (a stale file at the path is removed first; the file gets mode 0600).
[[nodiscard]] std::expected<net::local_ipc::Listener, IpcServerError> bind(
    const std::filesystem::path& path);

// The worker loop. Returns after it has answered `quit`, or with the accept error once more than
// 100 accepts in a row have failed.
[[nodiscard]] std::expected<void, IpcServerError> serve(Worker& worker);

// Serves one accepted connection; true when it was a `quit` (answered, whatever the outcome).
bool serve_connection(Worker& worker, net::FdStream connection);

proto::IpcResponse ok(const proto::RequestId& request_id, proto::IpcResult result);
proto::IpcResponse pairing_err(const proto::RequestId& request_id, std::string message);
// Serves pair_begin, pair_status, pair_confirm and pair_cancel. pair_status first writes the
// finished pairings to the roster through `store` and publishes the roster change when it saved
// one.
proto::IpcResponse handle_pairing(const proto::RequestId& request_id,
                                  const proto::IpcRequest& request, PairingRegistry& pairing,
                                  core::Store& store, EventBus& bus);
// The save callable of PairingRegistry::persist_pending over a store.
PairingRegistry::Save save_to_roster(core::Store& store);

proto::IpcResponse provider_err(const proto::RequestId& request_id, proto::ErrorCode code,
                                std::string message);

// Answers one of the eight provider requests through the shared registry and the worker's store.
proto::IpcResponse handle_provider_request(Worker& worker, const proto::RequestId& id,
                                           const proto::IpcRequest& request);

// Writes one reply frame; a reply over 64 MiB is replaced by a "frame_too_large" error. Failures
// are reported on standard error.
void write_response(net::Writer& connection, const proto::IpcResponse& response);

// The change event that a successful reply of the core dispatcher calls for.
std::optional<proto::IpcEvent> event_for(const proto::IpcRequest& request,
                                         const proto::IpcResponse& response);

// A client that left before sending a whole frame: reset, broken pipe, end of input.
bool is_probe_disconnect(const net::IoError& error);

// Sets `remote_features_enabled` in config.toml of the data directory, keeping every other key,
// then flips the shared flag. A failure leaves file and flag unchanged.
proto::IpcResponse handle_set_remote_features_enabled(const proto::RequestId& request_id,
                                                      bool enabled,
                                                      const std::filesystem::path& data_dir,
                                                      std::atomic<bool>& flag);

// Subscribes to the bus and starts a detached thread that owns the connection and writes one
// frame per event until a write fails, an event is too long, or the bus has dropped it and its
// queue is empty.
void spawn_event_stream(net::FdStream connection, EventBus& bus);

// The body of that thread: the stream loop over any writer.
void run_event_stream(net::Writer& connection, IpcEventReceiver receiver);

}  // namespace ipc_server
}  // namespace yarvo::daemon
