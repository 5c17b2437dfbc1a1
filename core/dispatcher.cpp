#include "core/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/clock.h"
#include "core/expiry.h"
#include "core/outbox.h"

namespace yarvo::core {

std::string DispatchError::message() const {
  return fmt::format("storage error: {}", error.message());
}

}  // namespace yarvo::core

namespace yarvo::core::dispatcher {

int64_t retry_backoff_secs(uint32_t attempts) {
  if (attempts == 0) return 0;
  // Clamp the exponent before shifting: 5 << 6 already exceeds the cap.
  uint32_t exponent = std::min<uint32_t>(attempts - 1, 6);
  return std::min<int64_t>(kBackoffBaseSecs << exponent, kBackoffMaxSecs);
}

bool is_retry_eligible(uint32_t attempts, std::optional<int64_t> last_attempt_ms, int64_t now_ms) {
  if (attempts == 0 || !last_attempt_ms) return true;
  int64_t elapsed;
  if (__builtin_sub_overflow(now_ms, *last_attempt_ms, &elapsed)) {
    elapsed = now_ms < *last_attempt_ms ? std::numeric_limits<int64_t>::min()
                                        : std::numeric_limits<int64_t>::max();
  }
  return elapsed >= retry_backoff_secs(attempts) * 1000;
}

int64_t now_millis() { return base::unix_millis(); }

namespace {

using enum TransferState;

// Content up to this length is hashed before sending to detect a changed source; longer content
// is compared by length only.
constexpr uint64_t kMaxHashedBytes = 2'147'483'648;

constexpr std::string_view kOutboxTtlText =
    "the peer did not reappear before the outbox TTL expired";
constexpr std::string_view kSourceChangedText =
    "the file changed after it was queued \u2014 retry to send the current version";
constexpr std::string_view kAwaitingText = "waiting for the receiver to accept or reject it";

using Step = std::expected<void, DispatchError>;

Step check(const StoreResult<void>& r) {
  if (!r) return std::unexpected(DispatchError{r.error()});
  return {};
}

template <typename T>
std::expected<T, DispatchError> check(StoreResult<T> r) {
  if (!r) return std::unexpected(DispatchError{std::move(r.error())});
  return std::move(*r);
}

// One drain over one connection; `usable` turns false once a transfer failed on the channel.
// Whether an entry is offered now.
enum class Due { kFinished, kExpired, kNotYet, kNow };

std::expected<Due, DispatchError> due(Store& store, const ExpiryClock& clock, const OutboxItem& e) {
  auto state = check(store.get_outbound_state(e.item_id));
  if (!state) return std::unexpected(state.error());
  if (*state && (**state == Delivered || **state == Opened)) return Due::kFinished;
  auto deadline = check(store.get_outbox_expiry(e.item_id));
  if (!deadline) return std::unexpected(deadline.error());
  if (*deadline && clock.is_expired(**deadline)) return Due::kExpired;
  if (!is_retry_eligible(e.attempts, e.last_attempted_at_millis, now_millis())) return Due::kNotYet;
  return Due::kNow;
}

// One drain over one connection (or, without one, the check of sources before it); `usable`
// turns false once a transfer failed on the channel.
class Drain {
 public:
  Drain(Store& store, Channel* channel, const ExpiryClock& clock, std::string_view actor,
        OutboundSource& source, const ProgressFn& progress, const VerifiedSources& verified)
      : store_(store),
        channel_(channel),
        clock_(clock),
        actor_(actor),
        source_(source),
        progress_(progress),
        verified_(verified) {}

  Step entry(const OutboxItem& e) {
    const std::string& id = e.item_id;
    auto when = due(store_, clock_, e);
    if (!when) return std::unexpected(when.error());
    if (*when == Due::kFinished) {
      if (auto r = finish(e); !r) return r;
      out.delivered.push_back(id);
      return {};
    }
    if (*when == Due::kExpired) return drop(e, Expired, Delivered, kOutboxTtlText, "outbox_ttl");
    if (!usable_ || *when == Due::kNotYet) {
      out.deferred.push_back(id);
      return {};
    }

    auto item = check(store_.get_outbound_item(id));
    if (!item) return std::unexpected(item.error());
    if (!*item) return {};
    if (auto r = check(store_.record_outbox_attempt(e.id)); !r) return r;

    auto reader = source_.open(id);
    if (!reader) return source_failed(id, reader.error());
    auto changed = source_changed(**reader, **item, !verified_.contains(id));
    if (!changed) return source_failed(id, changed.error());
    if (*changed) {
      return drop(e, Failed, Transferring, kSourceChangedText, "source_changed");
    }

    auto sent = transfer::send_item_reporting(*channel_, store_, id, **item, std::move(*reader),
                                              progress_, chunk_pause);
    return after_send(e, sent);
  }

