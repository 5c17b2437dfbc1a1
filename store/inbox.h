// The inbox table: one row per item received from a peer (over a connection or from a sealed
// blob), with its transfer state, received byte count, expiry deadline, wrapped key and marks.
// Each function runs one statement; setters of an unknown id succeed and change nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/states.h"
#include "store/sqlite.h"

namespace yarvo::store {

struct InboxItem {
  std::string id;
  std::string peer_id;
  proto::ItemKind kind = proto::ItemKind::File;
  std::string name;
  proto::TransferState state = proto::TransferState::Offered;
  int64_t size_bytes = 0;
  std::string hash;
  std::optional<std::string> payload_ref;
  int64_t received_at_millis = 0;
  std::optional<int64_t> delivered_at_millis;
  std::optional<int64_t> expires_at_monotonic;
  std::optional<int64_t> expires_at_wall_estimate_millis;
  bool is_burn_after_read = false;
  int64_t bytes_received_count = 0;
  bool is_opened = false;
  std::optional<std::string> expiry_session_id;
  std::optional<std::string> wrapped_dek;
  bool notify_on_open = false;

  friend bool operator==(const InboxItem&, const InboxItem&) = default;
};

struct NewInboxItem {
  std::string peer_id;
  std::string name;
  std::string hash;
  int64_t size_bytes = 0;
  bool is_burn_after_read = false;
  bool notify_on_open = false;
  proto::ItemKind kind = proto::ItemKind::File;
};

struct InboxError {
  enum class Kind { Database, UnrecognizedValue };
  Kind kind;
  DbError database;   // Database
  std::string value;  // UnrecognizedValue: the stored text

  static InboxError db(DbError e) { return {Kind::Database, std::move(e), {}}; }
  static InboxError unrecognized(std::string text) {
    return {Kind::UnrecognizedValue, {}, std::move(text)};
  }
  std::string message() const;
};

namespace inbox {

// Inserts in state "offered"; a second insert under an existing id is a no-op success.
[[nodiscard]] std::expected<void, InboxError> insert_with_id(Connection& conn, std::string_view id,
                                                             const NewInboxItem& item);
[[nodiscard]] std::expected<std::optional<InboxItem>, InboxError> get(Connection& conn,
                                                                      std::string_view id);
// Every row, oldest received first; one unreadable row fails the whole list.
[[nodiscard]] std::expected<std::vector<InboxItem>, InboxError> list(Connection& conn);
std::expected<void, InboxError> set_state(Connection& conn, std::string_view id,
                                          proto::TransferState state);
[[nodiscard]] std::expected<void, InboxError> set_expiry(Connection& conn, std::string_view id,
                                                         int64_t monotonic_deadline,
                                                         int64_t wall_deadline,
                                                         std::string_view session_id);
[[nodiscard]] std::expected<void, InboxError> set_opened(Connection& conn, std::string_view id);
std::expected<void, InboxError> set_delivered(Connection& conn, std::string_view id);
[[nodiscard]] std::expected<void, InboxError> set_payload_ref(Connection& conn, std::string_view id,
                                                              std::string_view reference);
[[nodiscard]] std::expected<void, InboxError> set_wrapped_dek(Connection& conn, std::string_view id,
                                                              std::string_view wrapped_hex);
[[nodiscard]] std::expected<void, InboxError> clear_wrapped_dek(Connection& conn,
                                                                std::string_view id);
std::expected<void, InboxError> set_bytes_received_count(Connection& conn, std::string_view id,
                                                         int64_t count);

// Reads the 18 columns of `get` and `list`: kind and state first (an unknown text is an
// UnrecognizedValue), then the rest in column order.
[[nodiscard]] std::expected<InboxItem, InboxError> row_to_item(const Row& row);

}  // namespace inbox
}  // namespace yarvo::store
