// test-deps: yarvo_test_support
// The rule applied to stored items, the deadline checks of received items, and the texts of
// every transfer error.
#include <gtest/gtest.h>

#include "core/transfer.h"
#include "tests/support/items.h"
#include "tests/support/memory_store.h"

namespace yarvo::core {
namespace {

using enum proto::TransferState;

// Moves a queued outbound item to Offered. It then shows three things: an illegal move is refused
// without any store write, an outbound id is unknown to the inbound side, and a failed state read
// becomes a Storage error instead of an unknown item.
TEST(Transition, ReadsChecksAndWrites) {
  support::MemoryStore store;
  // The new item starts Queued, so Offered is the first move that succeeds.
  auto id = *store.create_and_enqueue_outbound(
      support::outbound_item("bob", ItemKind::File, {}, "src"), "local");
  ASSERT_TRUE(transfer::transition_outbound(store, id, Offered));
  EXPECT_EQ(**store.get_outbound_state(id), Offered);

  // The count taken before the refused Offered to Delivered move shows that the refusal wrote
  // nothing.
  uint64_t writes = store.write_count();
  auto illegal = transfer::transition_outbound(store, id, Delivered);
  ASSERT_FALSE(illegal);
  EXPECT_EQ(illegal.error().message(),
            "illegal state transition: illegal transition from Offered to Delivered");
  EXPECT_EQ(store.write_count(), writes);

  // The id exists only as an outbound item, so the inbound getter finds no state and
  // recorded_state reports UnknownItem.
  EXPECT_EQ(transfer::transition_inbound(store, id, Offered).error().message(),
            "unknown item: " + id);
  // Once get_outbound_state fails, recorded_state passes on the store's error as Storage, which it
  // keeps apart from a read that finds no item.
  store.fail_operation("get_outbound_state", "boom");
  EXPECT_TRUE(
      transfer::transition_outbound(store, id, Accepted).error().is<TransferError::Storage>());
}

// A received item in a chosen state, with a deadline of a chosen session.
class Deadlines : public ::testing::Test {
 protected:
  // Creates an inbound item from alice with 10 bytes stored, forces its state, and sets a deadline
  // of 0 seconds (already due) or 3600 seconds. With same_session false, the deadline gets another
  // session id and a monotonic value that contradicts the wanted result, so only a wall-clock
  // judgement gives the expected answer.
  void receive(const std::string& id, TransferState state, bool burn, bool expired,
               bool same_session = true) {
    support::ItemOptions options{.burn_after_read = burn};
    auto content = support::make_content(10);
    ASSERT_TRUE(store_.create_inbound(support::offer_for(id, ItemKind::File, content, options),
                                      "alice", "alice"));
    ASSERT_TRUE(store_.append_inbound_chunk(id, 0, content));
    ASSERT_TRUE(store_.set_inbound_state(id, state));
    ExpiryDeadline d = clock_.compute_deadline(expired ? 0 : 3600);
    if (!same_session) {
      d.session_id = "earlier-run";
      d.monotonic_ms = expired ? INT64_MAX : 0;  // must be ignored
    }
    ASSERT_TRUE(store_.set_inbound_expiry(id, d));
  }
  // Dereferences twice, so the item must exist and the read must succeed.
  TransferState state(const std::string& id) { return **store_.get_inbound_state(id); }

