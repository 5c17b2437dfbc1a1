/*
 * Reads and changes outbox entries, the pending deliveries written by
 * outbound::create_and_enqueue. The queries share one SELECT whose column order row_to_entry
 * follows. Every change goes through done, which drops the changed-row count, so an id that
 * matches nothing is still a success.
 */
#include "store/outbox.h"

#include "store/time.h"

namespace yarvo::store::outbox {
namespace {

constexpr std::string_view kSelect =
    "SELECT id, item_id, peer_id, enqueued_at_millis, outbox_expires_at_monotonic, "
    "outbox_expires_at_wall_estimate_millis, outbox_expiry_session_id, attempts, "
    "last_attempted_at_millis FROM outbox_entries ";

// Turns execute's changed-row count into plain success; a count of zero is not an error.
std::expected<void, DbError> done(std::expected<int64_t, DbError> changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace

// Nullable columns 4, 5, 6 and 8 are read with the optional readers, so NULL becomes nullopt. The
// first unreadable column ends the read.
std::expected<OutboxEntry, DbError> row_to_entry(const Row& row) {
  OutboxEntry e;
  std::expected<void, DbError> r;
  if (!(r = take(row.text(0), e.id))) return std::unexpected(r.error());
  if (!(r = take(row.text(1), e.item_id))) return std::unexpected(r.error());
  if (!(r = take(row.text(2), e.peer_id))) return std::unexpected(r.error());
  if (!(r = take(row.integer(3), e.enqueued_at_millis))) return std::unexpected(r.error());
  if (!(r = take(row.optional_integer(4), e.outbox_expires_at_monotonic))) {
    return std::unexpected(r.error());
  }
  if (!(r = take(row.optional_integer(5), e.outbox_expires_at_wall_estimate_millis))) {
    return std::unexpected(r.error());
  }
  if (!(r = take(row.optional_text(6), e.outbox_expiry_session_id))) {
    return std::unexpected(r.error());
  }
  if (!(r = take(row.integer(7), e.attempts))) return std::unexpected(r.error());
  if (!(r = take(row.optional_integer(8), e.last_attempted_at_millis))) {
    return std::unexpected(r.error());
  }
  return e;
}

// Only the first matching row is read; the result is nullopt when the item has no entry.
std::expected<std::optional<OutboxEntry>, DbError> get_for_item(Connection& conn,
                                                                std::string_view item_id) {
  auto stmt = conn.prepare_bound(std::string(kSelect) + "WHERE item_id = ?1", item_id);
  if (!stmt) return std::unexpected(stmt.error());
  return read_first_row(*stmt, row_to_entry);
}

std::expected<std::vector<OutboxEntry>, DbError> list_for_peer(Connection& conn,
                                                               std::string_view peer_id) {
  // rowid orders entries enqueued in the same millisecond by insertion.
  auto stmt = conn.prepare_bound(
      std::string(kSelect) + "WHERE peer_id = ?1 ORDER BY enqueued_at_millis, rowid", peer_id);
  if (!stmt) return std::unexpected(stmt.error());
  return read_rows(*stmt, row_to_entry);
}

std::expected<void, DbError> record_attempt(Connection& conn, std::string_view entry_id) {
  // The increment happens in SQL, so the count is never read and written back; each call adds one,
  // and two calls on a new entry give 2.
  return done(conn.execute(
      "UPDATE outbox_entries SET attempts = attempts + 1, last_attempted_at_millis = ?2 WHERE id "
      "= ?1",
      entry_id, time::now_millis()));
}

std::expected<void, DbError> reset_backoff(Connection& conn, std::string_view entry_id) {
  // Sets the count to 1 rather than 0, and stamps the current time as the last attempt.
  return done(conn.execute(
      "UPDATE outbox_entries SET attempts = 1, last_attempted_at_millis = ?2 WHERE id = ?1",
      entry_id, time::now_millis()));
}

std::expected<void, DbError> set_expiry_for_item(Connection& conn, std::string_view item_id,
                                                 int64_t monotonic_deadline,
                                                 int64_t wall_estimate_millis,
                                                 std::string_view session_id) {
  // Matched by item id, not entry id; all three columns are written in the one statement.
  return done(conn.execute(
      "UPDATE outbox_entries SET outbox_expires_at_monotonic = ?2, "
      "outbox_expires_at_wall_estimate_millis = ?3, outbox_expiry_session_id = ?4 WHERE item_id "
      "= ?1",
      item_id, monotonic_deadline, wall_estimate_millis, session_id));
}

std::expected<void, DbError> remove(Connection& conn, std::string_view entry_id) {
  // Deleting an id that is already gone succeeds.
  return done(conn.execute("DELETE FROM outbox_entries WHERE id = ?1", entry_id));
}

}  // namespace yarvo::store::outbox
