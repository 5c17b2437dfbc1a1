/*
 * Each worker accepts local IPC connections one at a time and answers one framed request per
 * connection. serve loops over accept, pauses after a failure and gives up after too many failures
 * in a row. serve_connection reads one length-prefixed frame through a buffered, time-bounded
 * reader, decodes the envelope and routes by the method's server: event streams go to a detached
 * thread, pairing, config and provider requests go to their handlers, and everything else goes to
 * core::ipc::handle. Each reply leaves as one frame, and successful changes are then announced on
 * the shared event bus; only a handled Quit ends serve.
 */
#include "daemon/ipc_server.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>

#include "daemon/files.h"
#include "daemon/log.h"
#include "daemon/threads.h"
#include "net/framing.h"
#include "proto/encoding.h"

namespace yarvo::daemon {

// The Bind text names the socket path. A kind outside the switch yields an empty string.
std::string IpcServerError::message() const {
  switch (kind_) {
    case Kind::Bind:
      return fmt::format("failed to bind IPC socket at {}: {}", path_, error_.message());
    case Kind::Accept:
      return fmt::format("failed to accept a connection: {}", error_.message());
  }
  return {};
}

namespace ipc_server {

namespace {

using proto::ErrorCode;
using proto::IpcEvent;
using proto::IpcRequest;
using proto::IpcResource;
using proto::Method;

constexpr std::string_view kNoProvider = "the remote provider is not available";

// Built in place: moving a disengaged optional text trips a false uninitialised-use warning.
IpcEvent changed(IpcResource resource, const std::string* id = nullptr) {
  IpcEvent event{IpcEvent::Changed{resource, std::nullopt}};
  // The id is copied into the event only when a pointer is given; otherwise it stays empty.
  if (id != nullptr) std::get<IpcEvent::Changed>(event.value).id.emplace(*id);
  return event;
}

// Hands out what one read brought, up to 4 KiB, before reading again: the length and the body of
// a small request cost one system call. A read into a larger space goes straight to the stream.
class ReadAhead final : public net::Reader {
 public:
  explicit ReadAhead(net::Reader& inner) : inner_(inner) {}

  // With 100 buffered bytes, a request for the 4-byte length gets 4 and one for the 96-byte body
  // gets the rest, with no second system call. Only when the buffer is empty and dst holds at
  // least 4096 bytes does the read skip the buffer.
  std::expected<size_t, net::IoError> read(std::span<uint8_t> dst) override {
    if (begin_ == end_) {
      if (dst.size() >= buffer_.size()) return inner_.read(dst);
      auto n = inner_.read(buffer_);
      // An error or a zero-byte read (end of stream) is passed on with the buffer still empty.
      if (!n || *n == 0) return n;
      begin_ = 0;
      end_ = *n;
    }
    // Never more than the caller asked for or than is left; the rest stays for the next call.
    const size_t n = std::min(dst.size(), end_ - begin_);
    std::copy_n(buffer_.data() + begin_, n, dst.data());
    begin_ += n;
    return n;
  }

