// The inbox table: insert and its no-op repeat, the setters, reading back every column, and rows
// whose stored kind, state or types cannot be read.
#include "store/inbox.h"

#include <gtest/gtest.h>

#include "store/test_util.h"

namespace yarvo::store {
namespace {

using proto::ItemKind;
using proto::TransferState;
using testing::one;

// Each test starts from StoreTest's store plus one peer, "p1".
class InboxTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // inbox_items.peer_id references roster_entries, so without this peer every insert would fail
    // on the foreign key.
    add_peer("p1");
  }
  // Aggregate order follows NewInboxItem's fields: peer "p1", name "report.pdf", hash "abc123",
  // size 42, burn-after-read on, notify off, then the given kind.
  NewInboxItem item(ItemKind kind = ItemKind::File) {
    return NewInboxItem{"p1", "report.pdf", "abc123", 42, true, false, kind};
  }
};

TEST_F(InboxTest, InsertedItemReadsBackOfferedWithDefaults) {
  int64_t before = time::now_millis();
  ASSERT_TRUE(inbox::insert_with_id(conn(), "i1", item(ItemKind::Secret)));
  auto got = inbox::get(conn(), "i1").value();
  ASSERT_TRUE(got);
  InboxItem want;
  want.id = "i1";
  want.peer_id = "p1";
  want.kind = ItemKind::Secret;
  want.name = "report.pdf";
  want.state = TransferState::Offered;
  want.size_bytes = 42;
  want.hash = "abc123";
  want.is_burn_after_read = true;
  // received_at_millis comes from the clock at insert time. It is copied so the equality checks
  // every other field, and it is bounded below separately.
  want.received_at_millis = got->received_at_millis;
  EXPECT_EQ(*got, want);
  EXPECT_GE(got->received_at_millis, before);
  EXPECT_EQ(inbox::get(conn(), "unknown").value(), std::nullopt);
}

// The count, state and wrapped key are changed first, so the row differs from anything a fresh
// insert would write. The second insert, with a different kind and name, would show if it
// overwrote anything.
TEST_F(InboxTest, SecondInsertKeepsTheFirstRow) {
  ASSERT_TRUE(inbox::insert_with_id(conn(), "i1", item()));
  ASSERT_TRUE(inbox::set_bytes_received_count(conn(), "i1", 10));
  ASSERT_TRUE(inbox::set_state(conn(), "i1", TransferState::Transferring));
  ASSERT_TRUE(inbox::set_wrapped_dek(conn(), "i1", "beef"));
  auto first = inbox::get(conn(), "i1").value();
  NewInboxItem other = item(ItemKind::Message);
  other.name = "other";
  ASSERT_TRUE(inbox::insert_with_id(conn(), "i1", other));
  EXPECT_EQ(inbox::get(conn(), "i1").value(), first);
}

// The expected message is SQLite's constraint text passed through InboxError::message.
TEST_F(InboxTest, InsertForAnUnknownPeerFailsOnTheForeignKey) {
  NewInboxItem stranger = item();
  stranger.peer_id = "stranger";
  auto r = inbox::insert_with_id(conn(), "i1", stranger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InboxError::Kind::Database);
  EXPECT_EQ(r.error().message(), "database error: FOREIGN KEY constraint failed");
}

