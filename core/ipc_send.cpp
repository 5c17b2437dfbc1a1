#include "core/ipc_send.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <variant>

#include "base/sha256.h"
#include "core/ipc.h"
#include "core/policy.h"
#include "crypto/secret_bytes.h"
#include "proto/encoding.h"

namespace yarvo::core::ipc {

namespace {

using proto::ErrorCode;
using proto::IpcOutcome;
using proto::IpcResult;
using proto::YarvoError;

constexpr std::string_view kActor = "local";

// The codes of the refusals of the policy; none for a failure to evaluate it.
std::optional<IpcOutcome> policy_refusal(const PolicyError& error) {
  if (std::holds_alternative<PolicyError::NotInRoster>(error.value)) {
    return error_outcome(ErrorCode::PeerNotAuthorized, error.message());
  }
  if (std::holds_alternative<PolicyError::Storage>(error.value)) return std::nullopt;
  return error_outcome(ErrorCode::ItemRejectedByPolicy, error.message());
}

// Decoded inline content; it may be a secret, so it lives only in a holder that wipes itself.
std::optional<crypto::SecretBytes> decode_content(std::string_view text) {
  auto decoded = proto::from_base64(text);
  if (!decoded) return std::nullopt;
  auto content = crypto::SecretBytes::copy_of(*decoded);
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return content;
}

// Why a send of the file at `source_path` was not queued.
IpcOutcome send_refusal(const OutboxError& error, std::string_view source_path) {
  if (const auto* p = error.get_if<OutboxError::Policy>()) {
    if (auto refusal = policy_refusal(p->error)) return std::move(*refusal);
    return store_error_outcome(std::get<PolicyError::Storage>(p->error.value).error);
  }
  if (const auto* s = error.get_if<OutboxError::Store>()) return store_error_outcome(s->error);
  const auto& io = std::get<OutboxError::Io>(error.value);
  return error_outcome(ErrorCode::Internal,
                       fmt::format("failed to read {}: {}", source_path, io.error.message()));
}

}  // namespace

IpcOutcome send_outcome(Store& store, const ExpiryClock& clock, OutboundSource& source,
                        const SendRequest& request) {
  auto id = outbox::enqueue_send_from_path(store, clock, source, request, kActor);
  if (id) return IpcResult{IpcResult::Send{std::move(*id)}};
  return send_refusal(id.error(), request.source_path);
}

IpcOutcome send_inline_outcome(Store& store, const ExpiryClock& clock, std::string_view peer_id,
                               std::string_view name, ItemKind kind,
                               std::string_view content_base64, uint32_t ttl_secs,
                               bool burn_after_read, bool notify_on_open) {
  auto content = decode_content(content_base64);
  if (!content) {
    return error_outcome(
        ErrorCode::Internal,
        "inline content is not valid base64: the text is not padded standard Base64");
  }
  // The inline limits of secrets and messages come before the roster; files have none here.
  if (auto r = policy::check_size(kind, content->size()); !r) {
    return error_outcome(ErrorCode::ItemRejectedByPolicy, r.error().message());
  }
  // Refused before the content is staged, so that no staged copy is left behind.
  if (auto r = policy::check_name(name); !r) {
    return error_outcome(ErrorCode::ItemRejectedByPolicy, r.error().message());
  }
  auto staged = store.stage_outbound_content(content->span());
  if (!staged) return store_error_outcome(staged.error());

  NewOutboundItem item;
  item.peer_id = std::string(peer_id);
  item.name = std::string(name);
  item.hash_hex = base::sha256_hex(content->span());
  item.source = std::move(*staged);
  item.size_bytes = content->size();
  item.ttl_secs = ttl_secs;
  item.burn_after_read = burn_after_read;
  item.notify_on_open = notify_on_open;
  item.kind = kind;
  auto id = outbox::enqueue_send(store, clock, item, kActor);
  if (id) return IpcResult{IpcResult::Send{std::move(*id)}};
  if (const auto* p = id.error().get_if<OutboxError::Policy>()) {
    if (auto refusal = policy_refusal(p->error)) return std::move(*refusal);
  }
  return error_outcome(ErrorCode::Internal, id.error().message());
}

IpcOutcome sent_list_outcome(Store& store) {
  auto items = store.list_sent_items();
  if (!items) return store_error_outcome(items.error());
  return IpcResult{std::move(*items)};
}

IpcOutcome sent_retry_outcome(Store& store, const ExpiryClock& clock, OutboundSource& source,
                              std::string_view item_id) {
  auto item = store.get_outbound_item(item_id);
  if (!item) return store_error_outcome(item.error());
  auto missing = [&] {
    return error_outcome(ErrorCode::Internal, fmt::format("no outbound item {}", item_id));
  };
  if (!*item) return missing();
  auto state = store.get_outbound_state(item_id);
  if (!state) return store_error_outcome(state.error());
  // The item was found a moment ago; without a state it has gone in between.
  if (!*state) return missing();
  if (**state != TransferState::Failed && **state != TransferState::Expired) {
    return error_outcome(
        ErrorCode::IllegalStateTransition,
        fmt::format("item {} is {} \u2014 only a failed or expired item can be retried", item_id,
                    proto::debug_name(**state)));
  }

  // The content is read and hashed anew; the recorded hash and size are not carried over.
  const NewOutboundItem& old = **item;
  SendRequest request{old.peer_id,         old.source,         old.name, old.ttl_secs,
                      old.burn_after_read, old.notify_on_open, old.kind};
  auto sent = outbox::enqueue_send_from_path(store, clock, source, request, kActor);
  if (!sent) {
    // Inline content lives only in the store's copy, which is discarded once a delivery ends;
    // the copy's path means nothing to the client.
    const auto* io = sent.error().get_if<OutboxError::Io>();
    if (io && io->error.code == std::errc::no_such_file_or_directory &&
        source.is_kept_copy(request.source_path)) {
      return error_outcome(
          ErrorCode::ItemExpired,
          fmt::format("item {} cannot be retried: its content is no longer kept \u2014 send it "
                      "again as a new item",
                      item_id));
    }
    return send_refusal(sent.error(), request.source_path);
  }
  if (auto r = store.retry_outbound(item_id, kActor); !r) return store_error_outcome(r.error());
  return IpcResult{IpcResult::Ack{}};
}

IpcOutcome export_sealed_outcome(Store& store, std::string_view item_id) {
  auto blob = store.build_sealed_blob(item_id);
  if (!blob) return store_error_outcome(blob.error());
  return IpcResult{IpcResult::ExportSealed{proto::to_base64(*blob)}};
}

}  // namespace yarvo::core::ipc
