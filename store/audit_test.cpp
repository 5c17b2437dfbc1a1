// The audit log: appended rows and their order, the newest rows before a cursor; the log refuses
// changes.
#include "store/audit.h"

#include <gtest/gtest.h>

#include "store/test_util.h"

namespace yarvo::store {
namespace {

// Takes conn() and sql() from testing::StoreTest.
class AuditTest : public testing::StoreTest {};

TEST_F(AuditTest, AppendStampsIdAndTimeAndListsOldestFirst) {
  EXPECT_TRUE(audit::list(conn()).value().empty());
  int64_t before = time::now_millis();
  auto id = audit::append(conn(), "local", "peer.removed", std::nullopt, "ok");
  ASSERT_TRUE(id) << id.error().message();
  // A UUID string is 36 characters and holds its version digit at index 14, so a '7' there shows
  // that append used a version 7 id.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(id->at(14), '7');
  // A row inserted directly with time 1 sorts ahead of both appended rows, so list orders by
  // occurred_at_millis and not by insertion.
  sql("INSERT INTO audit_events VALUES ('old', 'p9', 'item.delivered', 'i1', 1, 'delivered')");
  ASSERT_TRUE(audit::append(conn(), "p9", "item.opened", "i1", "opened"));

  auto events = audit::list(conn()).value();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (AuditEvent{"old", "p9", "item.delivered", "i1", 1, "delivered"}));
  EXPECT_EQ(events[1].id, *id);
  EXPECT_EQ(events[1].item_id, std::nullopt);
  EXPECT_GE(events[1].occurred_at_millis, before);
  // LE rather than LT, since both appends may fall in the same millisecond.
  EXPECT_LE(events[1].occurred_at_millis, events[2].occurred_at_millis);
  EXPECT_EQ(events[2].item_id, "i1");
  EXPECT_EQ(events[2].outcome, "opened");

  // The update trigger aborts the statement, and the comparison after it shows that no row
  // changed.
  auto refused = conn().execute("UPDATE audit_events SET outcome = 'x' WHERE id = 'old'");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "audit_events is append-only: update is not permitted");
  EXPECT_EQ(audit::list(conn()).value(), events);
}

// Rows of one millisecond come newest-appended first; the cursor is exclusive and a limit cuts
// the list after the cursor is applied.
TEST_F(AuditTest, NewestRowsBeforeACursor) {
  // The two rows at 5 are inserted first then second, and list_newest must return them reversed.
  sql("INSERT INTO audit_events VALUES ('a', 'local', 'k', NULL, 5, 'first at 5');"
      "INSERT INTO audit_events VALUES ('z', 'local', 'k', NULL, 9, 'at 9');"
      "INSERT INTO audit_events VALUES ('m', 'local', 'k', NULL, 5, 'second at 5');"
      "INSERT INTO audit_events VALUES ('b', 'local', 'k', NULL, 1, 'at 1')");
  auto outcomes = [&](uint32_t limit, std::optional<int64_t> before) {
    auto events = audit::list_newest(conn(), limit, before);
    std::vector<std::string> out;
    for (const auto& e : events.value()) out.push_back(e.outcome);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(outcomes(10, std::nullopt), (V{"at 9", "second at 5", "first at 5", "at 1"}));
  EXPECT_EQ(outcomes(2, std::nullopt), (V{"at 9", "second at 5"}));
  // The cursor is exclusive: before = 9 drops the row at 9 itself.
  EXPECT_EQ(outcomes(10, 9), (V{"second at 5", "first at 5", "at 1"}));
  // before = 5 drops both rows at 5, and limit 1 then keeps only the row at 1.
  EXPECT_EQ(outcomes(1, 5), V{"at 1"});
  // No row is older than 1.
  EXPECT_EQ(outcomes(10, 1), V{});
  // A limit of 0 yields nothing even without a cursor.
  EXPECT_EQ(outcomes(0, std::nullopt), V{});
}

}  // namespace
}  // namespace yarvo::store
