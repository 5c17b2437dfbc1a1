#include "core/transfer.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "net/chunk.h"

namespace yarvo::core {

std::string TransferError::message() const {
  struct Visitor {
    std::string operator()(const Channel& e) const {
      return fmt::format("channel error: {}", e.error.message());
    }
    std::string operator()(const Encode& e) const {
      return fmt::format("failed to encode wire message: {}", e.detail);
    }
    std::string operator()(const Decode& e) const {
      return fmt::format("failed to decode wire message: {}", e.detail);
    }
    std::string operator()(const ProtocolVersionMismatch& e) const {
      return fmt::format("protocol version mismatch: local={}, remote={}", e.local, e.remote);
    }
    std::string operator()(const UnexpectedMessage& e) const {
      return fmt::format("received an unexpected message: {}", e.rendering);
    }
    std::string operator()(const HashMismatch& e) const {
      return fmt::format("hash mismatch \u2014 expected {}, computed {}", e.expected, e.computed);
    }
    std::string operator()(const Io& e) const {
      return fmt::format("local I/O error: {}", e.detail);
    }
    std::string operator()(const Storage& e) const {
      return fmt::format("storage error: {}", e.error.message());
    }
    std::string operator()(const IllegalTransition& e) const {
      return fmt::format("illegal state transition: {}", e.error.message());
    }
    std::string operator()(const UnknownItem& e) const {
      return fmt::format("unknown item: {}", e.item_id);
    }
    std::string operator()(const AlreadyOpened& e) const {
      return fmt::format("item {} has already been opened", e.item_id);
    }
    std::string operator()(const Expired& e) const {
      return fmt::format("item {} has expired", e.item_id);
    }
    std::string operator()(const Oversize& e) const {
      return fmt::format("peer sent more data than the declared size of {} bytes for item {}",
                         e.declared_size, e.item_id);
    }
    std::string operator()(const Incomplete& e) const {
      return fmt::format("peer finished item {} after {} of its declared {} bytes", e.item_id,
                         e.received, e.declared_size);
    }
    std::string operator()(const Policy& e) const {
      return fmt::format("inbound item rejected by policy: {}", e.error.message());
    }
    std::string operator()(const Declined& e) const {
      return fmt::format("the receiver declined item {}", e.item_id);
    }
    std::string operator()(const Cancelled& e) const {
      return fmt::format("item {} was cancelled locally", e.item_id);
    }
    std::string operator()(const WrongPeer& e) const {
      return fmt::format("item {} does not belong to the peer that referenced it", e.item_id);
    }
    std::string operator()(const OfferMismatch& e) const {
      return fmt::format("an offer for item {} does not match the one already on record",
                         e.item_id);
    }
  };
  return std::visit(Visitor{}, value);
}

namespace transfer {
namespace {

using enum TransferState;

std::unexpected<TransferError> fail(auto e) { return std::unexpected(TransferError{std::move(e)}); }

std::unexpected<TransferError> storage(const StoreError& e) {
  return fail(TransferError::Storage{e});
}

std::unexpected<TransferError> unknown(std::string_view item_id) {
  return fail(TransferError::UnknownItem{std::string(item_id)});
}

std::unexpected<TransferError> unexpected_message(const proto::WireMessage& m) {
  return fail(TransferError::UnexpectedMessage{proto::debug_string(m)});
}

proto::ItemId id_of(std::string_view item_id) { return proto::ItemId(std::string(item_id)); }

template <typename T>
const T* message_for(const proto::WireMessage& m, std::string_view item_id) {
  const T* r = std::get_if<T>(&m);
  return r && r->item_id.text() == item_id ? r : nullptr;
}

using StateReader = StoreResult<std::optional<TransferState>> (Store::*)(std::string_view);
using StateWriter = StoreResult<void> (Store::*)(std::string_view, TransferState);

Result<void> transition(Store& store, StateReader get, StateWriter set, std::string_view item_id,
                        TransferState to) {
  auto current = (store.*get)(item_id);
  if (!current) return storage(current.error());
  if (!*current) return unknown(item_id);
  if (auto ok = state::check(**current, to); !ok) {
    return fail(TransferError::IllegalTransition{ok.error()});
  }
  if (auto w = (store.*set)(item_id, to); !w) return storage(w.error());
  return {};
}

}  // namespace

Result<void> transition_inbound(Store& store, std::string_view item_id, TransferState to) {
  return transition(store, &Store::get_inbound_state, &Store::set_inbound_state, item_id, to);
}

Result<void> transition_outbound(Store& store, std::string_view item_id, TransferState to) {
  return transition(store, &Store::get_outbound_state, &Store::set_outbound_state, item_id, to);
}

Result<bool> expire_if_due(Store& store, const ExpiryClock& clock, std::string_view item_id) {
  auto deadline = store.get_inbound_expiry(item_id);
  if (!deadline) return storage(deadline.error());
  if (!*deadline || !clock.is_expired(**deadline)) return false;
  auto current = store.get_inbound_state(item_id);
  if (!current) return storage(current.error());
  if (!*current) return unknown(item_id);
  switch (**current) {
    case Queued:
    case Offered:
    case Accepted:
    case Transferring:
    case Delivered:
      if (auto r = store.purge_inbound_payload(item_id); !r) return storage(r.error());
      if (auto r = store.set_inbound_state(item_id, Expired); !r) return storage(r.error());
      return true;
    case Expired:
      return true;
    case Opened:
    case Failed:
      break;
  }
  return false;
}

Result<void> reject_if_past_deadline(Store& store, const ExpiryClock& clock,
                                     std::string_view item_id) {
  auto deadline = store.get_inbound_expiry(item_id);
  if (!deadline) return storage(deadline.error());
  if (*deadline && clock.is_expired(**deadline)) {
    return fail(TransferError::Expired{std::string(item_id)});
  }
  return {};
}

Result<bool> purge_if_past_deadline(Store& store, const ExpiryClock& clock,
                                    std::string_view item_id) {
  auto deadline = store.get_inbound_expiry(item_id);
  if (!deadline) return storage(deadline.error());
  if (!*deadline || !clock.is_expired(**deadline)) return false;
  if (auto r = store.purge_inbound_payload(item_id); !r) return storage(r.error());
  return true;
}

Result<void> check_openable(Store& store, const ExpiryClock& clock, std::string_view item_id) {
  auto expired = expire_if_due(store, clock, item_id);
  if (!expired) return std::unexpected(expired.error());
  if (*expired) return fail(TransferError::Expired{std::string(item_id)});
  auto current = store.get_inbound_state(item_id);
  if (!current) return storage(current.error());
  if (!*current) return unknown(item_id);
  if (**current == Delivered) return {};
  if (**current == Opened) {
    auto reopenable = store.is_inbound_reopenable(item_id);
    if (!reopenable) return storage(reopenable.error());
    if (*reopenable) return reject_if_past_deadline(store, clock, item_id);
    return fail(TransferError::AlreadyOpened{std::string(item_id)});
  }
  return fail(TransferError::IllegalTransition{TransitionError{**current, Opened}});
}

Result<void> open_item_locally(Store& store, const ExpiryClock& clock, std::string_view item_id) {
  if (auto r = check_openable(store, clock, item_id); !r) return r;
  auto current = store.get_inbound_state(item_id);
  if (!current) return storage(current.error());
  if (*current == Opened) return {};
  if (auto r = store.mark_inbound_opened(item_id); !r) return storage(r.error());
  return {};
}

Result<void> send_message(Channel& channel, const proto::WireMessage& message) {
  proto::Envelope envelope{kPeerProtocolVersion, message};
  std::vector<uint8_t> bytes = envelope.serialize();
  if (auto r = channel.send(bytes); !r) return fail(TransferError::Channel{r.error()});
  return {};
}

namespace {

// A chunk that another chunk or the Done follows at once, so the channel may write it together
// with them.
Result<void> send_chunk_with_more(Channel& channel, std::string_view item_id, uint64_t seq,
                                  std::span<const uint8_t> bytes) {
  proto::Envelope envelope{
      kPeerProtocolVersion,
      proto::Chunk{id_of(item_id), seq, std::vector<uint8_t>(bytes.begin(), bytes.end())}};
  std::vector<uint8_t> encoded = envelope.serialize();
  if (auto r = channel.send_more(encoded); !r) return fail(TransferError::Channel{r.error()});
  return {};
}

}  // namespace

Result<proto::WireMessage> recv_message(Channel& channel) {
  auto bytes = channel.recv();
  if (!bytes) return fail(TransferError::Channel{bytes.error()});
  auto envelope = proto::Envelope::deserialize(*bytes);
  if (!envelope) return fail(TransferError::Decode{envelope.error().message()});
  if (envelope->protocol_version != kPeerProtocolVersion) {
    return fail(
        TransferError::ProtocolVersionMismatch{kPeerProtocolVersion, envelope->protocol_version});
  }
  return std::move(envelope->message);
}

Result<void> send_accept(Channel& channel, std::string_view item_id, uint64_t offset) {
  return send_message(channel, proto::Accept{id_of(item_id), offset});
}

Result<void> send_chunk(Channel& channel, std::string_view item_id, uint64_t seq,
                        std::span<const uint8_t> bytes) {
  return send_message(
      channel, proto::Chunk{id_of(item_id), seq, std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

Result<void> send_done(Channel& channel, std::string_view item_id, std::string_view hash) {
  return send_message(channel, proto::Done{id_of(item_id), std::string(hash)});
}

Result<void> send_delivered(Channel& channel, std::string_view item_id) {
  return send_message(channel, proto::Delivered{id_of(item_id)});
}

Result<void> send_reject(Channel& channel, std::string_view item_id) {
  return send_message(channel, proto::Reject{id_of(item_id)});
}

Result<void> ensure_not_cancelled(Store& store, std::string_view item_id) {
  auto current = store.get_outbound_state(item_id);
  if (!current) return storage(current.error());
  if (*current == Failed) return fail(TransferError::Cancelled{std::string(item_id)});
  return {};
}

std::optional<std::chrono::milliseconds> parse_chunk_delay(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t ms = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || end != digits.data() + digits.size() || ms == 0) return std::nullopt;
  if (ms > static_cast<uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max())) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

std::optional<std::chrono::milliseconds> test_chunk_delay() {
  const char* v = std::getenv("YARVO_TEST_CHUNK_DELAY_MS");
  return parse_chunk_delay(v ? std::optional<std::string_view>(v) : std::nullopt);
}

namespace {

// Steps after an Accept for this item: state, positioning, chunks, Done and Delivered.
Result<void> stream_accepted(Channel& channel, Store& store, std::string_view item_id,
                             const NewOutboundItem& item, std::unique_ptr<ContentReader> reader,
                             uint64_t offset, const ProgressFn& progress) {
  auto current = store.get_outbound_state(item_id);
  if (!current) return storage(current.error());
  if (!*current) return unknown(item_id);
  switch (**current) {
    case Offered:
      if (auto r = transition_outbound(store, item_id, Accepted); !r) return r;
      if (auto r = transition_outbound(store, item_id, Transferring); !r) return r;
      break;
    case Accepted:
      if (auto r = transition_outbound(store, item_id, Transferring); !r) return r;
      break;
    case Transferring:
      break;
    case Failed:
      return fail(TransferError::Cancelled{std::string(item_id)});
    default:
      if (auto r = transition_outbound(store, item_id, Transferring); !r) return r;
      break;
  }

  if (auto r = reader->seek(offset); !r) return fail(TransferError::Io{r.error().message()});
  const auto pause = test_chunk_delay();

  net::Chunker chunker(std::move(reader), kChunkSize, offset / kChunkSize);
  uint64_t done = offset;
  for (uint64_t n = 0;; ++n) {
    auto next = chunker.next();
    if (!next) break;
    if (n % kCancelCheckEvery == 0) {
      if (auto r = ensure_not_cancelled(store, item_id); !r) return r;
    }
    if (!*next) return fail(TransferError::Io{next->error().message()});
    const net::ContentChunk& chunk = **next;
    // A pause lets the receiver see each chunk as it is sent.
    auto sent = pause ? send_chunk(channel, item_id, chunk.seq, chunk.bytes)
                      : send_chunk_with_more(channel, item_id, chunk.seq, chunk.bytes);
    if (!sent) return sent;
    done += chunk.bytes.size();
    if (progress) progress(item_id, done, item.size_bytes);
    if (pause) std::this_thread::sleep_for(*pause);
  }

  if (auto r = send_done(channel, item_id, item.hash_hex); !r) return r;
  auto reply = recv_message(channel);
  if (!reply) return std::unexpected(reply.error());
  if (!message_for<proto::Delivered>(*reply, item_id)) return unexpected_message(*reply);
  if (auto r = ensure_not_cancelled(store, item_id); !r) return r;
  return transition_outbound(store, item_id, Delivered);
}

}  // namespace

Result<void> send_item_reporting(Channel& channel, Store& store, std::string_view item_id,
                                 const NewOutboundItem& item, std::unique_ptr<ContentReader> reader,
                                 const ProgressFn& progress) {
  auto current = store.get_outbound_state(item_id);
  if (!current) return storage(current.error());
  if (!*current) return unknown(item_id);
  switch (**current) {
    case Expired:
    case Failed:
      return fail(TransferError::Cancelled{std::string(item_id)});
    case Delivered:
    case Opened:
      return {};
    case Queued:
      if (auto r = transition_outbound(store, item_id, Offered); !r) return r;
      break;
    case Offered:
    case Accepted:
    case Transferring:
      break;
  }

  proto::Offer offer{id_of(item_id),       item.kind,          item.name,
                     item.size_bytes,      item.hash_hex,      item.ttl_secs,
                     item.burn_after_read, item.notify_on_open};
  if (auto r = send_message(channel, offer); !r) return r;

  auto reply = recv_message(channel);
  if (!reply) return std::unexpected(reply.error());
  if (const auto* accept = message_for<proto::Accept>(*reply, item_id)) {
    return stream_accepted(channel, store, item_id, item, std::move(reader), accept->offset,
                           progress);
  }
  if (message_for<proto::Reject>(*reply, item_id)) {
    auto now = store.get_outbound_state(item_id);
    if (!now) return storage(now.error());
    if (!*now) return unknown(item_id);
    switch (**now) {
      case Queued:
      case Offered:
      case Accepted:
      case Transferring:
        if (auto r = store.set_outbound_state(item_id, Failed); !r) return storage(r.error());
        break;
      default:
        break;
    }
    return fail(TransferError::Declined{std::string(item_id)});
  }
  return unexpected_message(*reply);
}

Result<InboundOutcome> acknowledge_redelivery(Channel& channel, const proto::Offer& offer) {
  const std::string& item_id = offer.item_id.text();
  if (auto r = send_accept(channel, item_id, offer.size_bytes); !r) {
    return std::unexpected(r.error());
  }
  auto reply = recv_message(channel);
  if (!reply) return std::unexpected(reply.error());
  const auto* done = message_for<proto::Done>(*reply, item_id);
  if (!done || done->hash != offer.hash) return unexpected_message(*reply);
  if (auto r = send_delivered(channel, item_id); !r) return std::unexpected(r.error());
  return InboundOutcome{InboundOutcome::Received{offer}};
}

namespace {

Result<InboundOutcome> receive_opened_notice(Channel& channel, Store& store,
                                             std::string_view peer_id, const std::string& item_id) {
  auto recipient = store.outbound_recipient(item_id);
  if (!recipient) return storage(recipient.error());
  if (*recipient && **recipient != peer_id) {
    return fail(TransferError::WrongPeer{item_id});
  }
  auto current = store.get_outbound_state(item_id);
  if (!current) return storage(current.error());
  if (!*current) return unknown(item_id);
  if (**current != Opened) {
    if (auto r = transition_outbound(store, item_id, Opened); !r) {
      return std::unexpected(r.error());
    }
  }
  (void)send_delivered(channel, item_id);  // the notice is recorded; a lost answer is harmless
  return InboundOutcome{InboundOutcome::OpenedReceipt{item_id}};
}

// Sets the item Failed and discards what it held, before reporting a broken transfer.
std::optional<TransferError> fail_inbound(Store& store, const std::string& item_id) {
  if (auto r = store.set_inbound_state(item_id, Failed); !r) {
    return TransferError{TransferError::Storage{r.error()}};
  }
  if (auto r = store.reset_inbound_payload(item_id); !r) {
    return TransferError{TransferError::Storage{r.error()}};
  }
  return std::nullopt;
}

Result<InboundOutcome> receive_chunks(Channel& channel, Store& store, const ExpiryClock& clock,
                                      const proto::Offer& offer, uint64_t held,
                                      const ProgressFn& progress) {
  const std::string& item_id = offer.item_id.text();
  for (;;) {
    auto message = recv_message(channel);
    if (!message) return std::unexpected(message.error());

    if (const auto* chunk = message_for<proto::Chunk>(*message, item_id)) {
      uint64_t after;
      if (__builtin_add_overflow(held, chunk->bytes.size(), &after)) {
        after = std::numeric_limits<uint64_t>::max();
      }
      if (after > offer.size_bytes) {
        if (auto e = fail_inbound(store, item_id)) return std::unexpected(*e);
        return fail(TransferError::Oversize{offer.size_bytes, item_id});
      }
      if (auto r = store.append_inbound_chunk(item_id, chunk->seq, chunk->bytes); !r) {
        return storage(r.error());
      }
      auto count = store.inbound_bytes_received(item_id);
      if (!count) return storage(count.error());
      held = *count;
      if (progress) progress(item_id, held, offer.size_bytes);
      continue;
    }

    if (const auto* done = message_for<proto::Done>(*message, item_id)) {
      auto computed = store.inbound_full_hash_so_far(item_id);
      if (!computed) return storage(computed.error());
      if (*computed != done->hash || *computed != offer.hash) {
        if (auto e = fail_inbound(store, item_id)) return std::unexpected(*e);
        return fail(TransferError::HashMismatch{offer.hash, *computed});
      }
      // Content shorter than declared would otherwise be recorded as delivered although it can
      // never be opened, and every later offer of the item would be refused.
      if (held != offer.size_bytes) {
        if (auto e = fail_inbound(store, item_id)) return std::unexpected(*e);
        return fail(TransferError::Incomplete{held, offer.size_bytes, item_id});
      }
      auto current = store.get_inbound_state(item_id);
      if (!current) return storage(current.error());
      if (!*current) return unknown(item_id);
      if (**current != Transferring) {
        return fail(TransferError::IllegalTransition{TransitionError{**current, Delivered}});
      }
      // The receiver's time to live starts at delivery.
      ExpiryDeadline deadline = clock.compute_deadline(offer.ttl_secs);
      if (auto r = store.set_inbound_expiry(item_id, deadline); !r) return storage(r.error());
      if (auto r = store.finalize_inbound_delivered(item_id); !r) return storage(r.error());
      (void)send_delivered(channel, item_id);  // delivered here; a re-offer is acknowledged
      return InboundOutcome{InboundOutcome::Received{offer}};
    }

    return unexpected_message(*message);
  }
}

Result<InboundOutcome> receive_offer(Channel& channel, Store& store, const ExpiryClock& clock,
                                     std::string_view peer_id, std::string_view actor,
                                     bool auto_accept, const proto::Offer& offer,
                                     const ProgressFn& progress) {
  const std::string& item_id = offer.item_id.text();
  // An id that cannot name the payload file would be recorded and then never written to.
  if (auto r = policy::check_item_id(item_id); !r) return fail(TransferError::Policy{r.error()});
  if (auto r = policy::check_size(offer.kind, offer.size_bytes); !r) {
    return fail(TransferError::Policy{r.error()});
  }
  if (auto r = store.create_inbound(offer, peer_id, actor); !r) return storage(r.error());
  auto origin = store.inbound_origin(item_id);
  if (!origin) return storage(origin.error());
  if (*origin) {
    if ((*origin)->peer_id != peer_id) return fail(TransferError::WrongPeer{item_id});
    if ((*origin)->hash != offer.hash || (*origin)->size_bytes != offer.size_bytes ||
        (*origin)->kind != offer.kind) {
      return fail(TransferError::OfferMismatch{item_id});
    }
  }

  auto current = store.get_inbound_state(item_id);
  if (!current) return storage(current.error());
  if (!*current) return unknown(item_id);
  switch (**current) {
    case Queued:
      return fail(TransferError::IllegalTransition{TransitionError{Queued, Transferring}});
    case Offered:
      if (!auto_accept) return InboundOutcome{InboundOutcome::AwaitingDecision{offer}};
      if (auto r = transition_inbound(store, item_id, Accepted); !r) {
        return std::unexpected(r.error());
      }
      if (auto r = transition_inbound(store, item_id, Transferring); !r) {
        return std::unexpected(r.error());
      }
      break;
    case Accepted:
      if (auto r = transition_inbound(store, item_id, Transferring); !r) {
        return std::unexpected(r.error());
      }
      break;
    case Transferring:
      if (offer.kind == ItemKind::Secret) {
        if (auto r = store.reset_inbound_payload(item_id); !r) return storage(r.error());
      }
      break;
    case Delivered:
    case Opened:
    case Expired: {
      auto count = store.inbound_bytes_received(item_id);
      if (!count) return storage(count.error());
      if (*count == offer.size_bytes) return acknowledge_redelivery(channel, offer);
      return fail(TransferError::IllegalTransition{TransitionError{**current, Transferring}});
    }
    case Failed:
      if (auto r = send_reject(channel, item_id); !r) return std::unexpected(r.error());
      return InboundOutcome{InboundOutcome::Rejected{item_id}};
  }

  auto held = store.inbound_bytes_received(item_id);
  if (!held) return storage(held.error());
  if (auto r = send_accept(channel, item_id, *held); !r) return std::unexpected(r.error());
  return receive_chunks(channel, store, clock, offer, *held, progress);
}

}  // namespace

Result<InboundOutcome> receive_next_inbound(Channel& channel, Store& store,
                                            const ExpiryClock& clock, std::string_view peer_id,
                                            std::string_view actor, bool auto_accept,
                                            const ProgressFn& progress) {
  auto message = recv_message(channel);
  if (!message) return std::unexpected(message.error());
  if (const auto* opened = std::get_if<proto::Opened>(&*message)) {
    return receive_opened_notice(channel, store, peer_id, opened->item_id.text());
  }
  if (const auto* offer = std::get_if<proto::Offer>(&*message)) {
    return receive_offer(channel, store, clock, peer_id, actor, auto_accept, *offer, progress);
  }
  return unexpected_message(*message);
}

}  // namespace transfer
}  // namespace yarvo::core
