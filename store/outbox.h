// The outbox: one pending delivery per outbound item not yet delivered, dropped or cancelled, with
// its attempt count and outbox deadline. Entries are created only with their item (see
// outbound::create_and_enqueue); this module reads, updates and deletes them. Updates and
// deletes of an id that matches nothing succeed and change nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace yarvo::store {

struct OutboxEntry {
  std::string id;
  std::string item_id;
  std::string peer_id;
  int64_t enqueued_at_millis = 0;
  std::optional<int64_t> outbox_expires_at_monotonic;
  std::optional<int64_t> outbox_expires_at_wall_estimate_millis;
  std::optional<std::string> outbox_expiry_session_id;
  int64_t attempts = 0;
  std::optional<int64_t> last_attempted_at_millis;

  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

namespace outbox {

[[nodiscard]] std::expected<std::optional<OutboxEntry>, DbError> get_for_item(
    Connection& conn, std::string_view item_id);
// Entries for the peer, oldest enqueued first (in the same millisecond: in the order enqueued).
[[nodiscard]] std::expected<std::vector<OutboxEntry>, DbError> list_for_peer(
    Connection& conn, std::string_view peer_id);
// Counts one attempt now (by entry id).
[[nodiscard]] std::expected<void, DbError> record_attempt(Connection& conn,
                                                          std::string_view entry_id);
// Sets the attempts back to 1, last attempt now (by entry id).
[[nodiscard]] std::expected<void, DbError> reset_backoff(Connection& conn,
                                                         std::string_view entry_id);
// Sets the three deadline columns of the item's entries at once.
[[nodiscard]] std::expected<void, DbError> set_expiry_for_item(Connection& conn,
                                                               std::string_view item_id,
                                                               int64_t monotonic_deadline,
                                                               int64_t wall_estimate_millis,
                                                               std::string_view session_id);
[[nodiscard]] std::expected<void, DbError> remove(Connection& conn, std::string_view entry_id);

// Reads the nine columns in OutboxEntry's field order.
[[nodiscard]] std::expected<OutboxEntry, DbError> row_to_entry(const Row& row);

}  // namespace outbox
}  // namespace yarvo::store
