/*
 * Keeps notices in the open_receipts table. queue inserts a row stamped with the current time,
 * list_for_peer returns a peer's item ids oldest first, and remove deletes by item id. Each
 * function runs one statement on the caller's connection and passes any database error back
 * unchanged.
 */
#include "store/receipts.h"

#include "store/time.h"

namespace yarvo::store::receipts {

std::expected<void, DbError> queue(Connection& conn, std::string_view item_id,
                                   std::string_view peer_id) {
  // A row that conflicts with an existing one is skipped without error, so a second queue keeps
  // the first row and its time.
  auto inserted = conn.execute(
      "INSERT OR IGNORE INTO open_receipts (item_id, peer_id, queued_at_millis) VALUES (?1, ?2, "
      "?3)",
      item_id, peer_id, time::now_millis());
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

std::expected<std::vector<std::string>, DbError> list_for_peer(Connection& conn,
                                                               std::string_view peer_id) {
  auto stmt = conn.prepare_bound(
      "SELECT item_id FROM open_receipts WHERE peer_id = ?1 ORDER BY queued_at_millis", peer_id);
  if (!stmt) return std::unexpected(stmt.error());
  return read_rows(*stmt, [](const Row& row) { return row.text(0); });
}

std::expected<void, DbError> remove(Connection& conn, std::string_view item_id) {
  // Matches on item id alone, so the item's rows are removed whatever the peer.
  auto deleted = conn.execute("DELETE FROM open_receipts WHERE item_id = ?1", item_id);
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

}  // namespace yarvo::store::receipts
