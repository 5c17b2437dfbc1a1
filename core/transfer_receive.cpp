/*
 * Handles the receiving end of a peer exchange. receive_next_inbound reads one message and passes
 * an Opened notice to receive_opened_notice or an Offer to receive_offer. receive_offer checks the
 * offer against policy and any existing record, moves the inbound state toward Transferring, and
 * sends an Accept at the byte count already held; receive_chunks then stores chunks until Done and
 * checks size and hash before recording delivery with a deadline. A re-offer of a fully held item
 * is answered by acknowledge_redelivery without taking data again. A broken transfer marks the
 * item Failed and discards its payload.
 */
#include <limits>

#include "core/transfer.h"
#include "core/transfer_internal.h"

namespace yarvo::core {

namespace transfer {
namespace {

using enum TransferState;
using namespace internal;

}  // namespace

// The offset is the number of bytes already held, and the sender resumes from it.
Result<void> send_accept(Channel& channel, std::string_view item_id, uint64_t offset) {
  return send_message(channel, proto::Accept{id_of(item_id), offset});
}

Result<void> send_delivered(Channel& channel, std::string_view item_id) {
  return send_message(channel, proto::Delivered{id_of(item_id)});
}

Result<void> send_reject(Channel& channel, std::string_view item_id) {
  return send_message(channel, proto::Reject{id_of(item_id)});
}

// Accepts at the full size, so the sender has no chunks left and sends Done at once. Only a Done
// for this item whose hash equals the offer's is answered with Delivered. The outcome is Received,
// the same as for a first delivery.
Result<InboundOutcome> acknowledge_redelivery(Channel& channel, const proto::Offer& offer) {
  const std::string& item_id = offer.item_id.text();
  if (auto r = send_accept(channel, item_id, offer.size_bytes); !r) {
    return std::unexpected(r.error());
  }
  auto reply = recv_message(channel);
  if (!reply) return std::unexpected(reply.error());
  const auto* done = message_for<proto::Done>(*reply, item_id);
  // A Done for another item or with a different hash ends the exchange as unexpected, with nothing
  // stored changed.
  if (!done || done->hash != offer.hash) return unexpected_message(*reply);
  if (auto r = send_delivered(channel, item_id); !r) return std::unexpected(r.error());
  return InboundOutcome{InboundOutcome::Received{offer}};
}

namespace {

// The sending side learns that its outbound item was opened. A recorded recipient other than this
// peer is refused; a missing recipient is not checked. An item already Opened is not moved again,
// so a repeated notice still gets its Delivered answer.
Result<InboundOutcome> receive_opened_notice(Channel& channel, Store& store,
                                             std::string_view peer_id, const std::string& item_id) {
  auto recipient = store.outbound_recipient(item_id);
  if (!recipient) return storage(recipient.error());
  if (*recipient && **recipient != peer_id) {
    return fail(TransferError::WrongPeer{item_id});
  }
  auto current = recorded_state(store, &Store::get_outbound_state, item_id);
  if (!current) return std::unexpected(current.error());
  if (*current != Opened) {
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

// Starts from held, the bytes stored when the Accept went out, and loops until Done or any other
// message. After each append, held is read back from the store rather than added up, so it follows
// what the store counts. Example: declared size 100, held 90, and a 20-byte chunk gives after =
// 110. That is over 100, so the item is failed and Oversize{100, id} is returned.
Result<InboundOutcome> receive_chunks(Channel& channel, Store& store, const ExpiryClock& clock,
                                      const proto::Offer& offer, uint64_t held,
                                      const ProgressFn& progress) {
  const std::string& item_id = offer.item_id.text();
  for (;;) {
    auto message = recv_message(channel);
    if (!message) return std::unexpected(message.error());

    if (const auto* chunk = message_for<proto::Chunk>(*message, item_id)) {
      uint64_t after;
      // On overflow the sum saturates at the maximum, so the size check below still refuses it.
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

    // The stored content's hash must equal both the Done's hash and the offer's. On a mismatch the
    // item is failed, and the error names the offer's hash as expected.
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
      // Delivery is recorded only from Transferring. Otherwise the error is IllegalTransition to
      // Delivered, and the item is not failed.
      auto current = recorded_state(store, &Store::get_inbound_state, item_id);
      if (!current) return std::unexpected(current.error());
      if (*current != Transferring) {
        return fail(TransferError::IllegalTransition{TransitionError{*current, Delivered}});
      }
      // The receiver's time to live starts at delivery.
      ExpiryDeadline deadline = clock.compute_deadline(offer.ttl_secs);
      // The deadline is stored before the item is finalized as delivered.
      if (auto r = store.set_inbound_expiry(item_id, deadline); !r) return storage(r.error());
      if (auto r = store.finalize_inbound_delivered(item_id); !r) return storage(r.error());
      (void)send_delivered(channel, item_id);  // delivered here; a re-offer is acknowledged
      return InboundOutcome{InboundOutcome::Received{offer}};
    }

    // Any other message, including a chunk or Done for another item, ends the receive. The item
    // stays Transferring with the bytes it holds.
    return unexpected_message(*message);
  }
}

// The policy checks run before any store write, so a refused id or size leaves no record.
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
  // Called for every offer, re-offers included; the origin read just after decides whether the
  // record belongs to this peer and matches this offer's hash, size and kind.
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

  auto current = recorded_state(store, &Store::get_inbound_state, item_id);
  if (!current) return std::unexpected(current.error());
  // Brings the item to Transferring before the Accept goes out, or answers without a transfer.
  switch (*current) {
    case Queued:
      return fail(TransferError::IllegalTransition{TransitionError{Queued, Transferring}});
    case Offered:
      // Without auto-accept, nothing is sent and the item stays Offered until decided.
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
    // For a Secret, the partial payload is cleared, so the Accept below offers 0 and the sender
    // starts again from the first byte; other kinds resume at what is held.
    case Transferring:
      if (offer.kind == ItemKind::Secret) {
        if (auto r = store.reset_inbound_payload(item_id); !r) return storage(r.error());
      }
      break;
    case Delivered:
    case Opened:
    // Only a fully held item is acknowledged again; a partly held one is refused as a move back to
    // Transferring.
    case Expired: {
      auto count = store.inbound_bytes_received(item_id);
      if (!count) return storage(count.error());
      if (*count == offer.size_bytes) return acknowledge_redelivery(channel, offer);
      return fail(TransferError::IllegalTransition{TransitionError{*current, Transferring}});
    }
    case Failed:
      // A Failed item is refused with Reject, which the sender reports as Declined.
      if (auto r = send_reject(channel, item_id); !r) return std::unexpected(r.error());
      return InboundOutcome{InboundOutcome::Rejected{item_id}};
  }

  // Read after any reset, so the Accept names exactly what is stored. Example: 65,536 bytes held
  // gives Accept(65536), and the sender numbers its first chunk 2.
  auto held = store.inbound_bytes_received(item_id);
  if (!held) return storage(held.error());
  if (auto r = send_accept(channel, item_id, *held); !r) return std::unexpected(r.error());
  return receive_chunks(channel, store, clock, offer, *held, progress);
}

}  // namespace

// Only an Opened notice or an Offer can start an exchange; any other first message is unexpected.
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