  // Shared by every case of a test, so each case needs its own item id.
  support::MemoryStore store_;
  ExpiryClock clock_;
};

// Against a due deadline, Offered, Transferring, Delivered and Expired items report true and end
// Expired. Opened and Failed items are left alone, and a deadline an hour away changes nothing.
TEST_F(Deadlines, ExpireIfDue) {
  struct Case {
    TransferState state;
    bool expired_deadline;
    bool result;
    TransferState after;
  };
  const Case cases[] = {
      {Offered, true, true, Expired},       {Transferring, true, true, Expired},
      {Delivered, true, true, Expired},     {Expired, true, true, Expired},
      {Opened, true, false, Opened},        {Failed, true, false, Failed},
      {Delivered, false, false, Delivered},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id per case, because the store keeps the items of earlier cases.
    std::string id = "i";
    id += std::to_string(n++);
    SCOPED_TRACE(std::string(proto::debug_name(c.state)) + (c.expired_deadline ? " due" : ""));
    receive(id, c.state, false, c.expired_deadline);
    auto r = transfer::expire_if_due(store_, clock_, id);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(state(id), c.after);
    // An item that was already Expired still reports true but keeps its stored units, so content
    // is purged only on the move into Expired.
    bool purged = c.result && c.state != Expired;
    EXPECT_EQ(store_.stored_units(id).empty(), purged);
  }
  // An unknown item is not an error; it is simply not due.
  EXPECT_FALSE(*transfer::expire_if_due(store_, clock_, "no-such-item"));
}

// A deadline from another session with monotonic_ms at INT64_MAX would never be due by the
// monotonic clock, and one at 0 would be due at once. The opposite results show that only the wall
// clock decides here.
TEST_F(Deadlines, DeadlineOfAnEarlierRunIsJudgedByTheWallClock) {
  receive("old", Delivered, false, /*expired=*/true, /*same_session=*/false);
  receive("fresh", Delivered, false, /*expired=*/false, /*same_session=*/false);
  EXPECT_TRUE(*transfer::expire_if_due(store_, clock_, "old"));
  EXPECT_FALSE(*transfer::expire_if_due(store_, clock_, "fresh"));
}

// A Delivered item is openable until its deadline, then becomes Expired. An Opened item can be
// reopened unless it is burn-after-read. A due Opened item is refused as expired but stays Opened.
// Offered and Failed items are refused as illegal moves to Opened, and their state is unchanged.
TEST_F(Deadlines, CheckOpenable) {
  struct Case {
    const char* name;
    TransferState state;
    bool burn;
    bool expired;
    std::string text;  // empty: openable
    TransferState after;
  };
  const Case cases[] = {
      {"delivered", Delivered, false, false, "", Delivered},
      {"delivered-due", Delivered, false, true, "item delivered-due has expired", Expired},
      {"opened-again", Opened, false, false, "", Opened},
      {"opened-burned", Opened, true, false, "item opened-burned has already been opened", Opened},
      {"opened-due", Opened, false, true, "item opened-due has expired", Opened},
      {"offered", Offered, false, false,
       "illegal state transition: illegal transition from Offered to Opened", Offered},
      {"failed", Failed, false, false,
       "illegal state transition: illegal transition from Failed to Opened", Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receive(c.name, c.state, c.burn, c.expired);
    auto r = transfer::check_openable(store_, clock_, c.name);
    // An empty expected text means success; any other text must be the exact error message.
    EXPECT_EQ(r.has_value(), c.text.empty());
    if (!r) {
      EXPECT_EQ(r.error().message(), c.text);
    }
    EXPECT_EQ(state(c.name), c.after);
  }
  // An expired delivered item lost its content.
  EXPECT_TRUE(store_.stored_units("delivered-due").empty());
  // An id never received gives UnknownItem, not a deadline error.
  EXPECT_EQ(transfer::check_openable(store_, clock_, "nothing").error().message(),
            "unknown item: nothing");
}

// The first open moves Delivered to Opened. A reopen writes nothing and keeps the content. A
// burn-after-read item loses its content on the first open and is refused as AlreadyOpened on the
// second.
TEST_F(Deadlines, OpenItemLocally) {
  receive("keep", Delivered, false, false);
  receive("burn", Delivered, true, false);
  ASSERT_TRUE(transfer::open_item_locally(store_, clock_, "keep"));
  EXPECT_EQ(state("keep"), Opened);
  uint64_t writes = store_.write_count();
  ASSERT_TRUE(transfer::open_item_locally(store_, clock_, "keep"));  // re-open: no change
  EXPECT_EQ(store_.write_count(), writes);
  EXPECT_FALSE(store_.stored_units("keep").empty());

  ASSERT_TRUE(transfer::open_item_locally(store_, clock_, "burn"));
  EXPECT_TRUE(store_.stored_units("burn").empty());
  EXPECT_TRUE(transfer::open_item_locally(store_, clock_, "burn")
                  .error()
                  .is<TransferError::AlreadyOpened>());
}

// reject_if_past_deadline only refuses. purge_if_past_deadline removes the content of a due item
// and reports true, but leaves its state as it was.
TEST_F(Deadlines, PurgeAndRejectIfPastDeadline) {
  receive("due", Delivered, false, true);
  receive("later", Delivered, false, false);
  EXPECT_EQ(transfer::reject_if_past_deadline(store_, clock_, "due").error().message(),
            "item due has expired");
  EXPECT_TRUE(transfer::reject_if_past_deadline(store_, clock_, "later"));
  // "no-deadline" was never received, so without any deadline the check passes.
  EXPECT_TRUE(transfer::reject_if_past_deadline(store_, clock_, "no-deadline"));

  EXPECT_FALSE(*transfer::purge_if_past_deadline(store_, clock_, "later"));
  EXPECT_FALSE(store_.stored_units("later").empty());
  EXPECT_TRUE(*transfer::purge_if_past_deadline(store_, clock_, "due"));
  EXPECT_TRUE(store_.stored_units("due").empty());
  EXPECT_EQ(state("due"), Delivered);  // the state is not changed
}

// Each error kind's message puts its own prefix before its fields. Channel and Storage wrap an
// inner error whose message carries a further prefix of its own, for example "channel error:
// channel port error: …".
TEST(TransferErrorText, EveryCase) {
  using E = TransferError;
  const std::pair<TransferError, std::string> cases[] = {
      {{E::Channel{{"io error: broken pipe"}}},
       "channel error: channel port error: io error: broken pipe"},
      {{E::Encode{"x"}}, "failed to encode wire message: x"},
      {{E::Decode{"io error: unexpected end of file"}},
       "failed to decode wire message: io error: unexpected end of file"},
      {{E::ProtocolVersionMismatch{2, 3}}, "protocol version mismatch: local=2, remote=3"},
      {{E::UnexpectedMessage{"Delivered(Delivered { item_id: ItemId(\"a\") })"}},
       "received an unexpected message: Delivered(Delivered { item_id: ItemId(\"a\") })"},
      {{E::HashMismatch{"aa", "bb"}}, "hash mismatch \u2014 expected aa, computed bb"},
      {{E::Io{"No such file or directory"}}, "local I/O error: No such file or directory"},
      {{E::Storage{{"database is locked"}}},
       "storage error: storage port error: database is locked"},
      {{E::IllegalTransition{{Delivered, Transferring}}},
       "illegal state transition: illegal transition from Delivered to Transferring"},
      {{E::UnknownItem{"i1"}}, "unknown item: i1"},
      {{E::AlreadyOpened{"i1"}}, "item i1 has already been opened"},
      {{E::Expired{"i1"}}, "item i1 has expired"},
      {{E::Oversize{10, "i1"}},
       "peer sent more data than the declared size of 10 bytes for item i1"},
      {{E::Policy{{PolicyError::NotInRoster{}}}},
       "inbound item rejected by policy: peer is not in the roster \u2014 send denied"},
      {{E::Declined{"i1"}}, "the receiver declined item i1"},
      {{E::Cancelled{"i1"}}, "item i1 was cancelled locally"},
      {{E::WrongPeer{"i1"}}, "item i1 does not belong to the peer that referenced it"},
      {{E::OfferMismatch{"i1"}}, "an offer for item i1 does not match the one already on record"},
  };
  // Compares the full text, so any change to a prefix or separator shows up here.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace yarvo::core
