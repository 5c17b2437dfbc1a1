// Outbox entries (attempts, backoff reset, deadlines, removal) and open receipts.
#include "store/outbox.h"

#include <gtest/gtest.h>

#include "store/outbound.h"
#include "store/receipts.h"
#include "store/test_util.h"

namespace yarvo::store {
namespace {

using testing::one;

// Two peers are registered so that list_for_peer can be shown to leave out another peer's entries.
class OutboxTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_peer("p1");
    add_peer("p2");
  }
  // Creates an item for the peer and returns the item id; its entry is found through get_for_item.
  std::string create(const std::string& peer) {
    outbound::NewOutboundItem item{
        .peer_id = peer, .name = "f", .hash_hex = "h", .size_bytes = 1, .ttl_secs = 60};
    return outbound::create_and_enqueue(conn(), item, "local").value();
  }
};

TEST_F(OutboxTest, AttemptsBackoffAndRemoval) {
  auto item = create("p1");
  auto entry = outbox::get_for_item(conn(), item).value().value();
  int64_t before = time::now_millis();
  ASSERT_TRUE(outbox::record_attempt(conn(), entry.id));
  // Two attempts from zero give a count of 2 and a last-attempt time no earlier than before.
  ASSERT_TRUE(outbox::record_attempt(conn(), entry.id));
  auto tried = outbox::get_for_item(conn(), item).value().value();
  EXPECT_EQ(tried.attempts, 2);
  EXPECT_GE(tried.last_attempted_at_millis.value_or(0), before);

  // The last attempt is pushed back to 1, so the check below shows that reset_backoff writes the
  // current time.
  sql("UPDATE outbox_entries SET last_attempted_at_millis = 1");
  ASSERT_TRUE(outbox::reset_backoff(conn(), entry.id));
  auto reset = outbox::get_for_item(conn(), item).value().value();
  EXPECT_EQ(reset.attempts, 1);
  EXPECT_GE(reset.last_attempted_at_millis.value_or(0), before);

  // Attempts and removal address the entry's own id, not the item's.
  ASSERT_TRUE(outbox::remove(conn(), item));
  EXPECT_TRUE(outbox::get_for_item(conn(), item).value());
  ASSERT_TRUE(outbox::remove(conn(), entry.id));
  EXPECT_EQ(outbox::get_for_item(conn(), item).value(), std::nullopt);
  // Removing again and counting an attempt on the removed entry both succeed without effect.
  EXPECT_TRUE(outbox::remove(conn(), entry.id));
  EXPECT_TRUE(outbox::record_attempt(conn(), entry.id));
}

TEST_F(OutboxTest, ExpiryIsSetByItemAllThreeAtOnce) {
  auto item = create("p1");
  // The test checks that these deadline values are stored and read back unchanged.
  ASSERT_TRUE(outbox::set_expiry_for_item(conn(), item, 5000, 1700000005000, "sess"));
  auto e = outbox::get_for_item(conn(), item).value().value();
  EXPECT_EQ(e.outbox_expires_at_monotonic, 5000);
  EXPECT_EQ(e.outbox_expires_at_wall_estimate_millis, 1700000005000);
  EXPECT_EQ(e.outbox_expiry_session_id, "sess");

  // For an item with no entry, the call succeeds and writes nothing anywhere.
  ASSERT_TRUE(outbox::set_expiry_for_item(conn(), "no-entry", 1, 2, "s"));
  EXPECT_EQ(outbox::get_for_item(conn(), "no-entry").value(), std::nullopt);
  EXPECT_EQ(one(conn(), "SELECT COUNT(*) FROM outbox_entries WHERE outbox_expiry_session_id = 's'"),
            "0");
}

TEST_F(OutboxTest, ListForPeerInEnqueueOrder) {
  EXPECT_TRUE(outbox::list_for_peer(conn(), "p1").value().empty());
  auto a = create("p1");
  auto b = create("p1");
  create("p2");
  // a is moved after b, so the list follows enqueue time rather than creation order; the p2 entry
  // is left out.
  sql("UPDATE outbox_entries SET enqueued_at_millis = 20 WHERE item_id = '" + a + "'");
  sql("UPDATE outbox_entries SET enqueued_at_millis = 10 WHERE item_id = '" + b + "'");
  auto listed = outbox::list_for_peer(conn(), "p1").value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].item_id, b);
  EXPECT_EQ(listed[1].item_id, a);

  // One unreadable entry fails the call instead of returning a shorter list.
  sql("UPDATE outbox_entries SET attempts = 'many' WHERE item_id = '" + a + "'");
  EXPECT_FALSE(outbox::list_for_peer(conn(), "p1"));  // no partial list
}

TEST_F(OutboxTest, ReceiptsKeepTheFirstNotice) {
  // Two opened inbox items for the receipts to reference.
  sql("INSERT INTO inbox_items (id, peer_id, kind, name, state, size_bytes, hash, "
      "received_at_millis) VALUES ('i1', 'p1', 'file', 'n', 'opened', 1, 'h', 1), "
      "('i2', 'p1', 'file', 'n', 'opened', 1, 'h', 1)");
  EXPECT_TRUE(receipts::list_for_peer(conn(), "p1").value().empty());
  ASSERT_TRUE(receipts::queue(conn(), "i2", "p1"));
  // The first receipt's time is set to 50 so that it sorts before the one queued next.
  sql("UPDATE open_receipts SET queued_at_millis = 50");
  ASSERT_TRUE(receipts::queue(conn(), "i1", "p1"));
  // A second notice for i2, even for another peer, leaves the first row as it was.
  ASSERT_TRUE(receipts::queue(conn(), "i2", "p2"));  // ignored: i2 already has a notice
  EXPECT_EQ(one(conn(),
                "SELECT peer_id, queued_at_millis FROM open_receipts WHERE item_id = "
                "'i2'"),
            "p1|50");
  EXPECT_EQ(receipts::list_for_peer(conn(), "p1").value(), (std::vector<std::string>{"i2", "i1"}));
  EXPECT_TRUE(receipts::list_for_peer(conn(), "p2").value().empty());

  // A receipt for an item that is not in the inbox fails the foreign key check.
  auto orphan = receipts::queue(conn(), "no-such-item", "p1");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");

  ASSERT_TRUE(receipts::remove(conn(), "i2"));
  // Removing twice succeeds, and only i1 remains.
  ASSERT_TRUE(receipts::remove(conn(), "i2"));
  EXPECT_EQ(receipts::list_for_peer(conn(), "p1").value(), std::vector<std::string>{"i1"});
}

}  // namespace
}  // namespace yarvo::store
