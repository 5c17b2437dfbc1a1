/*
 * Drives the sending end of a transfer. send_item_reporting checks the outbound state, moves
 * Queued to Offered, sends the Offer and reads one answer. An Accept leads to stream_accepted,
 * which moves the item to Transferring, seeks the reader to the accepted offset, sends chunks
 * numbered from offset / kChunkSize, sends Done with the item's hash, and records Delivered once
 * the receiver confirms it. A Reject fails an item still in progress and is reported as Declined.
 * A local cancel is seen as a Failed outbound state, checked periodically by ensure_not_cancelled.
 */
#include <charconv>
#include <limits>
#include <thread>
#include <vector>

#include "core/transfer.h"
#include "core/transfer_internal.h"
#include "net/chunk.h"

namespace yarvo::core {

namespace transfer {
namespace {

using enum TransferState;
using namespace internal;

// A chunk that another chunk or the Done follows at once, so the channel may write it together
// with them.
Result<void> send_chunk_with_more(Channel& channel, std::string_view item_id, uint64_t seq,
                                  std::span<const uint8_t> bytes) {
  // Builds and serializes the envelope here, so the bytes go through send_more rather than
  // send_message.
  proto::Envelope envelope{
      kPeerProtocolVersion,
      proto::Chunk{id_of(item_id), seq, std::vector<uint8_t>(bytes.begin(), bytes.end())}};
  std::vector<uint8_t> encoded = envelope.serialize();
  // Any channel failure is reported as a Channel error.
  if (auto r = channel.send_more(encoded); !r) return fail(TransferError::Channel{r.error()});
  return {};
}

}  // namespace

Result<void> send_chunk(Channel& channel, std::string_view item_id, uint64_t seq,
                        std::span<const uint8_t> bytes) {
  return send_message(
      channel, proto::Chunk{id_of(item_id), seq, std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

Result<void> send_done(Channel& channel, std::string_view item_id, std::string_view hash) {
  return send_message(channel, proto::Done{id_of(item_id), std::string(hash)});
}

// Only a recorded Failed state counts as cancelled; an item the store does not know passes.
Result<void> ensure_not_cancelled(Store& store, std::string_view item_id) {
  auto current = store.get_outbound_state(item_id);
  if (!current) return storage(current.error());
  if (*current == Failed) return fail(TransferError::Cancelled{std::string(item_id)});
  return {};
}

// Accepts one optional '+' and then only decimal digits, which must fill the whole text, with a
// value above zero. For example, "0007" gives 7 ms. "+0" is zero and "++5" fails in from_chars
// after one '+' is stripped, so both give nullopt. A value too large for uint64 fails from_chars.
std::optional<std::chrono::milliseconds> test_chunk_delay(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t ms = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || end != digits.data() + digits.size() || ms == 0) return std::nullopt;
  // Values beyond the duration's range are refused rather than wrapped by the cast.
  if (ms > static_cast<uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max())) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

namespace {

// Steps after an Accept for this item: state, positioning, chunks, Done and Delivered.
Result<void> stream_accepted(Channel& channel, Store& store, std::string_view item_id,
                             const NewOutboundItem& item, std::unique_ptr<ContentReader> reader,
                             uint64_t offset, const ProgressFn& progress,
                             std::optional<std::chrono::milliseconds> pause) {
  // From Offered, the item takes two steps through Accepted; Transferring continues as it is. Any
  // other state except Failed tries a direct move to Transferring, and transition_outbound decides
  // whether that move is legal.
  auto current = recorded_state(store, &Store::get_outbound_state, item_id);
  if (!current) return std::unexpected(current.error());
  switch (*current) {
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

  // The state moves above happen before the seek, so a seek failure leaves the item Transferring.
  if (auto r = reader->seek(offset); !r) return fail(TransferError::Io{r.error().message()});

  // Chunks are numbered from offset / kChunkSize. For example, an offset of kChunkSize + 100
  // starts mid-chunk, and that chunk is numbered 1.
  net::Chunker chunker(std::move(reader), kChunkSize, offset / kChunkSize);
  uint64_t done = offset;
  for (uint64_t n = 0;; ++n) {
    auto next = chunker.next();
    if (!next) break;
    // The check runs before the first chunk and then before every kCancelCheckEvery-th chunk, so a
    // cancel goes unnoticed until the next checked chunk.
    if (n % kCancelCheckEvery == 0) {
      if (auto r = ensure_not_cancelled(store, item_id); !r) return r;
    }
    // An empty result ends the content; an error inside it is a read failure, reported as Io.
    if (!*next) return fail(TransferError::Io{next->error().message()});
    const net::ContentChunk& chunk = **next;
    // A pause lets the receiver see each chunk as it is sent.
    auto sent = pause ? send_chunk(channel, item_id, chunk.seq, chunk.bytes)
                      : send_chunk_with_more(channel, item_id, chunk.seq, chunk.bytes);
    if (!sent) return sent;
    // Counts from the offset, so progress reports everything the receiver holds, not only this
    // session's bytes.
    done += chunk.bytes.size();
    if (progress) progress(item_id, done, item.size_bytes);
    if (pause) std::this_thread::sleep_for(*pause);
  }

  // Done is sent even when no chunk was sent, as for empty content or an offset equal to the size.
  if (auto r = send_done(channel, item_id, item.hash_hex); !r) return r;
  auto reply = recv_message(channel);
  if (!reply) return std::unexpected(reply.error());
  if (!message_for<proto::Delivered>(*reply, item_id)) return unexpected_message(*reply);
  // A cancel made while waiting for Delivered takes priority, and Delivered is not recorded.
  if (auto r = ensure_not_cancelled(store, item_id); !r) return r;
  return transition_outbound(store, item_id, Delivered);
}

}  // namespace

// Delivered and Opened items succeed without sending anything; Expired and Failed items are
// reported as cancelled. An item the store does not know is UnknownItem.
Result<void> send_item_reporting(Channel& channel, Store& store, std::string_view item_id,
                                 const NewOutboundItem& item, std::unique_ptr<ContentReader> reader,
                                 const ProgressFn& progress,
                                 std::optional<std::chrono::milliseconds> chunk_pause) {
  auto current = recorded_state(store, &Store::get_outbound_state, item_id);
  if (!current) return std::unexpected(current.error());
  switch (*current) {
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
  // The Offer goes out only after the state step above, so a failed Queued to Offered write sends
  // nothing.
  if (auto r = send_message(channel, offer); !r) return r;

  auto reply = recv_message(channel);
  if (!reply) return std::unexpected(reply.error());
  if (const auto* accept = message_for<proto::Accept>(*reply, item_id)) {
    return stream_accepted(channel, store, item_id, item, std::move(reader), accept->offset,
                           progress, chunk_pause);
  }
  // Only an item still in progress is set Failed, written directly instead of through
  // transition_outbound. An item that ended meanwhile keeps its state, and the result is Declined
  // either way.
  if (message_for<proto::Reject>(*reply, item_id)) {
    auto now = recorded_state(store, &Store::get_outbound_state, item_id);
    if (!now) return std::unexpected(now.error());
    switch (*now) {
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
  // Any other answer leaves the item in the state it reached, Offered or later.
  return unexpected_message(*reply);
}

}  // namespace transfer
}  // namespace yarvo::core
