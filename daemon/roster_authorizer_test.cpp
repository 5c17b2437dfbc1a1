// Mapping a handshake's static key to a roster peer: pairing order, removed entries and keys that
// do not decode.
#include "daemon/roster_authorizer.h"

#include <gtest/gtest.h>

#include "crypto/identity.h"
#include "store/roster.h"
#include "store/test_util.h"

namespace yarvo::daemon {
namespace {

// `pair` inserts a roster peer and then rewrites its `paired_at_millis`, so tests set the pairing
// order directly instead of relying on insertion time.
class RosterAuthorizerTest : public store::testing::StoreTest {
 protected:
  void pair(const std::string& peer, const std::string& sealing_key, int64_t paired_at) {
    ASSERT_TRUE(store::roster::insert_peer(conn(), peer, "name", "aa", sealing_key));
    sql("UPDATE roster_entries SET paired_at_millis = " + std::to_string(paired_at) +
        " WHERE peer_id = '" + peer + "'");
  }
  // Looks a generated identity up by its X25519 sealing key bytes and returns the matched peer id
  // as text.
  std::optional<std::string> lookup(const crypto::Identity& id) {
    auto key = id.public_identity().sealing_key_x25519_bytes().value();
    auto found = roster_authorizer::peer_id_for_static(conn(), key);
    if (!found) return std::nullopt;
    return found->text();
  }

  crypto::Identity alice_ = crypto::Identity::generate();
  crypto::Identity bob_ = crypto::Identity::generate();
};

TEST_F(RosterAuthorizerTest, FirstActiveEntryByPairingTimeWins) {
  std::string alice = alice_.public_identity().recipient;
  EXPECT_EQ(lookup(alice_), std::nullopt);
  // Alice is paired four ways. The earliest entry (5) is removed and the garbled one (8) does not
  // decode, so "earlier" (10) beats "later" (30) even though it was inserted after it.
  pair("removed-earliest", alice, 5);
  ASSERT_TRUE(store::roster::remove_peer(conn(), "removed-earliest"));
  pair("garbled", "age1notakey", 8);
  pair("later", alice, 30);
  pair("earlier", alice, 10);
  pair("bob", bob_.public_identity().recipient, 1);
  EXPECT_EQ(lookup(alice_), "earlier");
  EXPECT_EQ(lookup(bob_), "bob");
  EXPECT_EQ(lookup(crypto::Identity::generate()), std::nullopt);

  // Removing the winner hands the match to the next active entry by pairing time.
  ASSERT_TRUE(store::roster::remove_peer(conn(), "earlier"));
  EXPECT_EQ(lookup(alice_), "later");
}

TEST_F(RosterAuthorizerTest, UnreadableRosterMatchesNothing) {
  pair("alice", alice_.public_identity().recipient, 1);
  // A text pairing time makes the roster listing fail, which the lookup turns into no match.
  sql("UPDATE roster_entries SET paired_at_millis = 'x'");
  EXPECT_EQ(lookup(alice_), std::nullopt);
}

TEST_F(RosterAuthorizerTest, SealingKeyOfAnActivePeerOnly) {
  pair("alice", alice_.public_identity().recipient, 1);
  pair("garbled", "age1notakey", 2);
  pair("bob", bob_.public_identity().recipient, 3);
  ASSERT_TRUE(store::roster::remove_peer(conn(), "bob"));
  EXPECT_EQ(roster_authorizer::sealing_key_for_peer_id(conn(), "alice"),
            alice_.public_identity().sealing_key_x25519_bytes().value());
  // "garbled" does not decode, "bob" is removed and "nobody" was never paired, so all three give
  // nothing.
  for (const char* peer : {"garbled", "bob", "nobody"}) {
    EXPECT_EQ(roster_authorizer::sealing_key_for_peer_id(conn(), peer), std::nullopt) << peer;
  }
  // With the table dropped, the read itself fails, and that also gives nothing.
  sql("DROP TABLE roster_entries");
  EXPECT_EQ(roster_authorizer::sealing_key_for_peer_id(conn(), "alice"), std::nullopt);
}

}  // namespace
}  // namespace yarvo::daemon
