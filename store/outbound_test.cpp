// Outbound items: the all-or-nothing creation with its outbox entry and audit row, reading back,
// the setters, and rows whose stored kind or state cannot be read.
#include "store/outbound.h"

#include <gtest/gtest.h>

#include "store/audit.h"
#include "store/outbox.h"
#include "store/test_util.h"

namespace yarvo::store {
namespace {

using proto::ItemKind;
using proto::TransferState;
using testing::one;

// Every test registers peer "p1" first, because an item for an unregistered peer fails the foreign
// key check.
class OutboundTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_peer("p1");
  }
  // A message item with notify_on_open set and burn_after_read left at its default, which the
  // expected row in the first test shows as false.
  outbound::NewOutboundItem item(const std::string& peer = "p1") {
    return {.peer_id = peer,
            .name = "hello",
            .hash_hex = "2cf24d",
            .source = "/tmp/x",
            .size_bytes = 5,
            .ttl_secs = 3600,
            .notify_on_open = true,
            .kind = ItemKind::Message};
  }
};

TEST_F(OutboundTest, CreatedItemComesWithItsOutboxEntryAndAuditRow) {
  int64_t before = time::now_millis();
  auto id = outbound::create_and_enqueue(conn(), item(), "local");
  int64_t after = time::now_millis();
  ASSERT_TRUE(id) << id.error().message();
  // 36 characters is the hyphenated text form of a UUID.
  EXPECT_EQ(id->size(), 36u);

  auto got = outbound::get(conn(), *id).value();
  ASSERT_TRUE(got);
  // created_at_millis is copied from the row read back because its exact value cannot be
  // predicted; the two checks below bound it between the clock readings taken around the call.
  OutboundItem want{
      *id,   "p1", ItemKind::Message,      "hello",  TransferState::Queued, 5, "2cf24d", 3600,
      false, true, got->created_at_millis, "/tmp/x", std::nullopt};
  EXPECT_EQ(*got, want);
  EXPECT_GE(got->created_at_millis, before);
  EXPECT_LE(got->created_at_millis, after);

  // The entry is created with no deadline of any kind and no attempt yet.
  auto entry = outbox::get_for_item(conn(), *id).value();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->peer_id, "p1");
  EXPECT_EQ(entry->attempts, 0);
  EXPECT_EQ(entry->outbox_expires_at_monotonic, std::nullopt);
  EXPECT_EQ(entry->outbox_expires_at_wall_estimate_millis, std::nullopt);
  EXPECT_EQ(entry->outbox_expiry_session_id, std::nullopt);
  EXPECT_EQ(entry->last_attempted_at_millis, std::nullopt);
  // The entry's id is its own, not the item's.
  EXPECT_NE(entry->id, *id);

  // Creation writes exactly one audit row, attributed to the actor passed in.
  auto events = audit::list(conn()).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].actor, "local");
  EXPECT_EQ(events[0].kind, "item.queued");
  EXPECT_EQ(events[0].item_id, *id);
  EXPECT_EQ(events[0].outcome, "queued");
  // The transaction opened by create_and_enqueue is closed on success as well.
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(OutboundTest, FailedCreationLeavesNothingBehind) {
  // Fails at the first insert, since "stranger" is not a registered peer.
  auto unknown = outbound::create_and_enqueue(conn(), item("stranger"), "local");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "database error: FOREIGN KEY constraint failed");
  // A failure after the first insert: the audit row's insert is refused by a trigger.
  sql("CREATE TEMP TRIGGER refuse BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, "
      "'no audit today'); END");
  // Here the item and outbox inserts have already succeeded when the trigger aborts, so this case
  // checks that rows already written are undone.
  auto late = outbound::create_and_enqueue(conn(), item(), "local");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "database error: no audit today");
  EXPECT_FALSE(conn().in_transaction());
  // Neither failure left a row in any of the three tables.
  for (const char* table : {"outbound_items", "outbox_entries", "audit_events"}) {
    EXPECT_EQ(one(conn(), std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  // A removed peer keeps its row, so sending to it is the caller's decision.
  sql("DROP TRIGGER refuse; UPDATE roster_entries SET removed_at_millis = 1");
  // Succeeds with the peer marked removed, so the store itself does not refuse it.
  EXPECT_TRUE(outbound::create_and_enqueue(conn(), item(), "local"));
}

TEST_F(OutboundTest, SettersAndUnknownIds) {
  auto id = outbound::create_and_enqueue(conn(), item(), "local").value();
  ASSERT_TRUE(outbound::set_state(conn(), id, TransferState::Transferring));
  ASSERT_TRUE(outbound::set_last_error(conn(), id, "peer unreachable"));
  auto got = outbound::get(conn(), id).value().value();
  EXPECT_EQ(got.state, TransferState::Transferring);
  EXPECT_EQ(got.last_error, "peer unreachable");
  // Clearing with an empty text stores NULL, checked both in SQL and through get.
  ASSERT_TRUE(outbound::set_last_error(conn(), id, ""));
  EXPECT_EQ(one(conn(), "SELECT last_error IS NULL FROM outbound_items"), "1");
  EXPECT_EQ(outbound::get(conn(), id).value()->last_error, std::nullopt);

  EXPECT_EQ(outbound::get(conn(), "nope").value(), std::nullopt);
  // Setters on an unknown id succeed without creating or touching any row, as the count of one
  // shows.
  EXPECT_TRUE(outbound::set_state(conn(), "nope", TransferState::Failed));
  EXPECT_TRUE(outbound::set_last_error(conn(), "nope", "x"));
  EXPECT_EQ(one(conn(), "SELECT COUNT(*) FROM outbound_items"), "1");
}

TEST_F(OutboundTest, ListIsNewestFirst) {
  EXPECT_TRUE(outbound::list_all(conn()).value().empty());
  auto a = outbound::create_and_enqueue(conn(), item(), "local").value();
  auto b = outbound::create_and_enqueue(conn(), item(), "local").value();
  // Creation times are forced apart so that the order does not depend on the clock or on the rowid
  // tie-break.
  sql("UPDATE outbound_items SET created_at_millis = 1 WHERE id = '" + a + "'");
  // A stored 2 in the flag column also reads as true, as the check below shows.
  sql("UPDATE outbound_items SET created_at_millis = 2, is_burn_after_read = 2 WHERE id = '" + b +
      "'");
  auto listed = outbound::list_all(conn()).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, b);
  EXPECT_TRUE(listed[0].is_burn_after_read);
  EXPECT_EQ(listed[1].id, a);
}

TEST_F(OutboundTest, UnreadableRows) {
  auto id = outbound::create_and_enqueue(conn(), item(), "local").value();
  // Each case corrupts the single row and expects get and list_all to fail with the same message.
  struct Case {
    const char* tamper;
    OutboundError::Kind kind;
    const char* message;
  } cases[] = {
      {"state = 'Queued'", OutboundError::Kind::UnrecognizedValue,
       "stored kind/state value is not a recognized enum variant: Queued"},
      {"kind = 'blob', state = 'Queued'", OutboundError::Kind::UnrecognizedValue,
       "stored kind/state value is not a recognized enum variant: blob"},
      {"ttl_secs = 'forever'", OutboundError::Kind::Database,
       "database error: column 7 (ttl_secs) holds TEXT where INTEGER is expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tamper);
    // The savepoint undoes each tamper, so every case starts from the valid row.
    sql("SAVEPOINT t");
    sql(std::string("UPDATE outbound_items SET ") + c.tamper);
    auto got = outbound::get(conn(), id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    // One bad row fails the whole list rather than being skipped.
    auto listed = outbound::list_all(conn());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), c.message);
    sql("ROLLBACK TO t; RELEASE t");
  }
}

}  // namespace
}  // namespace yarvo::store
