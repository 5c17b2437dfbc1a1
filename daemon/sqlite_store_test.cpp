// test-deps: yarvo_test_support
// The SqliteStore record: presence attachment, the handshake key pair, one record seeing
// another's writes across threads; health, aborts and a peer's removal as they show in the
// database. Its inbound and outbound operations are in sqlite_store_inbound_test.cpp and
// sqlite_store_outbound_test.cpp; the port's common promises are in the conformance suite.
#include "daemon/sqlite_store.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <thread>

#include "daemon/sqlite_store_test_fixture.h"
#include "store/inbox.h"
#include "store/outbound.h"
#include "store/outbox.h"
#include "store/receipts.h"
#include "store/roster.h"
#include "store/test_util.h"

namespace yarvo::daemon {
namespace {

namespace fs = std::filesystem;

// A record built on an empty directory creates no payload directory and starts without a presence
// table; with_presence takes the record by rvalue and returns it, so each result is assigned back
// to the same variable.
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

// Two calls must give the same private scalar and public key, and that public key must be the
// X25519 recipient carried by the identity's public form.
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
  // Recomputing the public key from the private scalar by base-point multiplication (libsodium
  // returns 0 on success) shows that the two halves belong together, not merely that the public
  // half matches the recipient.
  std::array<uint8_t, 32> derived{};
  ASSERT_EQ(crypto_scalarmult_curve25519_base(derived.data(), a.private_key.data()), 0);
  EXPECT_EQ(derived, a.public_key);
}

// Two records are opened on the same database file; a peer written through one connection must be
// readable through the other from a separate thread.
TEST(SqliteStore, WritesAreVisibleToARecordOnAnotherThread) {
  store::testing::TempDir dir;
  auto identity = crypto::Identity::generate();
  SqliteStore writer = open_record(dir.path(), identity);
  SqliteStore reader = open_record(dir.path(), identity);
  ASSERT_TRUE(store::roster::insert_peer(conn_of(writer), "p1", "Alice", "aa", "age1x"));
  std::optional<store::PeerRecord> seen;
  // `seen` is written only on the thread and read after join, so no lock is needed; value()
  // unwraps the lookup's expected, which leaves the optional peer.
  std::thread t([&] { seen = store::roster::get_peer(conn_of(reader), "p1").value(); });
  t.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->display_name, "Alice");
}

TEST_F(SqliteStorePort, HealthAndInboundState) {
  EXPECT_EQ(port().is_healthy(), true);

  // An unknown id is a successful lookup that holds no state, not an error.
  EXPECT_EQ(port().get_inbound_state("nope").value(), std::nullopt);
  EXPECT_TRUE(port().set_inbound_state("nope", proto::TransferState::Accepted));  // no row: no-op
  store::NewInboxItem item;
  item.peer_id = "p1";
  ASSERT_TRUE(store::inbox::insert_with_id(conn(), "in-1", item));
  EXPECT_EQ(port().get_inbound_state("in-1").value(), proto::TransferState::Offered);
  ASSERT_TRUE(port().set_inbound_state("in-1", proto::TransferState::Delivered));
  EXPECT_EQ(port().get_inbound_state("in-1").value(), proto::TransferState::Delivered);

  // A broken database is an error, never an answer of false.
  ASSERT_TRUE(conn().execute_batch("DROP TABLE inbox_items"));
  // With the table gone, the lookup's expected holds an error instead of a value.
  EXPECT_FALSE(port().get_inbound_state("in-1"));
  // Swapping in a null connection through the test accessor is what makes the health check report
  // false.
  conn() = store::Connection(nullptr);
  EXPECT_FALSE(port().is_healthy());
}

// Aborting a Queued item marks it Failed with a reason shown to the user, removes its outbox entry
// and appends an audit row under the actor passed in.
TEST_F(SqliteStorePort, AbortEndsOnlyAnUnfinishedItem) {
  std::string queued = queue("p2", proto::TransferState::Queued);
  ASSERT_TRUE(port().abort_outbound(queued, "tester"));
  auto row = store::outbound::get(conn(), queued).value();
  EXPECT_EQ(row->state, proto::TransferState::Failed);
  EXPECT_EQ(row->last_error, "you cancelled this transfer");
  EXPECT_EQ(store::outbox::get_for_item(conn(), queued).value(), std::nullopt);
  EXPECT_EQ(audit_rows().back(), "tester item.outbox_expired " + queued + " aborted");

  struct Case {
    std::string id;
    std::string text;
  };
  std::string delivered = queue("p2", proto::TransferState::Delivered);
  // There are three refusals: the item just aborted is now Failed, a Delivered item is finished,
  // and an unknown id has no row; the error's detail is the bare text, and message() prefixes it
  // with "storage port error: ".
  for (const Case& c :
       {Case{queued, "item " + queued + " is Failed and can no longer be aborted"},
        Case{delivered, "item " + delivered + " is Delivered and can no longer be aborted"},
        Case{"ghost", "no outbound item ghost"}}) {
    auto r = port().abort_outbound(c.id, "local");
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().detail, c.text);
    EXPECT_EQ(r.error().message(), "storage port error: " + c.text);
  }
  // The refused abort changed nothing.
  EXPECT_EQ(store::outbound::get(conn(), delivered).value()->state,
            proto::TransferState::Delivered);
  // queue() enqueued the delivered item too, so its outbox entry surviving shows that the refused
  // abort wrote nothing.
  EXPECT_TRUE(store::outbox::get_for_item(conn(), delivered).value());
}

