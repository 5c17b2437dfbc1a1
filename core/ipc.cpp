/*
 * Serves one IPC request. handle checks the client's protocol version first, then dispatch routes
 * by the server that proto::served_by names for the method: methods owned by other servers are
 * refused, and dispatcher methods go to outcome builders that share the Store, ExpiryClock and
 * OutboundSource passed in. Every path returns an IpcOutcome, a result or a YarvoError, and the
 * error helpers here map store and transfer failures onto protocol error codes. short_fingerprint
 * formats a fingerprint for display.
 */
#include "core/ipc.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "core/ipc_inbox.h"
#include "core/ipc_roster.h"
#include "core/ipc_send.h"
#include "core/state.h"

namespace yarvo::core::ipc {

namespace {

using proto::ErrorCode;
using proto::IpcOutcome;
using proto::IpcRequest;
using proto::IpcResult;
using proto::YarvoError;

// These texts are returned as Internal errors when served_by names a server other than the
// dispatcher.
constexpr std::string_view kPairingRefusal =
    "pairing requests are handled by the daemon's pairing registry, not the request dispatcher";
constexpr std::string_view kProviderRefusal =
    "remote provider requests are handled by the daemon's provider registry, not the request "
    "dispatcher";
constexpr std::string_view kConfigRefusal =
    "config-writing requests are handled by the daemon's IPC server wrapper, not the request "
    "dispatcher";
constexpr std::string_view kSubscribeRefusal =
    "Subscribe is handled by the IPC server's event stream, not the request dispatcher";

// Reply for requests that succeed with no payload.
IpcOutcome ack() { return IpcResult{IpcResult::Ack{}}; }

// The item id is passed on so error messages name it; InboxAccept targets Accepted and InboxReject
// targets Failed.
IpcOutcome transition(Store& store, const std::string& item_id, TransferState to) {
  if (auto r = transfer::transition_inbound(store, item_id, to); !r) {
    return transfer_error_outcome(item_id, r.error());
  }
  return ack();
}

// A method given to the dispatcher that has no case in the switch below.
IpcOutcome not_built(proto::Method method) {
  return error_outcome(
      ErrorCode::Internal,
      fmt::format("the {} request is not available in this build yet", proto::method_name(method)));
}

// Each std::get below assumes request.value holds the alternative matching request.method(); a
// mismatch throws std::bad_variant_access rather than returning an outcome.
IpcOutcome dispatch(Store& store, const ExpiryClock& clock, OutboundSource& source,
                    const RuntimeStatus& status, const IpcRequest& request) {
  switch (proto::served_by(request.method())) {
    case proto::Server::Dispatcher:
      break;
    case proto::Server::PairingRegistry:
      return error_outcome(ErrorCode::Internal, std::string(kPairingRefusal));
    case proto::Server::ProviderRegistry:
      return error_outcome(ErrorCode::Internal, std::string(kProviderRefusal));
    case proto::Server::ConfigWriter:
      return error_outcome(ErrorCode::Internal, std::string(kConfigRefusal));
    case proto::Server::EventStream:
      return error_outcome(ErrorCode::Internal, std::string(kSubscribeRefusal));
  }
  using M = proto::Method;
  switch (request.method()) {
    case M::Status:
      return status_outcome(store, status);
    case M::Quit:
      return ack();
    case M::Identity:
      return identity_outcome(status);
    case M::InboxAccept:
      return transition(store, std::get<IpcRequest::InboxAccept>(request.value).item_id,
                        TransferState::Accepted);
    case M::InboxReject:
      return transition(store, std::get<IpcRequest::InboxReject>(request.value).item_id,
                        TransferState::Failed);
    case M::SentAbort: {
      const auto& item_id = std::get<IpcRequest::SentAbort>(request.value).item_id;
      // The abort is recorded with the fixed reason string "local"; any store failure becomes an
      // Internal error.
      if (auto r = store.abort_outbound(item_id, "local"); !r)
        return store_error_outcome(r.error());
      return ack();
    }
    case M::PeerRemove: {
      const auto& peer_id = std::get<IpcRequest::PeerRemove>(request.value).peer_id;
      if (auto r = store.remove_peer(peer_id); !r) return store_error_outcome(r.error());
      return ack();
    }
    case M::RosterList:
      return roster_list_outcome(store);
    case M::RosterExport:
      return roster_export_outcome(store);
    case M::RosterImport:
      return roster_import_outcome(
          store, std::get<IpcRequest::RosterImport>(request.value).signed_roster_json);
    case M::PairComplete: {
      const auto& p = std::get<IpcRequest::PairComplete>(request.value);
      // The pairing fields are copied into a NewRosterPeer in the order peer id, display name,
      // signing key hex, sealing key.
      return pair_complete_outcome(
          store, NewRosterPeer{p.peer_id, p.display_name, p.signing_key_hex, p.sealing_key});
    }
    case M::AuditList: {
      const auto& p = std::get<IpcRequest::AuditList>(request.value);
      return audit_list_outcome(store, p.limit, p.before_millis);
    }
    // The inbox cases from here, and the send and retry cases below, receive the session's expiry
    // clock; the roster, audit, thread and list cases do not.
    case M::InboxList:
      return inbox_list_outcome(store, clock);
    case M::Open:
      return open_outcome(store, clock, std::get<IpcRequest::Open>(request.value).item_id);
    case M::SaveTo: {
      const auto& p = std::get<IpcRequest::SaveTo>(request.value);
      return save_outcome(store, clock, p.item_id, p.destination);
    }
    case M::ConfirmOpened:
      return confirm_opened_outcome(store, clock,
                                    std::get<IpcRequest::ConfirmOpened>(request.value).item_id);
    case M::ImportSealed:
      return import_sealed_outcome(store, clock,
                                   std::get<IpcRequest::ImportSealed>(request.value).blob_base64);
    case M::MessageThreads:
      return message_threads_outcome(store);
    case M::MessageThread:
      return message_thread_outcome(store,
                                    std::get<IpcRequest::MessageThread>(request.value).peer_id);
    case M::Send: {
      const auto& p = std::get<IpcRequest::Send>(request.value);
      // File sends are always tagged ItemKind::File, while SendInline passes on the kind given by
      // the client.
      return send_outcome(store, clock, source,
                          SendRequest{p.peer_id, p.source_path, p.name, p.ttl_secs,
                                      p.is_burn_after_read, p.notify_on_open, ItemKind::File});
    }
    case M::SendInline: {
      const auto& p = std::get<IpcRequest::SendInline>(request.value);
      return send_inline_outcome(store, clock, p.peer_id, p.name, p.kind, p.content_base64,
                                 p.ttl_secs, p.is_burn_after_read, p.notify_on_open);
    }
    case M::SentList:
      return sent_list_outcome(store);
    case M::SentRetry:
      return sent_retry_outcome(store, clock, source,
                                std::get<IpcRequest::SentRetry>(request.value).item_id);
    case M::ExportSealed:
      return export_sealed_outcome(store,
                                   std::get<IpcRequest::ExportSealed>(request.value).item_id);
    // Methods that served_by assigns to the dispatcher but that have no case here end up in
    // not_built.
    default:
      return not_built(request.method());
  }
}

// ASCII-only test for both letter cases, independent of the locale, unlike std::isxdigit.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

proto::IpcResponse handle(Store& store, const ExpiryClock& clock, OutboundSource& source,
                          const RuntimeStatus& status, proto::RequestId request_id,
                          uint16_t client_ipc_version, const proto::IpcRequest& request) {
  // A version mismatch returns ProtocolVersionMismatch naming both versions, and the request is
  // not dispatched; the request id is echoed on both paths.
  if (client_ipc_version != kIpcProtocolVersion) {
    return {std::move(request_id),
            error_outcome(ErrorCode::ProtocolVersionMismatch,
                          fmt::format("client speaks IPC protocol {}, daemon speaks {}",
                                      client_ipc_version, kIpcProtocolVersion))};
  }
  return {std::move(request_id), dispatch(store, clock, source, status, request)};
}

IpcOutcome error_outcome(ErrorCode code, std::string message) {
  return std::unexpected(YarvoError{code, std::move(message)});
}

// Every store failure maps to Internal and keeps the store's own message.
IpcOutcome store_error_outcome(const StoreError& error) {
  return error_outcome(ErrorCode::Internal, error.message());
}

IpcOutcome status_outcome(Store& store, const RuntimeStatus& status) {
  proto::DaemonStatus view;
  view.protocol_version = kPeerProtocolVersion;
  view.ipc_protocol_version = kIpcProtocolVersion;
  // With live health present, the two atomic flags are read separately with relaxed order, so they
  // may reflect slightly different moments; otherwise the fixed values in status are reported.
  if (status.live_health) {
    view.transport_ok = status.live_health->transport_ok.load(std::memory_order_relaxed);
    view.discovery_ok = status.live_health->discovery_ok.load(std::memory_order_relaxed);
  } else {
    view.transport_ok = status.transport_ok;
    view.discovery_ok = status.discovery_ok;
  }
  auto healthy = store.is_healthy();
  // A health check that yields no value is reported as an unhealthy store.
  view.store_ok = healthy.value_or(false);
  view.daemon_version = status.daemon_version;
  return IpcResult{std::move(view)};
}

IpcOutcome identity_outcome(const RuntimeStatus& status) {
  // The view copies each identity field and adds the peer protocol version, not the IPC one.
  const RuntimeIdentity& id = status.identity;
  proto::IdentityView view;
  view.fingerprint = id.fingerprint;
  view.signing_key_hex = id.signing_key_hex;
  view.sealing_key = id.sealing_key;
  view.display_name = id.display_name;
  view.listen_port = id.listen_port;
  view.data_dir = id.data_dir;
  view.protocol_version = kPeerProtocolVersion;
  view.auto_accept_from_roster = id.auto_accept_from_roster;
  return IpcResult{std::move(view)};
}

IpcOutcome transfer_error_outcome(std::string_view item_id, const TransferError& error) {
  // Checks run in this order: IllegalTransition keeps its inner message, UnknownItem maps to
  // ItemNotFound, AlreadyOpened to IllegalStateTransition, and Expired to ItemExpired; any other
  // error becomes Internal.
  if (const auto* e = error.get_if<TransferError::IllegalTransition>()) {
    return error_outcome(ErrorCode::IllegalStateTransition, e->error.message());
  }
  if (error.is<TransferError::UnknownItem>()) {
    return error_outcome(ErrorCode::ItemNotFound, fmt::format("no such inbox item: {}", item_id));
  }
  if (error.is<TransferError::AlreadyOpened>()) {
    return error_outcome(
        ErrorCode::IllegalStateTransition,
        fmt::format("item {} has already been opened and cannot be opened again", item_id));
  }
  if (error.is<TransferError::Expired>()) {
    return error_outcome(ErrorCode::ItemExpired, fmt::format("item {} has expired", item_id));
  }
  return error_outcome(ErrorCode::Internal, error.message());
}

std::string short_fingerprint(std::string_view fingerprint) {
  std::string digits;
  // Non-hex characters such as separators are skipped and case is kept, so "AB:CD:EF:01:23"
  // collects ABCDEF01 and returns "ABCD EF01".
  for (char c : fingerprint) {
    if (!is_hex_digit(c)) continue;
    digits.push_back(c);
    if (digits.size() == 8) break;
  }
  if (digits.size() == 8) return digits.substr(0, 4) + " " + digits.substr(4);
  // Fewer than eight hex digits: the first nine characters, as they are. Cut at a character
  // boundary so that a multi-byte character is never split.
  size_t end = 0;
  // Each count covers one lead byte plus its following UTF-8 continuation bytes (10xxxxxx), so a
  // two-byte "é" counts as one of the nine characters; a string with fewer than nine characters,
  // such as "xyz-12" with only two hex digits, comes back whole, and an empty one comes back
  // empty.
  for (int count = 0; end < fingerprint.size() && count < 9; ++count) {
    ++end;
    while (end < fingerprint.size() &&
           (static_cast<unsigned char>(fingerprint[end]) & 0xC0) == 0x80)
      ++end;
  }
  return std::string(fingerprint.substr(0, end));
}

}  // namespace yarvo::core::ipc