  // Reads a due entry's source before any connection: true when it still holds what was queued;
  // a changed one is dropped; one that cannot be read is left to the drain.
  std::expected<bool, DispatchError> verify(const OutboxItem& e) {
    auto when = due(store_, clock_, e);
    if (!when) return std::unexpected(when.error());
    if (*when != Due::kNow) return false;
    auto item = check(store_.get_outbound_item(e.item_id));
    if (!item) return std::unexpected(item.error());
    if (!*item) return false;
    auto reader = source_.open(e.item_id);
    if (!reader) return false;
    auto changed = source_changed(**reader, **item, true);
    if (!changed) return false;
    if (*changed) {
      if (auto r = drop(e, Failed, Transferring, kSourceChangedText, "source_changed"); !r) {
        return std::unexpected(r.error());
      }
      return false;
    }
    return true;
  }

  // The queued opened-notices, one at a time, while the peer acknowledges each.
  Step notices(std::string_view peer_id) {
    if (!usable_) return {};
    auto receipts = check(store_.list_open_receipts_for_peer(peer_id));
    if (!receipts) return std::unexpected(receipts.error());
    for (const std::string& id : *receipts) {
      if (!transfer::send_message(*channel_, proto::Opened{proto::ItemId(id)})) break;
      auto reply = transfer::recv_message(*channel_);
      if (!reply) break;
      const auto* delivered = std::get_if<proto::Delivered>(&*reply);
      if (!delivered || delivered->item_id.text() != id) break;
      if (auto r = check(store_.remove_open_receipt(id)); !r) return r;
      out.receipts_delivered.push_back(id);
    }
    return {};
  }

  DrainOutcome out;
  // The sender's wait after each chunk, for tests; none by default.
  std::optional<std::chrono::milliseconds> chunk_pause;

 private:
  // The entry ends with the item delivered.
  Step finish(const OutboxItem& e) {
    if (auto r = check(store_.remove_outbox_entry(e.id)); !r) return r;
    return discard_staged(e.item_id);
  }

  // A staged copy goes once its item is done with, except a Message's body: it is the text the
  // message's thread shows for as long as the sent item exists.
  Step discard_staged(const std::string& id) {
    auto item = check(store_.get_outbound_item(id));
    if (!item) return std::unexpected(item.error());
    if (*item && (*item)->kind == ItemKind::Message) return {};
    return check(store_.discard_staged_source(id));
  }

  // Removes the entry without delivery: an item still between Queued and `last_live` becomes
  // `to`, and the reason is recorded on it and in the audit log.
  Step drop(const OutboxItem& e, TransferState to, TransferState last_live, std::string_view text,
            std::string_view outcome) {
    const std::string& id = e.item_id;
    if (auto r = check(store_.remove_outbox_entry(e.id)); !r) return r;
    auto state = check(store_.get_outbound_state(id));
    if (!state) return std::unexpected(state.error());
    if (*state && **state >= Queued && **state <= last_live) {
      if (auto r = check(store_.set_outbound_state(id, to)); !r) return r;
    }
    if (auto r = check(store_.set_outbound_last_error(id, text)); !r) return r;
    if (auto r = check(store_.record_outbound_dropped(id, actor_, outcome)); !r) return r;
    if (auto r = discard_staged(id); !r) return r;
    out.dropped.push_back(id);
    return {};
  }

  Step source_failed(const std::string& id, const base::IoError& error) {
    std::string text = error.message();
    if (auto r = check(store_.set_outbound_last_error(
            id, fmt::format("the source could not be read: {}", text)));
        !r) {
      return r;
    }
    out.failed.emplace_back(id, TransferError{TransferError::Io{std::move(text)}});
    return {};
  }

  // True when the content no longer matches what was recorded at queueing: its length, and when
  // `hash` is set its digest. Leaves the reader at the start.
  std::expected<bool, base::IoError> source_changed(ContentReader& reader,
                                                    const NewOutboundItem& item, bool hash) {
    auto length = reader.seek_end();
    if (!length) return std::unexpected(length.error());
    if (auto r = reader.seek(0); !r) return std::unexpected(r.error());
    if (*length != item.size_bytes) return true;
    if (!hash || *length > kMaxHashedBytes) return false;
    auto digest = outbox::digest_content(reader);
    if (!digest) return std::unexpected(digest.error());
    if (auto r = reader.seek(0); !r) return std::unexpected(r.error());
    return digest->hash_hex != item.hash_hex;
  }

