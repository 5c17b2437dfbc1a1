// Maps the static key of a peer's handshake to its roster entry: the key is a peer's when its
// sealing recipient text, decoded, is exactly that key. Only reads the roster.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "proto/ids.h"
#include "store/sqlite.h"

namespace yarvo::daemon::roster_authorizer {

// The first active roster entry, earliest paired first, whose sealing key decodes to `key`.
// Entries whose key does not decode are skipped; a roster that cannot be read matches nothing.
std::optional<proto::PeerId> peer_id_for_static(store::Connection& conn,
                                                std::span<const uint8_t, 32> key);

}  // namespace yarvo::daemon::roster_authorizer
