/*
 * Maps rows of the inbox_items table to InboxItem values and writes each change to an item as a
 * single SQL statement. Every read selects the columns in kSelect's order, because row_to_item and
 * read_rest read them by position. row_to_item parses the kind and state text before anything
 * else, so an unknown enum text is reported as UnrecognizedValue rather than a database error.
 * Every write goes through update, which keeps only the error from Connection::execute. A new row
 * starts in the Offered state, with its received time taken from time::now_millis.
 */
#include "store/inbox.h"

#include <fmt/format.h>

#include "store/time.h"

namespace yarvo::store {

// The switch has no default case, so a kind outside both enumerators falls through to the empty
// string.
std::string InboxError::message() const {
  switch (kind) {
    case Kind::Database:
      return fmt::format("database error: {}", database.message());
    case Kind::UnrecognizedValue:
      return fmt::format("stored state/kind value is not a recognized enum variant: {}", value);
  }
  return {};
}

namespace inbox {
namespace {

// The column positions here must match the indexes used in row_to_item and read_rest: kind is 2,
// state is 4 and size_bytes is 5. The trailing space lets callers append a clause such as "WHERE
// id = ?1" directly.
constexpr std::string_view kSelect =
    "SELECT id, peer_id, kind, name, state, size_bytes, hash, payload_ref, received_at_millis, "
    "delivered_at_millis, expires_at_monotonic, expires_at_wall_estimate_millis, "
    "is_burn_after_read, bytes_received_count, is_opened, expiry_session_id, wrapped_dek, "
    "notify_on_open FROM inbox_items ";

// Only the error from execute is kept. A statement that matches no row therefore still returns
// success, which is why setters given an unknown id succeed.
template <typename... Args>
std::expected<void, InboxError> update(Connection& conn, std::string_view sql,
                                       const Args&... args) {
  auto changed = conn.execute(sql, args...);
  if (!changed) return std::unexpected(InboxError::db(changed.error()));
  return {};
}

// Reads columns 0, 1, 3 and 5 to 17 into `item`.
std::expected<void, DbError> read_rest(const Row& row, InboxItem& item) {
  // r is reused for each column so the first failing column's DbError is returned as is. The test
  // shows that the flag columns read as true for any non-zero value, for example 2 or -1.
  std::expected<void, DbError> r;
  if (!(r = take(row.text(0), item.id))) return r;
  if (!(r = take(row.text(1), item.peer_id))) return r;
  if (!(r = take(row.text(3), item.name))) return r;
  if (!(r = take(row.integer(5), item.size_bytes))) return r;
  if (!(r = take(row.text(6), item.hash))) return r;
  if (!(r = take(row.optional_text(7), item.payload_ref))) return r;
  if (!(r = take(row.integer(8), item.received_at_millis))) return r;
  if (!(r = take(row.optional_integer(9), item.delivered_at_millis))) return r;
  if (!(r = take(row.optional_integer(10), item.expires_at_monotonic))) return r;
  if (!(r = take(row.optional_integer(11), item.expires_at_wall_estimate_millis))) return r;
  if (!(r = take_flag(row.integer(12), item.is_burn_after_read))) return r;
  if (!(r = take(row.integer(13), item.bytes_received_count))) return r;
  if (!(r = take_flag(row.integer(14), item.is_opened))) return r;
  if (!(r = take(row.optional_text(15), item.expiry_session_id))) return r;
  if (!(r = take(row.optional_text(16), item.wrapped_dek))) return r;
  return take_flag(row.integer(17), item.notify_on_open);
}

}  // namespace

std::expected<InboxItem, InboxError> row_to_item(const Row& row) {
  // Kind and state are read here and not in read_rest, because they need parsing into enums after
  // the text is read.
  auto kind_text = row.text(2);
  if (!kind_text) return std::unexpected(InboxError::db(kind_text.error()));
  auto state_text = row.text(4);
  if (!state_text) return std::unexpected(InboxError::db(state_text.error()));
  auto kind = proto::parse_item_kind(*kind_text);
  // The stored text is moved into the error so the message shows it. Kind is checked before state,
  // so when both are unknown the kind text is reported; the test case with kind 'File' and state
  // 'nope' expects "File".
  if (!kind) return std::unexpected(InboxError::unrecognized(std::move(*kind_text)));
  auto state = proto::parse_transfer_state(*state_text);
  if (!state) return std::unexpected(InboxError::unrecognized(std::move(*state_text)));
  InboxItem item;
  item.kind = *kind;
  item.state = *state;
  // A failure in any other column is wrapped as a Database error. By this point kind and state
  // have already parsed.
  if (auto rest = read_rest(row, item); !rest) return std::unexpected(InboxError::db(rest.error()));
  return item;
}

// OR IGNORE makes a repeat id a successful no-op that leaves the first row unchanged, but an
// unknown peer_id still fails on the foreign key. Columns not named here take the schema default
// or NULL. For example, bytes_received_count and is_opened start at 0, and payload_ref and
// wrapped_dek start as NULL. The bools are stored as 1 or 0.
std::expected<void, InboxError> insert_with_id(Connection& conn, std::string_view id,
                                               const NewInboxItem& item) {
  return update(conn,
                "INSERT OR IGNORE INTO inbox_items (id, peer_id, kind, name, state, size_bytes, "
                "hash, received_at_millis, is_burn_after_read, notify_on_open) VALUES (?1, ?2, "
                "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                id, item.peer_id, proto::to_text(item.kind), item.name,
                proto::to_text(proto::TransferState::Offered), item.size_bytes, item.hash,
                time::now_millis(), item.is_burn_after_read ? 1 : 0, item.notify_on_open ? 1 : 0);
}

// The id is bound as ?1. An id with no matching row gives an empty optional rather than an error.
std::expected<std::optional<InboxItem>, InboxError> get(Connection& conn, std::string_view id) {
  auto stmt = conn.prepare_bound(std::string(kSelect) + "WHERE id = ?1", id);
  if (!stmt) return std::unexpected(InboxError::db(stmt.error()));
  return read_first_row(*stmt, row_to_item);
}

// Rows with equal received_at_millis values have no defined order among themselves.
std::expected<std::vector<InboxItem>, InboxError> list(Connection& conn) {
  auto stmt = conn.prepare(std::string(kSelect) + "ORDER BY received_at_millis");
  if (!stmt) return std::unexpected(InboxError::db(stmt.error()));
  return read_rows(*stmt, row_to_item);
}

// No transition is checked, so any state can be written over any other.
std::expected<void, InboxError> set_state(Connection& conn, std::string_view id,
                                          proto::TransferState state) {
  return update(conn, "UPDATE inbox_items SET state = ?2 WHERE id = ?1", id, proto::to_text(state));
}

// The three expiry columns are always written together, replacing any earlier deadline and
// session.
std::expected<void, InboxError> set_expiry(Connection& conn, std::string_view id,
                                           int64_t monotonic_deadline, int64_t wall_deadline,
                                           std::string_view session_id) {
  return update(conn,
                "UPDATE inbox_items SET expires_at_monotonic = ?2, "
                "expires_at_wall_estimate_millis = ?3, expiry_session_id = ?4 WHERE id = ?1",
                id, monotonic_deadline, wall_deadline, session_id);
}

// Sets both the flag and the Opened state whatever the current state is; the test calls it after
// Failed.
std::expected<void, InboxError> set_opened(Connection& conn, std::string_view id) {
  return update(conn, "UPDATE inbox_items SET is_opened = 1, state = ?2 WHERE id = ?1", id,
                proto::to_text(proto::TransferState::Opened));
}

// The delivery time is the wall clock at this call, and the state becomes Delivered in the same
// statement.
std::expected<void, InboxError> set_delivered(Connection& conn, std::string_view id) {
  return update(conn, "UPDATE inbox_items SET delivered_at_millis = ?2, state = ?3 WHERE id = ?1",
                id, time::now_millis(), proto::to_text(proto::TransferState::Delivered));
}

// Overwrites any earlier reference.
std::expected<void, InboxError> set_payload_ref(Connection& conn, std::string_view id,
                                                std::string_view reference) {
  return update(conn, "UPDATE inbox_items SET payload_ref = ?2 WHERE id = ?1", id, reference);
}

// Stored as the given text; clear_wrapped_dek sets the column back to NULL.
std::expected<void, InboxError> set_wrapped_dek(Connection& conn, std::string_view id,
                                                std::string_view wrapped_hex) {
  return update(conn, "UPDATE inbox_items SET wrapped_dek = ?2 WHERE id = ?1", id, wrapped_hex);
}

std::expected<void, InboxError> clear_wrapped_dek(Connection& conn, std::string_view id) {
  return update(conn, "UPDATE inbox_items SET wrapped_dek = NULL WHERE id = ?1", id);
}

// Writes the count as given, with no comparison to size_bytes or to the earlier count.
std::expected<void, InboxError> set_bytes_received_count(Connection& conn, std::string_view id,
                                                         int64_t count) {
  return update(conn, "UPDATE inbox_items SET bytes_received_count = ?2 WHERE id = ?1", id, count);
}

}  // namespace inbox
}  // namespace yarvo::store
