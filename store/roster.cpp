/*
 * Implements the roster operations over the store's SQLite layer: each builds its SQL text, binds
 * arguments by position and turns any library failure into a DbError. The reads share one column
 * list and row_to_peer, so the order of that list must match the reader's indexes 0 to 4. Every
 * query but display_name_even_if_removed filters on removed_at_millis IS NULL. Insertion is an
 * upsert that only acts on a removed row, so its changed-row count is how an active peer is told
 * apart and refused.
 */
#include "store/roster.h"

#include "store/time.h"

namespace yarvo::store::roster {
namespace {

// The trailing space lets callers append their WHERE clause directly; column positions here are
// the indexes row_to_peer reads.
constexpr std::string_view kColumns =
    "SELECT peer_id, display_name, signing_key, sealing_key, paired_at_millis FROM "
    "roster_entries ";

}  // namespace

// Each column is read strictly in turn, and the first one that is NULL or of the wrong storage
// class returns its error, so no half-filled record is ever produced.
std::expected<PeerRecord, DbError> row_to_peer(const Row& row) {
  PeerRecord p;
  auto peer_id = row.text(0);
  if (!peer_id) return std::unexpected(peer_id.error());
  auto display_name = row.text(1);
  if (!display_name) return std::unexpected(display_name.error());
  auto signing_key = row.text(2);
  if (!signing_key) return std::unexpected(signing_key.error());
  auto sealing_key = row.text(3);
  if (!sealing_key) return std::unexpected(sealing_key.error());
  auto paired = row.integer(4);
  if (!paired) return std::unexpected(paired.error());
  return PeerRecord{std::move(*peer_id), std::move(*display_name), std::move(*signing_key),
                    std::move(*sealing_key), *paired};
}

std::expected<std::vector<PeerRecord>, DbError> list_peers(Connection& conn) {
  // Uses prepare rather than a kept statement, so the text is compiled afresh on each call; an
  // empty table gives an empty vector, not an error.
  auto stmt = conn.prepare(std::string(kColumns) +
                           "WHERE removed_at_millis IS NULL ORDER BY paired_at_millis");
  if (!stmt) return std::unexpected(stmt.error());
  return read_rows(*stmt, row_to_peer);
}

std::expected<std::optional<PeerRecord>, DbError> get_peer(Connection& conn,
                                                           std::string_view peer_id) {
  // Binds peer_id to ?1; a removed peer reads as none, exactly like an unknown one.
  auto stmt = conn.prepare_bound(
      std::string(kColumns) + "WHERE peer_id = ?1 AND removed_at_millis IS NULL", peer_id);
  if (!stmt) return std::unexpected(stmt.error());
  return read_first_row(*stmt, row_to_peer);
}

std::expected<void, DbError> insert_peer(Connection& conn, std::string_view peer_id,
                                         std::string_view display_name,
                                         std::string_view signing_key,
                                         std::string_view sealing_key) {
  int64_t now = time::now_millis();
  // On a conflict the update runs only when the existing row is removed. Reviving then replaces
  // the name, keys and pairing time and clears removed_at_millis, while an active row is left as
  // it was and the statement changes 0 rows. A fresh or revived peer changes 1 row.
  auto changed = conn.execute(
      "INSERT INTO roster_entries (peer_id, display_name, signing_key, sealing_key, "
      "paired_at_millis) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT (peer_id) DO UPDATE SET display_name = excluded.display_name, "
      "signing_key = excluded.signing_key, sealing_key = excluded.sealing_key, "
      "paired_at_millis = excluded.paired_at_millis, removed_at_millis = NULL "
      "WHERE roster_entries.removed_at_millis IS NOT NULL",
      peer_id, display_name, signing_key, sealing_key, now);
  if (!changed) return std::unexpected(changed.error());
  // Any count but 1 becomes the changed_rows error, which for an active peer reads "Query changed
  // 0 rows".
  if (*changed != 1) return std::unexpected(DbError::changed_rows(*changed));
  return {};
}

std::expected<void, DbError> remove_peer(Connection& conn, std::string_view peer_id) {
  // Only an active row is stamped, so removing twice keeps the first removal time; changing 0 rows
  // is still success.
  auto changed = conn.execute(
      "UPDATE roster_entries SET removed_at_millis = ?2 WHERE peer_id = ?1 AND removed_at_millis "
      "IS NULL",
      peer_id, time::now_millis());
  if (!changed) return std::unexpected(changed.error());
  return {};
}

std::expected<void, DbError> rename_peer(Connection& conn, std::string_view peer_id,
                                         std::string_view display_name) {
  // A removed row is not renamed, so it keeps the name it had when it was removed; changing 0 rows
  // is still success.
  auto changed = conn.execute(
      "UPDATE roster_entries SET display_name = ?2 WHERE peer_id = ?1 AND removed_at_millis IS "
      "NULL",
      peer_id, display_name);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

std::expected<std::optional<std::string>, DbError> display_name_even_if_removed(
    Connection& conn, std::string_view peer_id) {
  auto stmt =
      conn.prepare_bound("SELECT display_name FROM roster_entries WHERE peer_id = ?1", peer_id);
  if (!stmt) return std::unexpected(stmt.error());
  return read_first_row(*stmt, [](const Row& row) { return row.text(0); });
}

}  // namespace yarvo::store::roster
