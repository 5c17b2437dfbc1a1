// The roster table: every machine this one has paired with. Rows are never deleted: removing a
// peer marks its row, and pairing it again revives the same row, so items that name the peer stay
// attached to it. Every operation except `display_name_even_if_removed` sees active rows only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace yarvo::store {

struct PeerRecord {
  std::string peer_id;
  std::string display_name;
  std::string signing_key;  // hex of the 32-byte public signing key, stored as given
  std::string sealing_key;  // the sealing recipient text
  int64_t paired_at_millis = 0;

  friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

namespace roster {

// Active peers, earliest pairing first.
[[nodiscard]] std::expected<std::vector<PeerRecord>, DbError> list_peers(Connection& conn);
std::expected<std::optional<PeerRecord>, DbError> get_peer(Connection& conn,
                                                           std::string_view peer_id);
// Inserts a new active row or revives a removed one with the new name, keys and pairing time.
// An active peer is refused with "Query changed 0 rows" and left untouched.
[[nodiscard]] std::expected<void, DbError> insert_peer(Connection& conn, std::string_view peer_id,
                                                       std::string_view display_name,
                                                       std::string_view signing_key,
                                                       std::string_view sealing_key);
// Marks an active peer removed; anything else is a no-op.
[[nodiscard]] std::expected<void, DbError> remove_peer(Connection& conn, std::string_view peer_id);
// Renames an active peer; anything else is a no-op.
[[nodiscard]] std::expected<void, DbError> rename_peer(Connection& conn, std::string_view peer_id,
                                                       std::string_view display_name);
[[nodiscard]] std::expected<std::optional<std::string>, DbError> display_name_even_if_removed(
    Connection& conn, std::string_view peer_id);

// Reads peer_id, display_name, signing_key, sealing_key, paired_at_millis.
[[nodiscard]] std::expected<PeerRecord, DbError> row_to_peer(const Row& row);

}  // namespace roster
}  // namespace yarvo::store
