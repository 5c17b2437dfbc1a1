#include "daemon/sqlite_store.h"

#include <cstdio>
#include <cstdlib>

namespace yarvo::daemon {

SqliteStore::SqliteStore(store::Connection conn, std::filesystem::path payload_dir,
                         crypto::Identity identity)
    : conn_(std::move(conn)),
      payload_dir_(std::move(payload_dir)),
      identity_(std::move(identity)) {}

SqliteStore SqliteStore::with_presence(std::shared_ptr<Presence> presence) && {
  presence_ = std::move(presence);
  return std::move(*this);
}

StaticKeypair SqliteStore::static_keypair() const {
  auto public_key = identity_.public_identity().sealing_key_x25519_bytes();
  if (!public_key) {
    std::fprintf(stderr, "yarvo-daemon: this machine's own sealing key does not decode: %s\n",
                 public_key.error().message().c_str());
    std::abort();
  }
  return StaticKeypair{identity_.sealing_key_x25519_bytes(), *public_key};
}

}  // namespace yarvo::daemon
