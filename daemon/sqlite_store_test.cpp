// The SqliteStore record: presence attachment, the handshake key pair, and one record seeing
// another's writes across threads.
#include "daemon/sqlite_store.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "store/connection.h"
#include "store/roster.h"
#include "store/test_util.h"

namespace yarvo::daemon {
namespace {

namespace fs = std::filesystem;

SqliteStore open_record(const fs::path& dir, const crypto::Identity& identity) {
  auto conn = store::connection::open(dir / "yarvo.sqlite");
  EXPECT_TRUE(conn);
  return SqliteStore(std::move(*conn), dir / "payloads", identity);
}

TEST(SqliteStore, BuildingLeavesThePayloadDirectoryAloneAndPresenceIsReplaced) {
  store::testing::TempDir dir;
  SqliteStore record = open_record(dir.path(), crypto::Identity::generate());
  EXPECT_FALSE(fs::exists(dir / "payloads"));
  EXPECT_EQ(record.presence(), nullptr);

  auto first = std::make_shared<Presence>();
  auto second = std::make_shared<Presence>();
  record = std::move(record).with_presence(first);
  EXPECT_EQ(record.presence(), first);
  record = std::move(record).with_presence(second);
  EXPECT_EQ(record.presence(), second);
  EXPECT_EQ(first.use_count(), 1);  // the old table was released
}

TEST(SqliteStore, StaticKeypairIsStableAndMatchesTheRecipient) {
  store::testing::TempDir dir;
  auto identity = crypto::Identity::generate();
  SqliteStore record = open_record(dir.path(), identity);
  auto a = record.static_keypair();
  auto b = record.static_keypair();
  ASSERT_EQ(a.private_key.size(), 32u);
  EXPECT_TRUE(std::equal(a.private_key.span().begin(), a.private_key.span().end(),
                         b.private_key.span().begin()));
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_EQ(
      a.public_key,
      crypto::identity::parse_x25519_recipient_bytes(identity.public_identity().recipient).value());
  std::array<uint8_t, 32> derived{};
  ASSERT_EQ(crypto_scalarmult_curve25519_base(derived.data(), a.private_key.data()), 0);
  EXPECT_EQ(derived, a.public_key);
}

TEST(SqliteStore, WritesAreVisibleToARecordOnAnotherThread) {
  store::testing::TempDir dir;
  auto identity = crypto::Identity::generate();
  SqliteStore writer = open_record(dir.path(), identity);
  SqliteStore reader = open_record(dir.path(), identity);
  ASSERT_TRUE(store::roster::insert_peer(writer.conn(), "p1", "Alice", "aa", "age1x"));
  std::optional<store::PeerRecord> seen;
  std::thread t([&] { seen = store::roster::get_peer(reader.conn(), "p1").value(); });
  t.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->display_name, "Alice");
}

}  // namespace
}  // namespace yarvo::daemon
