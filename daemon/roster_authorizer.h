// Maps the static key of a peer's handshake to its roster entry and back: the key is a peer's
// when its sealing recipient text, decoded, is exactly that key. Only reads the roster.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "proto/ids.h"
#include "store/sqlite.h"

namespace yarvo::daemon::roster_authorizer {

// The first active roster entry, earliest paired first, whose sealing key decodes to `key`.
// Entries whose key does not decode are skipped; a roster that cannot be read matches nothing.
std::optional<proto::PeerId> peer_id_for_static(store::Connection& conn,
                                                std::span<const uint8_t, 32> key);

// The static key a connection to `peer_id` must pin: its active roster entry's sealing key,
// decoded. Nothing when the roster cannot be read, the peer is not active or its key does not
// decode.
std::optional<std::array<uint8_t, 32>> sealing_key_for_peer_id(store::Connection& conn,
                                                               std::string_view peer_id);

}  // namespace yarvo::daemon::roster_authorizer
