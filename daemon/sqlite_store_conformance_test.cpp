// test-deps: yarvo_test_support
// The daemon's database store against the store conformance suite that the in-memory fake also
// runs, so that the core's tests on the fake hold for the real store.
#include <gtest/gtest.h>

#include "daemon/sqlite_store.h"
#include "proto/encoding.h"
#include "store/connection.h"
#include "store/test_util.h"
#include "tests/support/store_conformance.h"

namespace yarvo::daemon {
namespace {

struct SqliteStoreFactory {
  std::unique_ptr<core::Store> make() {
    auto conn = store::connection::open(dir / "yarvo.sqlite");
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return nullptr;
    return std::make_unique<SqliteStore>(std::move(*conn), dir / "payloads", self);
  }
  // Real identities, so that the stored keys are what pairing would store.
  core::NewRosterPeer peer(int n) {
    auto identity = crypto::Identity::generate();
    return {identity.fingerprint(), "Peer " + std::to_string(n),
            proto::to_hex(identity.signing_public_key()), identity.public_identity().recipient};
  }
  std::string self_peer_id() { return self.fingerprint(); }

  store::testing::TempDir dir;
  crypto::Identity self = crypto::Identity::generate();
};

}  // namespace
}  // namespace yarvo::daemon

namespace yarvo::support {
INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, StoreConformance, daemon::SqliteStoreFactory);
}  // namespace yarvo::support
