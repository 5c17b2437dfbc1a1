// The outbound items table: one row per item this machine sends, never deleted (it is the history
// behind the list of sent items). An item is created together with its pending delivery and its
// "item.queued" audit row in one transaction; afterwards only its state and last error change.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/outbound_item.h"
#include "proto/states.h"
#include "store/sqlite.h"

namespace yarvo::store {

struct OutboundItem {
  std::string id;
  std::string peer_id;
  proto::ItemKind kind = proto::ItemKind::File;
  std::string name;
  proto::TransferState state = proto::TransferState::Queued;
  int64_t size_bytes = 0;
  std::string hash;
  int64_t ttl_secs = 0;
  bool is_burn_after_read = false;
  bool notify_on_open = false;
  int64_t created_at_millis = 0;
  std::string source_path;
  std::optional<std::string> last_error;

  friend bool operator==(const OutboundItem&, const OutboundItem&) = default;
};

struct OutboundError {
  enum class Kind { Database, UnrecognizedValue };
  Kind kind;
  DbError database;   // Database
  std::string value;  // UnrecognizedValue: the stored text

  static OutboundError db(DbError e) { return {Kind::Database, std::move(e), {}}; }
  static OutboundError unrecognized(std::string text) {
    return {Kind::UnrecognizedValue, {}, std::move(text)};
  }
  std::string message() const;
};

namespace outbound {

// What the caller supplies; the id, state, creation time and last error are set here.
using NewOutboundItem = proto::NewOutboundItem;

// Creates the item in state "queued" with its outbox entry and audit row, all or nothing; gives
// the new item id (UUID version 7).
[[nodiscard]] std::expected<std::string, OutboundError> create_and_enqueue(
    Connection& conn, const NewOutboundItem& item, std::string_view actor);
[[nodiscard]] std::expected<std::optional<OutboundItem>, OutboundError> get(Connection& conn,
                                                                            std::string_view id);
// Every item, newest first (items created in the same millisecond: the later one first); one
// unreadable row fails the whole list.
[[nodiscard]] std::expected<std::vector<OutboundItem>, OutboundError> list_all(Connection& conn);
std::expected<void, OutboundError> set_state(Connection& conn, std::string_view id,
                                             proto::TransferState state);
// An empty text clears the last error.
[[nodiscard]] std::expected<void, OutboundError> set_last_error(Connection& conn,
                                                                std::string_view id,
                                                                std::string_view text);

// Reads the 13 columns of `get` and `list_all`: kind and state first (an unknown text is an
// UnrecognizedValue), then the rest in column order.
[[nodiscard]] std::expected<OutboundItem, OutboundError> row_to_item(const Row& row);

}  // namespace outbound
}  // namespace yarvo::store
