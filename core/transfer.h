// The peer-to-peer exchange of one item, on both sides, with the checks that decide what may
// happen to an item: the transition rule applied to stored items, the deadline checks, and the
// envelope functions that put one message on a channel and take one off it.
//
// Sender: Offer -> (Accept | Reject) -> Chunk... -> Done -> Delivered.
// Receiver: answers an Offer (or an Opened notice), records, receives in chunks, verifies the
// hash and acknowledges. An interrupted exchange resumes at the byte count the receiver holds;
// a secret always restarts at 0. Content is streamed chunk by chunk and never held whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/expiry.h"
#include "core/policy.h"
#include "core/ports.h"
#include "core/state.h"
#include "proto/envelope.h"

namespace yarvo::core {

inline constexpr uint16_t kPeerProtocolVersion = proto::kWireProtocolVersion;
inline constexpr size_t kChunkSize = 32'768;
inline constexpr uint64_t kCancelCheckEvery = 16;  // chunks

// The error of the whole exchange and of the local open and expiry checks.
struct TransferError {
  struct Channel {
    ChannelError error;
  };
  struct Encode {
    std::string detail;
  };
  struct Decode {
    std::string detail;
  };
  struct ProtocolVersionMismatch {
    uint16_t local;
    uint16_t remote;
  };
  struct UnexpectedMessage {
    std::string rendering;  // debug rendering of the received message
  };
  struct HashMismatch {
    std::string expected;
    std::string computed;
  };
  struct Io {
    std::string detail;
  };
  struct Storage {
    StoreError error;
  };
  struct IllegalTransition {
    TransitionError error;
  };
  struct UnknownItem {
    std::string item_id;
  };
  struct AlreadyOpened {
    std::string item_id;
  };
  struct Expired {
    std::string item_id;
  };
  struct Oversize {
    uint64_t declared_size;
    std::string item_id;
  };
  struct Policy {
    PolicyError error;
  };
  struct Declined {
    std::string item_id;
  };
  struct Cancelled {
    std::string item_id;
  };
  struct WrongPeer {
    std::string item_id;
  };
  struct OfferMismatch {
    std::string item_id;
  };
  // The peer finished an item before sending its declared size.
  struct Incomplete {
    uint64_t received;
    uint64_t declared_size;
    std::string item_id;
  };

  std::variant<Channel, Encode, Decode, ProtocolVersionMismatch, UnexpectedMessage, HashMismatch,
               Io, Storage, IllegalTransition, UnknownItem, AlreadyOpened, Expired, Oversize,
               Policy, Declined, Cancelled, WrongPeer, OfferMismatch, Incomplete>
      value;

  std::string message() const;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

// The result of one successful `transfer::receive_next_inbound`.
struct InboundOutcome {
  // Received and verified, now Delivered; or an item already held in full acknowledged again.
  struct Received {
    proto::Offer offer;
  };
  // Recorded; waits for the local user's accept or reject. Nothing was answered.
  struct AwaitingDecision {
    proto::Offer offer;
  };
  // The offer names an item that failed here; answered with Reject.
  struct Rejected {
    std::string item_id;
  };
  // The peer opened an item this machine sent.
  struct OpenedReceipt {
    std::string item_id;
  };
  std::variant<Received, AwaitingDecision, Rejected, OpenedReceipt> value;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

// Called with (item id, bytes done, total bytes) after every chunk sent or stored. May be empty.
using ProgressFn = std::function<void(std::string_view, uint64_t, uint64_t)>;

namespace transfer {

template <typename T>
using Result = std::expected<T, TransferError>;

// The transition rule applied to a stored item: read its state, check, write the target.
Result<void> transition_inbound(Store& store, std::string_view item_id, TransferState to);
Result<void> transition_outbound(Store& store, std::string_view item_id, TransferState to);

// Deadline checks of received items.
Result<bool> expire_if_due(Store& store, const ExpiryClock& clock, std::string_view item_id);
Result<void> check_openable(Store& store, const ExpiryClock& clock, std::string_view item_id);
Result<void> open_item_locally(Store& store, const ExpiryClock& clock, std::string_view item_id);
Result<bool> purge_if_past_deadline(Store& store, const ExpiryClock& clock,
                                    std::string_view item_id);
Result<void> reject_if_past_deadline(Store& store, const ExpiryClock& clock,
                                     std::string_view item_id);

// Envelope functions: protocol version 2 in both directions.
Result<void> send_message(Channel& channel, const proto::WireMessage& message);
Result<proto::WireMessage> recv_message(Channel& channel);
Result<void> send_accept(Channel& channel, std::string_view item_id, uint64_t offset);
Result<void> send_chunk(Channel& channel, std::string_view item_id, uint64_t seq,
                        std::span<const uint8_t> bytes);
Result<void> send_done(Channel& channel, std::string_view item_id, std::string_view hash);
Result<void> send_delivered(Channel& channel, std::string_view item_id);
Result<void> send_reject(Channel& channel, std::string_view item_id);

// Cancelled when the outbound item is Failed; any other state, or none, passes.
Result<void> ensure_not_cancelled(Store& store, std::string_view item_id);

// The pause after each chunk from `value`, the value of YARVO_TEST_CHUNK_DELAY_MS (none: unset):
// an unsigned decimal greater than 0, one leading plus sign allowed; anything else, no pause.
std::optional<std::chrono::milliseconds> test_chunk_delay(std::optional<std::string_view> value);

// Sends one item over the channel. The reader is consumed and closed on return. With a
// `chunk_pause` (for tests), the sender waits that long after each chunk.
Result<void> send_item_reporting(Channel& channel, Store& store, std::string_view item_id,
                                 const NewOutboundItem& item, std::unique_ptr<ContentReader> reader,
                                 const ProgressFn& progress,
                                 std::optional<std::chrono::milliseconds> chunk_pause = {});

// Serves one request of a peer on an incoming connection: an offer or an opened-notice.
Result<InboundOutcome> receive_next_inbound(Channel& channel, Store& store,
                                            const ExpiryClock& clock, std::string_view peer_id,
                                            std::string_view actor, bool auto_accept,
                                            const ProgressFn& progress);

// Answers the re-offer of an item already held in full; changes nothing in the store.
Result<InboundOutcome> acknowledge_redelivery(Channel& channel, const proto::Offer& offer);

}  // namespace transfer
}  // namespace yarvo::core
