// The roster: insert, the refusal of an active peer, removal as a mark, revival in place, and the
// active-only views.
#include "store/roster.h"

#include <gtest/gtest.h>

#include "store/test_util.h"

namespace yarvo::store {
namespace {

using testing::one;

class RosterTest : public testing::StoreTest {};

// `before` and `after` bracket the pairing time the store stamps.
TEST_F(RosterTest, InsertedPeerIsActiveAndASecondInsertIsRefused) {
  int64_t before = time::now_millis();
  ASSERT_TRUE(roster::insert_peer(conn(), "p1", "Alice", "ab", "age1alice"));
  int64_t after = time::now_millis();
  auto got = roster::get_peer(conn(), "p1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->display_name, "Alice");
  EXPECT_EQ((*got)->signing_key, "ab");
  EXPECT_EQ((*got)->sealing_key, "age1alice");
  EXPECT_GE((*got)->paired_at_millis, before);
  EXPECT_LE((*got)->paired_at_millis, after);
  auto listed = roster::list_peers(conn());
  ASSERT_TRUE(listed);
  // The list holds exactly the one active record, equal field for field to what get_peer read.
  EXPECT_EQ(*listed, std::vector<PeerRecord>{**got});

  auto again = roster::insert_peer(conn(), "p1", "Mallory", "cd", "age1mallory");
  ASSERT_FALSE(again);
  // The refusal is the changed_rows error for a count of 0, and the follow-up read shows that none
  // of the second call's name or keys landed.
  EXPECT_EQ(again.error().message(), "Query changed 0 rows");
  EXPECT_EQ(roster::get_peer(conn(), "p1")->value(), **got);
}

TEST_F(RosterTest, RemovedPeerIsHiddenButKeepsItsName) {
  ASSERT_TRUE(roster::insert_peer(conn(), "p1", "Alice", "ab", "age1alice"));
  ASSERT_TRUE(roster::remove_peer(conn(), "p1"));
  // Removal only marks the row: it is still in the table with a removal time set.
  EXPECT_NE(one(conn(), "SELECT removed_at_millis FROM roster_entries"), "NULL");
  EXPECT_EQ(roster::get_peer(conn(), "p1").value(), std::nullopt);
  EXPECT_TRUE(roster::list_peers(conn()).value().empty());
  EXPECT_EQ(roster::display_name_even_if_removed(conn(), "p1").value(), "Alice");
  // 'never' was never inserted, so even the read that ignores removal gives none.
  EXPECT_EQ(roster::display_name_even_if_removed(conn(), "never").value(), std::nullopt);

  // No-ops that still succeed: removing twice, removing the unknown, renaming the removed.
  std::string removed_at = one(conn(), "SELECT removed_at_millis FROM roster_entries");
  EXPECT_TRUE(roster::remove_peer(conn(), "p1"));
  EXPECT_TRUE(roster::remove_peer(conn(), "never"));
  EXPECT_TRUE(roster::rename_peer(conn(), "p1", "Eve"));
  // Neither the repeated removal nor the rename touched the row: the name and the first removal
  // time are unchanged.
  EXPECT_EQ(one(conn(), "SELECT display_name, removed_at_millis FROM roster_entries"),
            "Alice|" + removed_at);
}

TEST_F(RosterTest, ReinsertingARemovedPeerRevivesItsRowInPlace) {
  ASSERT_TRUE(roster::insert_peer(conn(), "p1", "Alice", "ab", "age1alice"));
  // Pins the pairing time to 5 so the revival's new stamp can be shown to be later.
  sql("UPDATE roster_entries SET paired_at_millis = 5");
  // An inbox item naming p1 references the roster row; the revival must keep that reference
  // intact.
  sql("INSERT INTO inbox_items (id, peer_id, kind, name, state, size_bytes, hash, "
      "received_at_millis) VALUES ('i1', 'p1', 'file', 'n', 'offered', 1, 'h', 1)");
  ASSERT_TRUE(roster::remove_peer(conn(), "p1"));
  ASSERT_TRUE(roster::insert_peer(conn(), "p1", "Alice 2", "cd", "age1new"));
  auto got = roster::get_peer(conn(), "p1").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->display_name, "Alice 2");
  EXPECT_EQ(got->signing_key, "cd");
  EXPECT_EQ(got->sealing_key, "age1new");
  EXPECT_GT(got->paired_at_millis, 5);
  EXPECT_EQ(one(conn(), "SELECT removed_at_millis FROM roster_entries"), "NULL");
  // The item still joins to p1's roster row after removal and revival.
  EXPECT_EQ(one(conn(), "SELECT i.id FROM inbox_items i JOIN roster_entries r USING (peer_id)"),
            "i1");
  // Roster rows cannot be deleted while items name them.
  EXPECT_FALSE(conn().execute("DELETE FROM roster_entries WHERE peer_id = 'p1'"));
}

TEST_F(RosterTest, ListIsByPairingTimeAndActiveOnly) {
  EXPECT_TRUE(roster::list_peers(conn()).value().empty());
  // 'late' is added before 'early', so the expected order must come from sorting rather than
  // insertion. 'gone' is removed and must drop out, and the rename must show in the listing.
  add_peer("late", 30);
  add_peer("early", 10);
  add_peer("gone", 20);
  ASSERT_TRUE(roster::remove_peer(conn(), "gone"));
  ASSERT_TRUE(roster::rename_peer(conn(), "late", "Renamed"));
  auto listed = roster::list_peers(conn()).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].peer_id, "early");
  EXPECT_EQ(listed[1].peer_id, "late");
  EXPECT_EQ(listed[1].display_name, "Renamed");
}

TEST_F(RosterTest, WronglyTypedColumnFailsTheRead) {
  add_peer("p1");
  // Puts text into an integer column so the strict reader fails. The message names column index 4,
  // its name, and both storage classes.
  sql("UPDATE roster_entries SET paired_at_millis = 'soon'");
  auto listed = roster::list_peers(conn());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(),
            "column 4 (paired_at_millis) holds TEXT where INTEGER is expected");
  // get_peer goes through the same reader, so it fails the same way instead of returning a record.
  EXPECT_FALSE(roster::get_peer(conn(), "p1"));
}

}  // namespace
}  // namespace yarvo::store