TEST_F(SqliteStorePort, RemovingAPeerEndsItsDeliveriesOnly) {
  // One source sits in the staging directory beside the payloads and one elsewhere, so the test
  // can see that removal deletes only the staged content.
  fs::create_directories(dir_ / "outbound-inline");
  fs::path staged = dir_ / "outbound-inline" / "0190-staged";
  std::ofstream(staged) << "sealed";
  fs::path users = dir_ / "users-own-file";
  std::ofstream(users) << "mine";

  std::string queued = queue("p2", proto::TransferState::Queued, staged.string());
  std::string delivered = queue("p2", proto::TransferState::Delivered, users.string());
  std::string other = queue("p1", proto::TransferState::Queued);
  // in-8 belongs to p1 and in-9 to p2, and each gets a queued receipt below, so the test can see
  // that another peer's receipts survive.
  for (const char* id : {"in-8", "in-9"}) {
    store::NewInboxItem received;
    received.peer_id = id == std::string("in-9") ? "p2" : "p1";
    ASSERT_TRUE(store::inbox::insert_with_id(conn(), id, received));
  }
  ASSERT_TRUE(store::receipts::queue(conn(), "in-9", "p2"));
  ASSERT_TRUE(store::receipts::queue(conn(), "in-8", "p1"));

  // Removal drops the roster entry, fails p2's Queued item with a reason, leaves its Delivered
  // item untouched, and clears p2's outbox entries and receipts while p1's stay.
  ASSERT_TRUE(port().remove_peer("p2"));
  EXPECT_EQ(store::roster::get_peer(conn(), "p2").value(), std::nullopt);
  auto q = store::outbound::get(conn(), queued).value();
  EXPECT_EQ(q->state, proto::TransferState::Failed);
  EXPECT_EQ(q->last_error, "the peer was removed from the roster");
  auto d = store::outbound::get(conn(), delivered).value();
  EXPECT_EQ(d->state, proto::TransferState::Delivered);
  EXPECT_EQ(d->last_error, std::nullopt);
  EXPECT_TRUE(store::outbox::list_for_peer(conn(), "p2").value().empty());
  EXPECT_EQ(store::outbox::list_for_peer(conn(), "p1").value().size(), 1u);
  EXPECT_TRUE(store::receipts::list_for_peer(conn(), "p2").value().empty());
  EXPECT_EQ(store::receipts::list_for_peer(conn(), "p1").value().size(), 1u);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(users));
  auto rows = audit_rows();
  ASSERT_GE(rows.size(), 2u);
  // The audit row for the failed item comes just before the removal row.
  EXPECT_EQ(rows[rows.size() - 2], "local item.outbox_expired " + queued + " peer_removed");
  EXPECT_EQ(rows.back(), "local peer.removed p2 ok");
  EXPECT_EQ(store::outbound::get(conn(), other).value()->state, proto::TransferState::Queued);

  // A peer already removed is refused with the same text as one that never existed.
  for (const char* peer : {"p2", "never-paired"}) {
    auto again = port().remove_peer(peer);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().detail, std::string("no such peer ") + peer);
  }
}

// An empty outcome is recorded as "dropped" and a given one is kept; the second argument becomes
// the audit actor.
TEST_F(SqliteStorePort, DroppedItemDefaultsItsOutcome) {
  ASSERT_TRUE(port().record_outbound_dropped("x1", "p1", ""));
  ASSERT_TRUE(port().record_outbound_dropped("x2", "local", "expired"));
  auto rows = audit_rows();
  EXPECT_EQ(rows[rows.size() - 2], "p1 item.outbox_expired x1 dropped");
  EXPECT_EQ(rows.back(), "local item.outbox_expired x2 expired");
}

}  // namespace
}  // namespace yarvo::daemon
