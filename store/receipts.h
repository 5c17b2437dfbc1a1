// Open receipts: notices owed to senders that their item was opened here, kept until the sender
// acknowledges them. Queuing an item that already has a notice keeps the first one.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace yarvo::store::receipts {

[[nodiscard]] std::expected<void, DbError> queue(Connection& conn, std::string_view item_id,
                                                 std::string_view peer_id);
// Item ids of the peer's pending notices, oldest queued first.
[[nodiscard]] std::expected<std::vector<std::string>, DbError> list_for_peer(
    Connection& conn, std::string_view peer_id);
[[nodiscard]] std::expected<void, DbError> remove(Connection& conn, std::string_view item_id);

}  // namespace yarvo::store::receipts
