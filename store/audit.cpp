/*
 * Writes and reads the audit_events table through the store's Connection. append inserts one row
 * with a fresh UUID version 7 id and the current millisecond time, and returns that id. list and
 * list_newest each prepare a SELECT of the same six columns in the same order and pass every
 * result row to row_to_event. The column positions that row_to_event reads, 0 to 5, must stay in
 * step with both SELECT lists.
 */
#include "store/audit.h"

#include "proto/uuid.h"
#include "store/time.h"

namespace yarvo::store::audit {
namespace {

// Stops at the first column that fails to read and passes its error on. Only column 3 may be NULL,
// and it comes back as an empty optional.
std::expected<AuditEvent, DbError> row_to_event(const Row& row) {
  auto id = row.text(0);
  if (!id) return std::unexpected(id.error());
  auto actor = row.text(1);
  if (!actor) return std::unexpected(actor.error());
  auto kind = row.text(2);
  if (!kind) return std::unexpected(kind.error());
  auto item_id = row.optional_text(3);
  if (!item_id) return std::unexpected(item_id.error());
  auto occurred = row.integer(4);
  if (!occurred) return std::unexpected(occurred.error());
  auto outcome = row.text(5);
  if (!outcome) return std::unexpected(outcome.error());
  return AuditEvent{std::move(*id),      std::move(*actor), std::move(*kind),
                    std::move(*item_id), *occurred,         std::move(*outcome)};
}

}  // namespace

std::expected<std::string, DbError> append(Connection& conn, std::string_view actor,
                                           std::string_view kind,
                                           std::optional<std::string_view> item_id,
                                           std::string_view outcome) {
  std::string id = proto::uuid::new_v7();
  int64_t now = time::now_millis();
  auto inserted = conn.execute(
      "INSERT INTO audit_events (id, actor, kind, item_id, occurred_at_millis, outcome) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6)",
      id, actor, kind, item_id, now, outcome);
  if (!inserted) return std::unexpected(inserted.error());
  return id;
}

std::expected<std::vector<AuditEvent>, DbError> list(Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT id, actor, kind, item_id, occurred_at_millis, outcome FROM audit_events ORDER BY "
      "occurred_at_millis");
  if (!stmt) return std::unexpected(stmt.error());
  return read_rows(*stmt, row_to_event);
}

std::expected<std::vector<AuditEvent>, DbError> list_newest(Connection& conn, uint32_t limit,
                                                            std::optional<int64_t> before) {
  // With ?2 NULL, the WHERE clause matches every row. rowid DESC breaks ties within one
  // millisecond by reverse insertion, so of two rows at 5 the later-inserted one comes first.
  auto stmt = conn.prepare_bound(
      "SELECT id, actor, kind, item_id, occurred_at_millis, outcome FROM audit_events WHERE ?2 IS "
      "NULL OR occurred_at_millis < ?2 ORDER BY occurred_at_millis DESC, rowid DESC LIMIT ?1",
      static_cast<int64_t>(limit), before);
  if (!stmt) return std::unexpected(stmt.error());
  return read_rows(*stmt, row_to_event);
}

}  // namespace yarvo::store::audit