 private:
  net::Reader& inner_;
  std::array<uint8_t, 4096> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace

// Wraps the socket layer's bind error together with the path.
std::expected<net::local_ipc::Listener, IpcServerError> bind(const std::filesystem::path& path) {
  auto listener = net::local_ipc::bind(path.string());
  if (!listener) return std::unexpected(IpcServerError::bind(path.string(), listener.error()));
  return std::move(*listener);
}

// `failures` counts consecutive accept errors and resets on each success. The error that makes the
// count exceed kMaxConsecutiveAcceptFailures ends serve; each one before it is logged and followed
// by a pause.
std::expected<void, IpcServerError> serve(Worker& worker) {
  int failures = 0;
  for (;;) {
    auto connection = net::local_ipc::accept(worker.shared->listener);
    if (!connection) {
      if (++failures > kMaxConsecutiveAcceptFailures) {
        return std::unexpected(IpcServerError::accept(connection.error()));
      }
      log::diagnostic(
          fmt::format("could not accept an IPC connection: {}", connection.error().message()));
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    failures = 0;
    // Only a connection that carried Quit ends the loop without error.
    if (serve_connection(worker, std::move(*connection))) return {};
  }
}

bool serve_connection(Worker& worker, net::FdStream connection) {
  // The request is read by a deadline reader whose first read waits in the socket, bounded by the
  // socket's read timeout; the reply is written by a writer that waits for room itself, so the
  // one option set per connection is the read timeout.
  std::vector<uint8_t> frame;
  {
    // When the socket timeout cannot be set, a reader that keeps its own deadline takes over, so
    // the read stays bounded by kConnectionTimeout either way.
    auto timed = net::local_ipc::reader_with_read_timeout(connection, kConnectionTimeout);
    if (!timed) {
      log::diagnostic(
          fmt::format("could not set IPC connection timeout: {}", timed.error().message()));
    }
    auto reader = timed ? std::move(*timed)
                        : net::local_ipc::reader_with_deadline(connection, kConnectionTimeout);
    ReadAhead ahead(reader);
    auto read = net::framing::read_frame_with_max(ahead, kMaxFrameBytes);
    if (!read) {
      // A reset, broken pipe or end of stream before a whole frame counts as a probe and is
      // dropped without a log line; any other read error is logged.
      if (read.error().is_io() && is_probe_disconnect(read.error().io)) return false;
      log::diagnostic(fmt::format("dropping IPC connection \u2014 failed to read frame: {}",
                                  read.error().message()));
      return false;
    }
    frame = std::move(*read);
  }
  auto envelope = proto::IpcEnvelope::deserialize(frame);
  // The raw frame is released once it is decoded.
  frame = {};
  if (!envelope) {
    log::diagnostic(fmt::format("dropping IPC connection \u2014 malformed request: {}",
                                envelope.error().message()));
    return false;
  }
  const IpcRequest& request = envelope->request;
  const proto::RequestId& id = envelope->request_id;
  const Method method = request.method();
  const proto::Server server = proto::served_by(method);

  // A stream stays open while it waits for events, so its timeouts are cleared; the connection
  // then moves to the stream's thread and is not touched here again.
  if (server == proto::Server::EventStream) {
    if (auto r = net::local_ipc::set_timeouts(connection, std::nullopt); !r) {
      log::diagnostic(
          fmt::format("could not clear IPC connection timeout: {}", r.error().message()));
    }
    spawn_event_stream(std::move(connection), *worker.bus);
    return false;
  }
  // The reply writer is bounded by the same connection timeout.
  net::local_ipc::TimedWriter reply(connection, kConnectionTimeout);
  if (server == proto::Server::PairingRegistry) {
    write_response(reply, handle_pairing(id, request, *worker.pairing, *worker.store, *worker.bus));
    return false;
  }
  if (server == proto::Server::ConfigWriter) {
    // std::get assumes the config server serves only SetRemoteFeaturesEnabled; any other
    // alternative would throw.
    bool enabled = std::get<IpcRequest::SetRemoteFeaturesEnabled>(request.value).enabled;
    write_response(reply,
                   handle_set_remote_features_enabled(id, enabled, worker.data_dir,
                                                      *worker.shared->remote_features_enabled));
    return false;
  }
  if (server == proto::Server::ProviderRegistry) {
    if (!worker.shared->provider) {
      write_response(reply, provider_err(id, ErrorCode::Internal, std::string(kNoProvider)));
      return false;
    }
    proto::IpcResponse response = handle_provider_request(worker, id, request);
    write_response(reply, response);
    // Any ok outcome of connect, poll or disconnect announces a Provider change, including a poll
    // that is still pending or a connect that returns an authorization view.
    if (response.outcome.has_value() &&
        (method == Method::ProviderConnect || method == Method::ProviderConnectPoll ||
         method == Method::ProviderDisconnect)) {
      worker.bus->emit(changed(IpcResource::Provider));
    }
    return false;
  }

  // All remaining requests go to the core handler with the envelope's protocol version.
  proto::IpcResponse response =
      core::ipc::handle(*worker.store, worker.clock, *worker.source, worker.shared->status, id,
                        envelope->ipc_protocol_version, request);
  write_response(reply, response);
  // The event is emitted only after the reply is written, and only for the changes event_for
  // picks.
  if (auto event = event_for(request, response)) worker.bus->emit(std::move(*event));
  return method == Method::Quit;
}

proto::IpcResponse ok(const proto::RequestId& request_id, proto::IpcResult result) {
  return {request_id, std::move(result)};
}

// The callback holds `store` by reference, so it must not outlive the store; a store error becomes
// its message text.
PairingRegistry::Save save_to_roster(core::Store& store) {
  return [&store](const core::NewRosterPeer& peer) -> std::expected<void, std::string> {
    if (auto r = store.add_paired_peer(peer); !r) return std::unexpected(r.error().message());
    return {};
  };
}

// Pairing requests other than begin, status and confirm are taken as PairCancel, which always
// acks.
proto::IpcResponse handle_pairing(const proto::RequestId& id, const IpcRequest& request,
                                  PairingRegistry& pairing, core::Store& store, EventBus& bus) {
  using proto::IpcResult;
  const auto ack = [&] { return ok(id, IpcResult{IpcResult::Ack{}}); };
  if (const auto* begin = std::get_if<IpcRequest::PairBegin>(&request.value)) {
    auto view = pairing.begin(begin->mode);
    if (!view) return pairing_err(id, std::move(view.error()));
    return ok(id, IpcResult{std::move(*view)});
  }
  if (const auto* status = std::get_if<IpcRequest::PairStatus>(&request.value)) {
    // Each status request first saves completed pairings into the roster, announcing a Roster
    // change when anything was saved, so the roster updates while the client polls.
    if (pairing.persist_pending(save_to_roster(store))) bus.emit(changed(IpcResource::Roster));
    auto view = pairing.status_view(status->pairing_id);
    if (!view) return pairing_err(id, std::string(pairing::kNoSuchSession));
    return ok(id, IpcResult{std::move(*view)});
  }
  if (const auto* confirm = std::get_if<IpcRequest::PairConfirm>(&request.value)) {
    auto r = pairing.confirm(confirm->pairing_id, confirm->accept);
    if (!r) return pairing_err(id, std::move(r.error()));
    return ack();
  }
  pairing.cancel(std::get<IpcRequest::PairCancel>(request.value).pairing_id);
  return ack();
}

proto::IpcResponse pairing_err(const proto::RequestId& request_id, std::string message) {
  return provider_err(request_id, ErrorCode::Internal, std::move(message));
}

proto::IpcResponse provider_err(const proto::RequestId& request_id, ErrorCode code,
                                std::string message) {
  return {request_id, std::unexpected(proto::YarvoError{code, std::move(message)})};
}

// A reply longer than kMaxFrameBytes is replaced by a FrameTooLarge error that gives both sizes.
void write_response(net::Writer& connection, const proto::IpcResponse& response) {
  std::string json = response.to_json();
  if (json.size() > kMaxFrameBytes) {
    proto::IpcResponse replacement{
        response.request_id, std::unexpected(proto::YarvoError{
                                 ErrorCode::FrameTooLarge,
                                 fmt::format("the response is {} bytes, over the {} byte limit",
                                             json.size(), kMaxFrameBytes)})};
    json = replacement.to_json();
  }
  // Length and reply leave in one write.
  const auto n = static_cast<uint32_t>(json.size());
  std::string frame;
  frame.reserve(4 + json.size());
  // The length goes first as four big-endian bytes: a 300-byte reply starts 0, 0, 1, 44.
  frame += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
  frame += json;
  // A failed write is only logged; the request's effect stands.
  if (auto r = connection.write_all(proto::as_bytes(frame)); !r) {
    log::diagnostic(fmt::format("failed to write IPC response: {}",
                                net::FramingError::from_io(r.error()).message()));
  }
}

// Error outcomes announce nothing. Roster imports and pairings change the roster, sends and sealed
// imports take the item id from the result, item actions use the request's item_id, and PeerRemove
// uses its peer_id.
std::optional<IpcEvent> event_for(const IpcRequest& request, const proto::IpcResponse& response) {
  if (!response.outcome.has_value()) return std::nullopt;
  const auto& result = response.outcome->value;
  auto item = [](const auto& r) { return changed(IpcResource::Transfer, &r.item_id); };
  return std::visit(
      [&](const auto& r) -> std::optional<IpcEvent> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, IpcRequest::RosterImport> ||
                      std::is_same_v<T, IpcRequest::PairComplete>) {
          return changed(IpcResource::Roster);
        } else if constexpr (std::is_same_v<T, IpcRequest::Send> ||
                             std::is_same_v<T, IpcRequest::SendInline>) {
          if (const auto* sent = std::get_if<proto::IpcResult::Send>(&result)) {
            return changed(IpcResource::Transfer, &sent->item_id);
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, IpcRequest::ImportSealed>) {
          if (const auto* imported = std::get_if<proto::SealedImportView>(&result)) {
            return changed(IpcResource::Transfer, &imported->item_id);
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, IpcRequest::InboxAccept> ||
                             std::is_same_v<T, IpcRequest::InboxReject> ||
                             std::is_same_v<T, IpcRequest::SaveTo> ||
                             std::is_same_v<T, IpcRequest::ConfirmOpened> ||
                             std::is_same_v<T, IpcRequest::SentAbort> ||
                             std::is_same_v<T, IpcRequest::SentRetry>) {
          return item(r);
        } else if constexpr (std::is_same_v<T, IpcRequest::PeerRemove>) {
          return changed(IpcResource::Peer, &r.peer_id);
        } else {
          return std::nullopt;
        }
      },
      request.value);
}

bool is_probe_disconnect(const net::IoError& error) {
  return error.is_connection_reset() || error.is_broken_pipe() || error.is_eof();
}

// Reads config.toml, sets the one key and writes the file back under a process-wide lock. A
// missing file starts an empty table, and every other key is kept.
proto::IpcResponse handle_set_remote_features_enabled(const proto::RequestId& request_id,
                                                      bool enabled,
                                                      const std::filesystem::path& data_dir,
                                                      std::atomic<bool>& flag) {
  auto fail = [&](std::string message) {
    return provider_err(request_id, ErrorCode::Internal, std::move(message));
  };
  const std::filesystem::path path = data_dir / "config.toml";
  // The four workers read, change and replace the one file in turn: a switch never reads a file
  // another is about to replace, so neither loses the other's keys.
  static std::mutex config_lock;
  std::lock_guard hold(config_lock);
  auto text = files::read_text(path);
  if (!text) return fail(fmt::format("failed to read {}: {}", path.string(), text.error()));

  toml::table table;
  // An empty optional means the file does not exist yet.
  if (*text) {
    try {
      table = toml::parse(**text, path.string());
    } catch (const toml::parse_error& e) {
      std::string description(e.description());
      // Line breaks in the parser's description become spaces so the error stays one line,
      // followed by line and column.
      for (char& c : description) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      return fail(fmt::format("failed to parse {}: {} at line {} column {}", path.string(),
                              description, e.source().begin.line, e.source().begin.column));
    }
  }
  table.insert_or_assign("remote_features_enabled", enabled);

  // The data dir is created private before the file is replaced in it.
  if (auto made = files::create_private_dirs(data_dir); !made) {
    return fail(fmt::format("failed to create {}: {}", data_dir.string(), made.error().message()));
  }
  std::ostringstream out;
  // Literal strings are turned off, so every string is written in quoted form.
  out << toml::toml_formatter{table, toml::toml_formatter::default_flags &
                                         ~toml::format_flags::allow_literal_strings}
      << '\n';
  if (auto written = files::replace_privately(path, out.str()); !written) {
    return fail(fmt::format("failed to write {}: {}", path.string(), written.error()));
  }
  // The in-memory flag changes only after the file is written, so a failed write leaves both at
  // the old value.
  flag.store(enabled);
  return ok(request_id, proto::IpcResult{proto::IpcResult::Ack{}});
}

void spawn_event_stream(net::FdStream connection, EventBus& bus) {
  // Receiver and stream are held by shared pointers so the lambda can be copied into the detached
  // thread.
  auto receiver = std::make_shared<IpcEventReceiver>(bus.subscribe());
  auto stream = std::make_shared<net::FdStream>(std::move(connection));
  // Both are reset inside the thread as soon as the stream ends, which drops the subscription and
  // closes the connection.
  spawn_detached([receiver, stream]() mutable {
    run_event_stream(*stream, std::move(*receiver));
    receiver.reset();
    stream.reset();
  });
}

void run_event_stream(net::Writer& connection, IpcEventReceiver receiver) {
  while (auto event = receiver.next()) {
    std::string json = event->to_json();
    // An event too large for a frame ends the whole stream, not just that event; a failed write,
    // usually a client that left, ends it too.
    if (json.size() > kMaxFrameBytes) return;
    if (!net::framing::write_frame_with_max(connection, proto::as_bytes(json), kMaxFrameBytes)) {
      return;
    }
  }
}

}  // namespace ipc_server
}  // namespace yarvo::daemon