  Step after_send(const OutboxItem& e, const transfer::Result<void>& sent) {
    const std::string& id = e.item_id;
    if (sent) {
      if (auto r = finish(e); !r) return r;
      out.delivered.push_back(id);
      return {};
    }
    const TransferError& error = sent.error();
    if (error.is<TransferError::Declined>()) {
      if (auto r = check(store_.remove_outbox_entry(e.id)); !r) return r;
      if (auto r = check(store_.set_outbound_last_error(
              id,
              fmt::format("the receiver declined the transfer, or could not verify it: {}", id)));
          !r) {
        return r;
      }
      if (auto r = check(store_.record_outbound_dropped(id, actor_, "declined")); !r) return r;
      if (auto r = discard_staged(id); !r) return r;
      out.dropped.push_back(id);
      return {};
    }
    usable_ = false;
    if (error.is<TransferError::Cancelled>()) {
      out.failed.emplace_back(id, error);
      return {};
    }
    if (error.is<TransferError::Channel>()) {
      auto state = check(store_.get_outbound_state(id));
      if (!state) return std::unexpected(state.error());
      // The offer went out and no answer came: the receiver holds it for its user.
      if (*state && **state == Offered) {
        if (auto r = check(store_.reset_outbox_backoff(e.id)); !r) return r;
        if (auto r = check(store_.set_outbound_last_error(id, kAwaitingText)); !r) return r;
        out.awaiting_decision.push_back(id);
        out.failed.emplace_back(id, error);
        return {};
      }
    }
    if (auto r = check(store_.set_outbound_last_error(id, error.message())); !r) return r;
    out.failed.emplace_back(id, error);
    return {};
  }

  Store& store_;
  Channel* channel_;
  const ExpiryClock& clock_;
  std::string_view actor_;
  OutboundSource& source_;
  const ProgressFn& progress_;
  const VerifiedSources& verified_;
  bool usable_ = true;
};

}  // namespace

std::expected<size_t, DispatchError> count_unverified_due(Store& store, const ExpiryClock& clock,
                                                          std::string_view peer_id,
                                                          const VerifiedSources& verified) {
  auto entries = check(store.list_outbox_for_peer(peer_id));
  if (!entries) return std::unexpected(entries.error());
  size_t count = 0;
  for (const OutboxItem& e : *entries) {
    if (verified.contains(e.item_id)) continue;
    auto when = due(store, clock, e);
    if (!when) return std::unexpected(when.error());
    if (*when == Due::kNow) ++count;
  }
  return count;
}

std::expected<std::vector<std::string>, DispatchError> verify_due_sources(
    Store& store, const ExpiryClock& clock, std::string_view peer_id, std::string_view actor,
    OutboundSource& source, VerifiedSources& verified) {
  auto entries = check(store.list_outbox_for_peer(peer_id));
  if (!entries) return std::unexpected(entries.error());
  const ProgressFn no_progress;
  Drain drain(store, nullptr, clock, actor, source, no_progress, verified);
  for (const OutboxItem& e : *entries) {
    if (verified.contains(e.item_id)) continue;
    auto ok = drain.verify(e);
    if (!ok) return std::unexpected(ok.error());
    if (*ok) verified.insert(e.item_id);
  }
  return std::move(drain.out.dropped);
}

std::expected<DrainOutcome, DispatchError> drain_outbox_for_peer_reporting(
    Store& store, Channel& channel, const ExpiryClock& clock, std::string_view peer_id,
    std::string_view actor, OutboundSource& source, const ProgressFn& progress,
    const VerifiedSources& verified, std::optional<std::chrono::milliseconds> chunk_pause) {
  auto entries = check(store.list_outbox_for_peer(peer_id));
  if (!entries) return std::unexpected(entries.error());
  Drain drain(store, &channel, clock, actor, source, progress, verified);
  drain.chunk_pause = chunk_pause;
  for (const OutboxItem& e : *entries) {
    if (auto r = drain.entry(e); !r) return std::unexpected(r.error());
  }
  if (auto r = drain.notices(peer_id); !r) return std::unexpected(r.error());
  return std::move(drain.out);
}

}  // namespace yarvo::core::dispatcher
