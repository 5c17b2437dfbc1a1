/*
 * Applies the state rule and the deadline rules to stored items, and frames single wire messages.
 * `transition` reads a state through a member pointer, checks it and writes the target, and the
 * inbound and outbound entry points differ only in which getter and setter they pass. The deadline
 * checks layer on one another: `check_openable` runs `expire_if_due` first, and
 * `open_item_locally` runs `check_openable` before marking. Storage errors become
 * `TransferError::Storage`, and errors from `recorded_state` are passed through unchanged.
 */
#include "core/transfer.h"

#include <fmt/format.h>

#include <vector>

#include "core/transfer_internal.h"

namespace yarvo::core {

// Each error kind has exactly one text; the kinds that wrap another error embed that error's own
// `message()`.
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

using namespace internal;
using enum TransferState;

using StateReader = StoreResult<std::optional<TransferState>> (Store::*)(std::string_view);
using StateWriter = StoreResult<void> (Store::*)(std::string_view, TransferState);

// Nothing is written when the read or the check fails, so a refused change leaves the stored state
// as it was.
Result<void> transition(Store& store, StateReader get, StateWriter set, std::string_view item_id,
                        TransferState to) {
  auto current = recorded_state(store, get, item_id);
  if (!current) return std::unexpected(current.error());
  if (auto ok = state::check(*current, to); !ok) {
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
  // Without a deadline, or before it passes, the answer is false and the state is never read.
  if (!*deadline || !clock.is_expired(**deadline)) return false;
  auto current = recorded_state(store, &Store::get_inbound_state, item_id);
  if (!current) return std::unexpected(current.error());
  switch (*current) {
    case Queued:
    case Offered:
    case Accepted:
    case Transferring:
    case Delivered:
      // The payload is purged before the state is set, so a failed purge leaves the item in its
      // old state rather than Expired.
      if (auto r = store.purge_inbound_payload(item_id); !r) return storage(r.error());
      if (auto r = store.set_inbound_state(item_id, Expired); !r) return storage(r.error());
      return true;
    // An item already Expired reports true again without touching the store.
    case Expired:
      return true;
    // Opened and Failed items are never expired here and keep their payload; `check_openable`
    // handles an Opened item past its deadline separately.
    case Opened:
    case Failed:
      break;
  }
  return false;
}

Result<void> reject_if_past_deadline(Store& store, const ExpiryClock& clock,
                                     std::string_view item_id) {
  // Only reads the deadline; nothing in the store changes.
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
  // Removes the payload but leaves the state as it was, unlike `expire_if_due`.
  if (auto r = store.purge_inbound_payload(item_id); !r) return storage(r.error());
  return true;
}

Result<void> check_openable(Store& store, const ExpiryClock& clock, std::string_view item_id) {
  auto expired = expire_if_due(store, clock, item_id);
  if (!expired) return std::unexpected(expired.error());
  // Expiry may have just changed the state, so the state is read only after this check.
  if (*expired) return fail(TransferError::Expired{std::string(item_id)});
  auto current = recorded_state(store, &Store::get_inbound_state, item_id);
  if (!current) return std::unexpected(current.error());
  if (*current == Delivered) return {};
  if (*current == Opened) {
    auto reopenable = store.is_inbound_reopenable(item_id);
    if (!reopenable) return storage(reopenable.error());
    // A reopenable Opened item has passed through `expire_if_due` unexpired, since Opened returns
    // false there. Its deadline is therefore checked again here: one that has passed yields
    // Expired and not success.
    if (*reopenable) return reject_if_past_deadline(store, clock, item_id);
    return fail(TransferError::AlreadyOpened{std::string(item_id)});
  }
  // Any other state, such as Queued or Failed, is reported as an illegal move to Opened.
  return fail(TransferError::IllegalTransition{TransitionError{*current, Opened}});
}

Result<void> open_item_locally(Store& store, const ExpiryClock& clock, std::string_view item_id) {
  if (auto r = check_openable(store, clock, item_id); !r) return r;
  auto current = store.get_inbound_state(item_id);
  if (!current) return storage(current.error());
  // The state is read again after the checks; an item already Opened (which must be reopenable to
  // get here) is not marked a second time.
  if (*current == Opened) return {};
  if (auto r = store.mark_inbound_opened(item_id); !r) return storage(r.error());
  return {};
}

Result<void> send_message(Channel& channel, const proto::WireMessage& message) {
  // Every outgoing message is wrapped with this side's protocol version, and `recv_message`
  // requires the same version on arrival.
  proto::Envelope envelope{kPeerProtocolVersion, message};
  std::vector<uint8_t> bytes = envelope.serialize();
  if (auto r = channel.send(bytes); !r) return fail(TransferError::Channel{r.error()});
  return {};
}

Result<proto::WireMessage> recv_message(Channel& channel) {
  auto bytes = channel.recv();
  if (!bytes) return fail(TransferError::Channel{bytes.error()});
  auto envelope = proto::Envelope::deserialize(*bytes);
  if (!envelope) return fail(TransferError::Decode{envelope.error().message()});
  // The message is refused unless both sides use the same version; the error reports the local and
  // the remote number.
  if (envelope->protocol_version != kPeerProtocolVersion) {
    return fail(
        TransferError::ProtocolVersionMismatch{kPeerProtocolVersion, envelope->protocol_version});
  }
  return std::move(envelope->message);
}

}  // namespace transfer
}  // namespace yarvo::core
