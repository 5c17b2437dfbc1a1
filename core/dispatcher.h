// Delivery of one peer's outbox over a connection to it, and the pacing of retries: how long an
// entry waits after its counted attempts before it is tried again. A failed transfer never ends a
// drain; it is recorded on the item, which stays queued. Only a store failure ends a drain.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expiry.h"
#include "core/ports.h"
#include "core/transfer.h"

namespace yarvo::core {

// What one drain did, by item id.
struct DrainOutcome {
  // Sent in this drain, or found already Delivered or Opened.
  std::vector<std::string> delivered;
  // Attempts that failed and left the item queued.
  std::vector<std::pair<std::string, TransferError>> failed;
  // Removed from the outbox without delivery: outbox TTL, changed source, declined.
  std::vector<std::string> dropped;
  // Not attempted: backoff not elapsed, or the channel failed earlier in this drain.
  std::vector<std::string> deferred;
  // Opened-notices the peer acknowledged.
  std::vector<std::string> receipts_delivered;
  // Left Offered while the receiver's user decides (each is also in `failed`).
  std::vector<std::string> awaiting_decision;
};

// A store failure that ended a drain.
struct DispatchError {
  StoreError error;
  std::string message() const;  // "storage error: {}"
};

}  // namespace yarvo::core

namespace yarvo::core::dispatcher {

inline constexpr int64_t kBackoffBaseSecs = 5;
inline constexpr int64_t kBackoffMaxSecs = 300;

// The wait after `attempts` counted attempts: none for 0, then 5 x 2^(n-1) seconds capped at
// 300 s (5, 10, 20, 40, 80, 160, 300, 300, ...).
int64_t retry_backoff_secs(uint32_t attempts);

// True when the entry may be tried now. An entry never attempted, or without a recorded time,
// is eligible; a last attempt in the future (clock set back) counts from that time.
bool is_retry_eligible(uint32_t attempts, std::optional<int64_t> last_attempt_ms, int64_t now_ms);

// The system clock in Unix milliseconds; 0 when it reads before 1970.
int64_t now_millis();

// The ids of items whose content was read whole and found as queued, before a connection was
// opened for them: the drain then checks only their length. Hashing a large source takes longer
// than a receiver waits on an idle connection, so it is done before there is one.
using VerifiedSources = std::set<std::string>;

// How many of the peer's due entries (to be offered now: not delivered, not past the outbox
// deadline, out of backoff) have a source not in `verified`.
[[nodiscard]] std::expected<size_t, DispatchError> count_unverified_due(
    Store& store, const ExpiryClock& clock, std::string_view peer_id,
    const VerifiedSources& verified);

// Reads the source of each due entry not in `verified` once: one that still holds what was
// queued joins `verified`; one that changed is dropped as the drain drops it (its id is
// returned); one that cannot be read is left for the drain to report.
[[nodiscard]] std::expected<std::vector<std::string>, DispatchError> verify_due_sources(
    Store& store, const ExpiryClock& clock, std::string_view peer_id, std::string_view actor,
    OutboundSource& source, VerifiedSources& verified);

// Offers the peer's due outbox items in queue order over the channel, then, when the channel is
// still usable, its pending opened-notices one at a time until one is not acknowledged. `actor`
// goes into the audit rows of dropped items; `source` opens content by item id. A source not in
// `verified` is read whole first to check it still holds what was queued. With a `chunk_pause`
// (for tests), the sender waits that long after each chunk.
[[nodiscard]] std::expected<DrainOutcome, DispatchError> drain_outbox_for_peer_reporting(
    Store& store, Channel& channel, const ExpiryClock& clock, std::string_view peer_id,
    std::string_view actor, OutboundSource& source, const ProgressFn& progress,
    const VerifiedSources& verified = {},
    std::optional<std::chrono::milliseconds> chunk_pause = {});

}  // namespace yarvo::core::dispatcher
