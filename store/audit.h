// The audit log: an append-only record of what happened to items, peers and the remote provider.
// The database refuses any UPDATE or DELETE on it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace yarvo::store {

struct AuditEvent {
  std::string id;
  std::string actor;
  std::string kind;  // dotted lowercase name, such as "item.queued"
  std::optional<std::string> item_id;
  int64_t occurred_at_millis = 0;
  std::string outcome;

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

namespace audit {

// Appends one row stamped with a new UUID version 7 and the store's clock; gives its id.
[[nodiscard]] std::expected<std::string, DbError> append(Connection& conn, std::string_view actor,
                                                         std::string_view kind,
                                                         std::optional<std::string_view> item_id,
                                                         std::string_view outcome);
// The whole log, oldest first.
[[nodiscard]] std::expected<std::vector<AuditEvent>, DbError> list(Connection& conn);
// Up to `limit` rows older than `before` (any age when absent), newest first; rows of the same
// millisecond come in the reverse of the order they were appended.
[[nodiscard]] std::expected<std::vector<AuditEvent>, DbError> list_newest(
    Connection& conn, uint32_t limit, std::optional<int64_t> before);

}  // namespace audit
}  // namespace yarvo::store