// Fresh rows have NULL expiry columns; each setter is then checked against the column it writes.
TEST_F(InboxTest, SettersWriteTheirColumns) {
  ASSERT_TRUE(inbox::insert_with_id(conn(), "i1", item()));
  auto got = inbox::get(conn(), "i1").value().value();
  EXPECT_EQ(got.expires_at_monotonic, std::nullopt);
  EXPECT_EQ(got.expires_at_wall_estimate_millis, std::nullopt);
  EXPECT_EQ(got.expiry_session_id, std::nullopt);

  ASSERT_TRUE(inbox::set_expiry(conn(), "i1", 1000, 1700000000000, "session-1"));
  ASSERT_TRUE(inbox::set_payload_ref(conn(), "i1", "i1"));
  ASSERT_TRUE(inbox::set_bytes_received_count(conn(), "i1", 42));
  ASSERT_TRUE(inbox::set_wrapped_dek(conn(), "i1", "00ff"));
  // Taken just before set_delivered so the stored delivery time can be bounded below.
  int64_t before = time::now_millis();
  ASSERT_TRUE(inbox::set_delivered(conn(), "i1"));
  got = inbox::get(conn(), "i1").value().value();
  EXPECT_EQ(got.expires_at_monotonic, 1000);
  EXPECT_EQ(got.expires_at_wall_estimate_millis, 1700000000000);
  EXPECT_EQ(got.expiry_session_id, "session-1");
  EXPECT_EQ(got.payload_ref, "i1");
  EXPECT_EQ(got.bytes_received_count, 42);
  EXPECT_EQ(got.wrapped_dek, "00ff");
  EXPECT_EQ(got.state, TransferState::Delivered);
  EXPECT_GE(got.delivered_at_millis.value_or(0), before);

  ASSERT_TRUE(inbox::set_state(conn(), "i1", TransferState::Failed));
  ASSERT_TRUE(inbox::set_opened(conn(), "i1"));  // whatever the state was
  ASSERT_TRUE(inbox::clear_wrapped_dek(conn(), "i1"));
  got = inbox::get(conn(), "i1").value().value();
  EXPECT_TRUE(got.is_opened);
  EXPECT_EQ(got.state, TransferState::Opened);
  EXPECT_EQ(got.wrapped_dek, std::nullopt);

  // Unknown ids: every setter succeeds and nothing changes.
  std::string before_rows = one(conn(), "SELECT * FROM inbox_items");
  EXPECT_TRUE(inbox::set_state(conn(), "x", TransferState::Expired));
  EXPECT_TRUE(inbox::set_expiry(conn(), "x", 1, 2, "s"));
  EXPECT_TRUE(inbox::set_opened(conn(), "x"));
  EXPECT_TRUE(inbox::set_delivered(conn(), "x"));
  EXPECT_TRUE(inbox::set_payload_ref(conn(), "x", "x"));
  EXPECT_TRUE(inbox::set_wrapped_dek(conn(), "x", "00"));
  EXPECT_TRUE(inbox::clear_wrapped_dek(conn(), "x"));
  EXPECT_TRUE(inbox::set_bytes_received_count(conn(), "x", 1));
  EXPECT_EQ(one(conn(), "SELECT * FROM inbox_items"), before_rows);
  // A count of 1 shows that no setter inserted a row for "x".
  EXPECT_EQ(one(conn(), "SELECT COUNT(*) FROM inbox_items"), "1");
}

// Inserted as "late" then "early", so only the received time can put "early" first.
TEST_F(InboxTest, ListIsOldestFirstAndFlagsReadAsNonZero) {
  EXPECT_TRUE(inbox::list(conn()).value().empty());
  ASSERT_TRUE(inbox::insert_with_id(conn(), "late", item()));
  ASSERT_TRUE(inbox::insert_with_id(conn(), "early", item()));
  // Raw SQL is used because no setter writes these values. The time 5 sorts "early" first, and 2
  // and -1 check that any non-zero flag reads as true.
  sql("UPDATE inbox_items SET received_at_millis = 5, is_opened = 2, notify_on_open = -1 "
      "WHERE id = 'early'");
  auto listed = inbox::list(conn()).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "early");
  EXPECT_TRUE(listed[0].is_opened);
  EXPECT_TRUE(listed[0].notify_on_open);
  EXPECT_EQ(listed[1].id, "late");
  EXPECT_FALSE(listed[1].is_opened);
}

// Times 1 and 2 put row 'a' before row 'b' when listed.
TEST_F(InboxTest, UnreadableRows) {
  ASSERT_TRUE(inbox::insert_with_id(conn(), "a", item()));
  ASSERT_TRUE(inbox::insert_with_id(conn(), "b", item()));
  sql("UPDATE inbox_items SET received_at_millis = 1 WHERE id = 'a'");
  sql("UPDATE inbox_items SET received_at_millis = 2 WHERE id = 'b'");
  // Each case damages only row 'a' and gives the error kind and message expected from both get and
  // list.
  struct Case {
    const char* tamper;  // applied to row 'a'
    InboxError::Kind kind;
    const char* message;
  } cases[] = {
      {"state = 'Delivered'", InboxError::Kind::UnrecognizedValue,
       "stored state/kind value is not a recognized enum variant: Delivered"},
      {"kind = 'File', state = 'nope'", InboxError::Kind::UnrecognizedValue,
       "stored state/kind value is not a recognized enum variant: File"},
      {"size_bytes = 'big'", InboxError::Kind::Database,
       "database error: column 5 (size_bytes) holds TEXT where INTEGER is expected"},
  };
  // Every case must fail get for 'a' and list as a whole, while 'b' still reads on its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tamper);
    // Rolling back to the savepoint undoes each tamper, so the cases never stack.
    sql("SAVEPOINT t");
    sql(std::string("UPDATE inbox_items SET ") + c.tamper + " WHERE id = 'a'");
    auto got = inbox::get(conn(), "a");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    auto listed = inbox::list(conn());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), c.message);
    EXPECT_TRUE(inbox::get(conn(), "b").value());
    sql("ROLLBACK TO t; RELEASE t");
  }
  // A database failure in a later row wins over an unrecognised value in an earlier one.
  sql("UPDATE inbox_items SET state = 'Delivered' WHERE id = 'a'");
  // x'00' is a blob literal, so row 'b' now holds a BLOB in a column read as text.
  sql("UPDATE inbox_items SET hash = x'00' WHERE id = 'b'");
  auto listed = inbox::list(conn());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, InboxError::Kind::Database);
}

}  // namespace
}  // namespace yarvo::store
