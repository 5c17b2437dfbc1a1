/*
 * Finds roster peers by their X25519 sealing key. `peer_id_for_static` walks the listed peers and
 * returns the first whose decoded sealing key equals the handshake key. `sealing_key_for_peer_id`
 * fetches one peer and decodes its key. Both turn a read error or an undecodable key into no
 * result.
 */
#include "daemon/roster_authorizer.h"

#include <algorithm>

#include "crypto/identity.h"
#include "store/roster.h"

namespace yarvo::daemon::roster_authorizer {

std::optional<proto::PeerId> peer_id_for_static(store::Connection& conn,
                                                std::span<const uint8_t, 32> key) {
  auto peers = store::roster::list_peers(conn);
  if (!peers) return std::nullopt;
  for (const auto& peer : *peers) {
    auto decoded = crypto::identity::parse_x25519_recipient_bytes(peer.sealing_key);
    // The first match in list order wins, so several entries sharing one key resolve to the one
    // listed first.
    if (decoded && std::equal(decoded->begin(), decoded->end(), key.begin())) {
      return proto::PeerId(peer.peer_id);
    }
  }
  return std::nullopt;
}

std::optional<std::array<uint8_t, 32>> sealing_key_for_peer_id(store::Connection& conn,
                                                               std::string_view peer_id) {
  auto peer = store::roster::get_peer(conn, peer_id);
  // A read error and an absent peer both end in nothing, and so cannot be told apart by the
  // caller.
  if (!peer || !*peer) return std::nullopt;
  auto decoded = crypto::identity::parse_x25519_recipient_bytes((*peer)->sealing_key);
  if (!decoded) return std::nullopt;
  return *decoded;
}

}  // namespace yarvo::daemon::roster_authorizer
