/*
 * Keeps the rows of outgoing items: a new item is written in one transaction together with its
 * outbox entry and an "item.queued" audit row. It is read back through a shared SELECT whose
 * column order row_to_item relies on, and afterwards only its state or last error is updated.
 * Reads parse kind and state into proto enums before the remaining columns. Stored text that no
 * variant matches therefore surfaces as UnrecognizedValue, while any other unreadable column
 * surfaces as a database error.
 */
#include "store/outbound.h"

#include <fmt/format.h>

#include "proto/uuid.h"
#include "store/time.h"

namespace yarvo::store {

std::string OutboundError::message() const {
  switch (kind) {
    case Kind::Database:
      return fmt::format("database error: {}", database.message());
    case Kind::UnrecognizedValue:
      return fmt::format("stored kind/state value is not a recognized enum variant: {}", value);
  }
  // Reached only for a kind value outside the two enumerators; the message is then empty.
  return {};
}

namespace outbound {
namespace {

// The column positions here are the indices row_to_item and read_rest read: kind is 2, state is 4
// and last_error is 12. The trailing space lets callers append a WHERE or ORDER BY clause.
constexpr std::string_view kSelect =
    "SELECT id, peer_id, kind, name, state, size_bytes, hash, ttl_secs, is_burn_after_read, "
    "notify_on_open, created_at_millis, source_path, last_error FROM outbound_items ";

// Fills every field except kind and state, which row_to_item has already parsed. The first column
// that fails stops the read, and its error is returned unchanged.
std::expected<void, DbError> read_rest(const Row& row, OutboundItem& item) {
  std::expected<void, DbError> r;
  if (!(r = take(row.text(0), item.id))) return r;
  if (!(r = take(row.text(1), item.peer_id))) return r;
  if (!(r = take(row.text(3), item.name))) return r;
  if (!(r = take(row.integer(5), item.size_bytes))) return r;
  if (!(r = take(row.text(6), item.hash))) return r;
  if (!(r = take(row.integer(7), item.ttl_secs))) return r;
  if (!(r = take_flag(row.integer(8), item.is_burn_after_read))) return r;
  if (!(r = take_flag(row.integer(9), item.notify_on_open))) return r;
  if (!(r = take(row.integer(10), item.created_at_millis))) return r;
  if (!(r = take(row.text(11), item.source_path))) return r;
  return take(row.optional_text(12), item.last_error);
}

std::expected<void, DbError> insert_all(Connection& conn, const NewOutboundItem& item,
                                        std::string_view actor, const std::string& item_id) {
  // Any early return below leaves the transaction uncommitted; the failure test shows that none of
  // the three rows survives and that the connection is out of the transaction afterwards.
  auto transaction = Transaction::begin(conn);
  if (!transaction) return std::unexpected(transaction.error());
  // Every item starts as Queued whatever the caller supplied. The two booleans are stored as 1 or
  // 0, and the unsigned sizes are cast to int64_t for binding.
  auto inserted = conn.execute(
      "INSERT INTO outbound_items (id, peer_id, kind, name, state, size_bytes, hash, ttl_secs, "
      "is_burn_after_read, notify_on_open, created_at_millis, source_path) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      item_id, item.peer_id, proto::to_text(item.kind), item.name,
      proto::to_text(proto::TransferState::Queued), static_cast<int64_t>(item.size_bytes),
      item.hash_hex, static_cast<int64_t>(item.ttl_secs), item.burn_after_read ? 1 : 0,
      item.notify_on_open ? 1 : 0, time::now_millis(), item.source);
  if (!inserted) return std::unexpected(inserted.error());
  // The outbox entry gets an id of its own, distinct from the item's, and starts with no deadline
  // and zero attempts. now_millis is called again, so its enqueue time may differ from the item's
  // creation time by a millisecond.
  auto entry = conn.execute(
      "INSERT INTO outbox_entries (id, item_id, peer_id, enqueued_at_millis, "
      "outbox_expires_at_monotonic, attempts) VALUES (?1, ?2, ?3, ?4, NULL, 0)",
      proto::uuid::new_v7(), item_id, item.peer_id, time::now_millis());
  if (!entry) return std::unexpected(entry.error());
  auto audited = conn.execute(
      "INSERT INTO audit_events (id, actor, kind, item_id, occurred_at_millis, outcome) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6)",
      proto::uuid::new_v7(), actor, "item.queued", item_id, time::now_millis(), "queued");
  if (!audited) return std::unexpected(audited.error());
  // Reached only when all three inserts succeeded; a failing commit is returned like a failing
  // insert.
  return transaction->commit();
}

}  // namespace

// Kind is parsed before state, so a row where both are unknown reports the kind text. A failure to
// read either column as text is a Database error instead.
std::expected<OutboundItem, OutboundError> row_to_item(const Row& row) {
  auto kind_text = row.text(2);
  if (!kind_text) return std::unexpected(OutboundError::db(kind_text.error()));
  auto state_text = row.text(4);
  if (!state_text) return std::unexpected(OutboundError::db(state_text.error()));
  auto kind = proto::parse_item_kind(*kind_text);
  if (!kind) return std::unexpected(OutboundError::unrecognized(std::move(*kind_text)));
  auto state = proto::parse_transfer_state(*state_text);
  if (!state) return std::unexpected(OutboundError::unrecognized(std::move(*state_text)));
  OutboundItem item;
  item.kind = *kind;
  item.state = *state;
  if (auto rest = read_rest(row, item); !rest) {
    return std::unexpected(OutboundError::db(rest.error()));
  }
  return item;
}

std::expected<std::string, OutboundError> create_and_enqueue(Connection& conn,
                                                             const NewOutboundItem& item,
                                                             std::string_view actor) {
  // The id is made before the transaction so that it can be returned once the commit succeeds.
  std::string item_id = proto::uuid::new_v7();
  if (auto done = insert_all(conn, item, actor, item_id); !done) {
    return std::unexpected(OutboundError::db(done.error()));
  }
  return item_id;
}

std::expected<std::optional<OutboundItem>, OutboundError> get(Connection& conn,
                                                              std::string_view id) {
  // read_first_row gives an empty optional when no row matches, which is how an unknown id reads
  // in the tests.
  auto stmt = conn.prepare_bound(std::string(kSelect) + "WHERE id = ?1", id);
  if (!stmt) return std::unexpected(OutboundError::db(stmt.error()));
  return read_first_row(*stmt, row_to_item);
}

std::expected<std::vector<OutboundItem>, OutboundError> list_all(Connection& conn) {
  // rowid breaks ties between items created in the same millisecond, so the later insert comes
  // first.
  auto stmt = conn.prepare(std::string(kSelect) + "ORDER BY created_at_millis DESC, rowid DESC");
  if (!stmt) return std::unexpected(OutboundError::db(stmt.error()));
  return read_rows(*stmt, row_to_item);
}

std::expected<void, OutboundError> set_state(Connection& conn, std::string_view id,
                                             proto::TransferState state) {
  // An id that matches no row changes nothing and still succeeds.
  auto changed =
      conn.execute("UPDATE outbound_items SET state = ?2 WHERE id = ?1", id, proto::to_text(state));
  if (!changed) return std::unexpected(OutboundError::db(changed.error()));
  return {};
}

std::expected<void, OutboundError> set_last_error(Connection& conn, std::string_view id,
                                                  std::string_view text) {
  // An empty text is bound as an empty optional. The tests show this is stored as NULL and read
  // back as nullopt.
  std::optional<std::string_view> value;
  if (!text.empty()) value = text;
  auto changed = conn.execute("UPDATE outbound_items SET last_error = ?2 WHERE id = ?1", id, value);
  if (!changed) return std::unexpected(OutboundError::db(changed.error()));
  return {};
}

}  // namespace outbound
}  // namespace yarvo::store
