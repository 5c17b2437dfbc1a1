// The audit log: appended rows and their order; the log refuses changes.
#include "store/audit.h"

#include <gtest/gtest.h>

#include "store/test_util.h"

namespace yarvo::store {
namespace {

class AuditTest : public testing::StoreTest {};

TEST_F(AuditTest, AppendStampsIdAndTimeAndListsOldestFirst) {
  EXPECT_TRUE(audit::list(conn()).value().empty());
  int64_t before = time::now_millis();
  auto id = audit::append(conn(), "local", "peer.removed", std::nullopt, "ok");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(id->at(14), '7');
  sql("INSERT INTO audit_events VALUES ('old', 'p9', 'item.delivered', 'i1', 1, 'delivered')");
  ASSERT_TRUE(audit::append(conn(), "p9", "item.opened", "i1", "opened"));

  auto events = audit::list(conn()).value();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (AuditEvent{"old", "p9", "item.delivered", "i1", 1, "delivered"}));
  EXPECT_EQ(events[1].id, *id);
  EXPECT_EQ(events[1].item_id, std::nullopt);
  EXPECT_GE(events[1].occurred_at_millis, before);
  EXPECT_LE(events[1].occurred_at_millis, events[2].occurred_at_millis);
  EXPECT_EQ(events[2].item_id, "i1");
  EXPECT_EQ(events[2].outcome, "opened");

  auto refused = conn().execute("UPDATE audit_events SET outcome = 'x' WHERE id = 'old'");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "audit_events is append-only: update is not permitted");
  EXPECT_EQ(audit::list(conn()).value(), events);
}

}  // namespace
}  // namespace yarvo::store
