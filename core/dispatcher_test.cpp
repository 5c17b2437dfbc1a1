// test-deps: yarvo_test_support
// Retry pacing of outbox entries, and draining one peer's outbox over a channel pair: against a
// real receiver with its own store, and against scripted answers.
#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "base/clock.h"
#include "core/outbox.h"
#include "tests/support/channel_pair.h"
#include "tests/support/items.h"
#include "tests/support/memory_store.h"
#include "tests/support/readers.h"
#include "tests/support/recording_channel.h"

namespace yarvo::core::dispatcher {
namespace {

// Traced from 5 x 2^(n-1): n=6 gives 5<<5 = 160, while n=7 would give 320 and is capped at 300.
// The large counts up to UINT32_MAX check that the exponent is clamped before the shift, since
// shifting by 63 or more would overflow.
TEST(Backoff, DoublesFromFiveSecondsUpToFiveMinutes) {
  const std::pair<uint32_t, int64_t> cases[] = {
      {0, 0},   {1, 5},    {2, 10},   {3, 20},   {4, 40},   {5, 80},    {6, 160},          {7, 300},
      {8, 300}, {33, 300}, {63, 300}, {64, 300}, {65, 300}, {200, 300}, {UINT32_MAX, 300},
  };
  for (auto [n, secs] : cases) EXPECT_EQ(retry_backoff_secs(n), secs) << n;
}

// t is an arbitrary millisecond time. The wait is inclusive: with one attempt, 4,999 ms is too
// early and 5,000 ms is enough, and a count of 7 or 200 waits the full 300 s cap.
TEST(Backoff, Eligibility) {
  const int64_t t = 1'700'000'000'000;
  EXPECT_TRUE(is_retry_eligible(0, t, t));
  EXPECT_TRUE(is_retry_eligible(5, std::nullopt, t));
  EXPECT_FALSE(is_retry_eligible(1, t, t + 4'999));
  EXPECT_TRUE(is_retry_eligible(1, t, t + 5'000));
  EXPECT_FALSE(is_retry_eligible(7, t, t + 299'999));
  EXPECT_TRUE(is_retry_eligible(7, t, t + 300'000));
  EXPECT_FALSE(is_retry_eligible(200, t, t + 299'999));
  EXPECT_TRUE(is_retry_eligible(200, t, t + 300'000));
  // A last attempt in the future (clock set back) waits the full time from then.
  EXPECT_FALSE(is_retry_eligible(1, t + 10'000, t));
  // Stamped at t+10,000 and read at t+15,000, the elapsed time is 5,000 ms, exactly one attempt's
  // wait.
  EXPECT_TRUE(is_retry_eligible(1, t + 10'000, t + 15'000));
  // Extreme times do not overflow.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // kMin minus kMax overflows, and the saturated elapsed time is the lowest int64, which is not
  // eligible; the reverse saturates to the highest int64, which is.
  EXPECT_FALSE(is_retry_eligible(1, kMax, kMin));
  EXPECT_TRUE(is_retry_eligible(1, kMin, kMax));
}

using support::Bytes;
using enum proto::TransferState;

// Keeps only the ids of the failed pairs, in order, so they can be compared with plain id lists.
std::vector<std::string> ids(const std::vector<std::pair<std::string, TransferError>>& failed) {
  std::vector<std::string> out;
  for (const auto& [id, error] : failed) out.push_back(id);
  return out;
}

// Alice drains her outbox to Bob. Bob is either a real receiver (his own store, on a thread) or a
// script of answers queued ahead on the connection.
class Drain : public ::testing::Test {
 protected:
  // alice_ gets a clock that reads now_ms_. This works because now_ms_ is declared before alice_
  // and so is constructed first.
  Drain() : alice_(options()) {}

  support::MemoryStore::Options options() {
    support::MemoryStore::Options o;
    // The store clock is the wall clock shifted by now_ms_: an offset of -5,000 makes whatever the
    // store stamps look 5 s old to a drain run at offset 0.
    o.now = [this] { return now_ms_.load() + base::unix_millis(); };
    return o;
  }

  void SetUp() override {
    ASSERT_TRUE(alice_.add_paired_peer({"bob", "Bob", std::string(64, 'b'), "age1bob"}));
  }

  // The same bytes go into source_ under the new id, so the drain opens content that matches what
  // was queued. Tests that replace source_ afterwards use this to simulate a changed or missing
  // file.
  std::string queue(ItemKind kind, const Bytes& content, support::ItemOptions options = {}) {
    auto id = outbox::enqueue_send(
        alice_, clock_, support::outbound_item("bob", kind, content, "src", options), "local");
    EXPECT_TRUE(id) << id.error().message();
    source_.add(*id, content);
    return *id;
  }

  // "bob" is passed as the actor, which dropped_outcomes checks on every drop row; progress
  // records each (id, bytes done) report.
  std::expected<DrainOutcome, DispatchError> run(Channel& channel) {
    return drain_outbox_for_peer_reporting(
        alice_, channel, clock_, "bob", "bob", source_,
        [&](std::string_view id, uint64_t done, uint64_t) { progress_.emplace_back(id, done); },
        verified_);
  }

  // Drains to a real receiver that serves requests until the connection ends.
  std::expected<DrainOutcome, DispatchError> drain_to_receiver(bool auto_accept = true) {
    auto pair = support::make_channel_pair(std::chrono::milliseconds(400));
    // Bob's store serves inbound exchanges on its own thread until receive_next_inbound returns
    // false.
    std::thread receiver([&] {
      while (transfer::receive_next_inbound(*pair.b, bob_, clock_, "alice", "alice", auto_accept,
                                            {})) {
      }
    });
    support::RecordingChannel end(*pair.a);
    auto r = run(end);
    // Closing alice's end after the drain is what ends the receiver loop, so the join can return.
    pair.a->close();
    receiver.join();
    sent_ = end.sent;
    return r;
  }

  // Drains against answers queued ahead; nothing else answers.
  std::expected<DrainOutcome, DispatchError> drain_scripted(
      const std::vector<proto::WireMessage>& answers) {
    auto pair = support::make_channel_pair(std::chrono::milliseconds(200));
    // Every answer is written to bob's end before the drain starts. Once they are used up nothing
    // answers, so alice's next read gets no reply.
    for (const auto& a : answers) EXPECT_TRUE(transfer::send_message(*pair.b, a));
    support::RecordingChannel end(*pair.a);
    auto r = run(end);
    sent_ = end.sent;
    return r;
  }

  std::vector<std::string> offered() const {
    std::vector<std::string> out;
    for (const auto& m : sent_)
      if (const auto* o = std::get_if<proto::Offer>(&m)) out.push_back(o->item_id.text());
    return out;
  }

  std::vector<std::string> opened_notices() const {
    std::vector<std::string> out;
    for (const auto& m : sent_)
      if (const auto* o = std::get_if<proto::Opened>(&m)) out.push_back(o->item_id.text());
    return out;
  }

  std::optional<TransferState> state(const std::string& id) {
    return *alice_.get_outbound_state(id);
  }
  std::optional<std::string> last_error(const std::string& id) {
    auto items = *alice_.list_sent_items();
    for (const auto& s : items)
      if (s.item_id == id) return s.last_error;
    return std::nullopt;
  }
  std::optional<OutboxItem> entry(const std::string& id) {
    auto entries = *alice_.list_outbox_for_peer("bob");
    for (const auto& e : entries)
      if (e.item_id == id) return e;
    return std::nullopt;
  }
  // Audit outcomes of the drops of an item, in order.
  std::vector<std::string> dropped_outcomes(const std::string& id) {
    std::vector<std::string> out;
    // Every drop writes an audit row of kind item.outbox_expired, whatever its reason; the outcome
    // column tells outbox_ttl, declined and source_changed apart.
    auto audit = *alice_.list_audit(1000, std::nullopt);
    for (const auto& a : audit)
      if (a.item_id == id && a.kind == "item.outbox_expired") {
        EXPECT_EQ(a.actor, "bob");
        out.push_back(a.outcome);
      }
    return out;
  }
  // An opened-notice that alice owes bob for an item bob sent her and she opened.
  void queue_receipt(const std::string& id) {
    // Bob's item arrives with notify_on_open, and opening it is what leaves alice owing him an
    // opened-notice.
    ASSERT_TRUE(alice_.create_inbound(
        support::offer_for(id, ItemKind::Message, {1}, {.notify_on_open = true}), "bob", "bob"));
    ASSERT_TRUE(alice_.mark_inbound_opened(id));
  }

  std::atomic<int64_t> now_ms_{0};  // offset of alice's store clock from the wall clock
  support::MemoryStore alice_;
  support::MemoryStore bob_;
  support::TestSource source_;
  ExpiryClock clock_;
  std::vector<proto::WireMessage> sent_;
  std::vector<std::pair<std::string, uint64_t>> progress_;
  VerifiedSources verified_;
};

// Items go first and notices only after the whole outbox, so both lists come out in the order they
// were queued.
TEST_F(Drain, DueItemsAreDeliveredInQueueOrderThenOpenedNoticesGoOut) {
  Bytes first = support::make_content(70'000, 1);
  Bytes second = support::make_content(300, 2);
  auto a = queue(ItemKind::File, first);
  auto b = queue(ItemKind::Secret, second);
  // Two notices bob's store knows as items he sent.
  std::vector<std::string> notices;
  for (int i = 0; i < 2; ++i) {
    auto id = bob_.create_and_enqueue_outbound(
        support::outbound_item("alice", ItemKind::Message, {1}, "x", {.notify_on_open = true}),
        "local");
    ASSERT_TRUE(id);
    // Bob's copy starts as Delivered, so the notice can be seen moving it to Opened further down.
    ASSERT_TRUE(bob_.set_outbound_state(*id, Delivered));
    queue_receipt(*id);
    notices.push_back(*id);
  }

  auto r = drain_to_receiver();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->delivered, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(r->failed.empty() && r->dropped.empty() && r->deferred.empty());
  EXPECT_EQ(offered(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(r->receipts_delivered, notices);
  EXPECT_EQ(opened_notices(), notices);

  EXPECT_EQ(state(a), Delivered);
  EXPECT_EQ(state(b), Delivered);
  EXPECT_TRUE(alice_.list_outbox_for_peer("bob")->empty());
  EXPECT_TRUE(alice_.list_open_receipts_for_peer("bob")->empty());
  EXPECT_EQ(**bob_.get_inbound_state(a), Delivered);
  EXPECT_EQ(**bob_.get_outbound_state(notices[0]), Opened);
  // The last progress report is b at 300 bytes, its whole length.
  EXPECT_EQ(progress_.back(), (std::pair<std::string, uint64_t>{b, 300}));

  // Nothing left: a second drain sends nothing.
  r = drain_to_receiver();
  // With the outbox and the receipts both empty, the second drain writes no message at all.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->delivered.empty());
  EXPECT_TRUE(sent_.empty());
}

// A sent Message keeps its staged body, which its thread shows; a file's staged copy goes once the
// item is delivered.
TEST_F(Drain, DeliveredMessageKeepsItsBodyAndOtherStagedCopiesGo) {
  struct Case {
    ItemKind kind;
    bool kept;
  };
  for (const Case& c : {Case{ItemKind::Message, true}, Case{ItemKind::File, false}}) {
    SCOPED_TRACE(proto::debug_name(c.kind));
    const Bytes body{'h', 'e', 'l', 'l', 'o'};
    // The item's source is the staged copy; only in the Message case does it stay readable after
    // delivery.
    auto staged = alice_.stage_outbound_content(body);
    ASSERT_TRUE(staged);
    auto item = support::outbound_item("bob", c.kind, body, *staged);
    auto id = outbox::enqueue_send(alice_, clock_, item, "local");
    ASSERT_TRUE(id) << id.error().message();
    source_.add(*id, body);
    auto r = drain_to_receiver();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->delivered, std::vector<std::string>{*id});
    EXPECT_EQ(alice_.read_outbound_content(*id).has_value(), c.kept);
  }
}

// Bob's first answer is an Opened, which does not answer an offer. That failure makes the channel
// unusable, so b is deferred with no attempt and the notice is held back.
TEST_F(Drain, FailureRecordsTheErrorDefersTheRestAndBacksOffDoubling) {
  auto a = queue(ItemKind::Message, {1, 2, 3});
  auto b = queue(ItemKind::Message, {4, 5, 6});
  queue_receipt("notice-1");

  // Bob answers the offer with something that is not an answer to it.
  auto r = drain_scripted({proto::Opened{proto::ItemId("x")}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ids(r->failed), std::vector<std::string>{a});
  EXPECT_TRUE(r->failed[0].second.is<TransferError::UnexpectedMessage>());
  EXPECT_EQ(r->deferred, std::vector<std::string>{b});
  EXPECT_TRUE(r->awaiting_decision.empty());
  EXPECT_EQ(last_error(a), r->failed[0].second.message());
  // The attempt is counted before the offer goes out, so a failed send still leaves the count at
  // 1.
  EXPECT_EQ(entry(a)->attempts, 1u);
  EXPECT_EQ(entry(b)->attempts, 0u);
  EXPECT_TRUE(opened_notices().empty()) << "notices wait after a failed transfer";
  EXPECT_EQ(alice_.list_open_receipts_for_peer("bob")->size(), 1u);

  // At once: a is not due yet (5 s), b is tried.
  r = drain_scripted({});
  // b fails as well, since nothing answers its offer, and it then sits in its own 5 s backoff for
  // the rest of the test, so the later drains here can only offer a.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->deferred, std::vector<std::string>{a});
  EXPECT_EQ(offered(), std::vector<std::string>{b});

  // Five seconds after its first attempt a is due again; it fails again.
  now_ms_ = -5'000;
  ASSERT_TRUE(alice_.reset_outbox_backoff(entry(a)->id));  // one attempt, stamped 5 s ago
  now_ms_ = 0;
  r = drain_scripted({proto::Opened{proto::ItemId("x")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(offered(), std::vector<std::string>{a});
  // a failed again and its second attempt was counted, so its wait is now 10 s.
  EXPECT_EQ(entry(a)->attempts, 2u);

  // After two attempts the wait is 10 s: 9 s is too early, 10 s is enough.
  for (auto [ago, due] : {std::pair{9'000, false}, std::pair{10'000, true}}) {
    // Each round rebuilds a with one attempt from the reset plus one recorded attempt, both
    // stamped ago ms before the drain, which gives two attempts and a 10,000 ms wait.
    now_ms_ = -ago;
    ASSERT_TRUE(alice_.reset_outbox_backoff(entry(a)->id));
    ASSERT_TRUE(alice_.record_outbox_attempt(entry(a)->id));
    now_ms_ = 0;
    r = drain_scripted({});
    ASSERT_TRUE(r);
    EXPECT_EQ(offered() == std::vector<std::string>{a}, due) << ago;
  }
}

// With auto_accept off, bob holds the offer for his user, so alice gets no answer. a becomes a
// Channel failure left in Offered, with its backoff reset and its error set to the awaiting text,
// and b is deferred.
TEST_F(Drain, HeldOfferWaitsForTheDecisionAndDefersTheRest) {
  auto a = queue(ItemKind::File, support::make_content(1'000));
  auto b = queue(ItemKind::File, support::make_content(1'000, 2));
  queue_receipt("notice-1");

  auto r = drain_to_receiver(/*auto_accept=*/false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->awaiting_decision, std::vector<std::string>{a});
  EXPECT_EQ(ids(r->failed), std::vector<std::string>{a});
  EXPECT_TRUE(r->failed[0].second.is<TransferError::Channel>());
  EXPECT_EQ(r->deferred, std::vector<std::string>{b});
  EXPECT_EQ(state(a), Offered);
  EXPECT_EQ(entry(a)->attempts, 1u);
  EXPECT_EQ(last_error(a), "waiting for the receiver to accept or reject it");
  EXPECT_EQ(**bob_.get_inbound_state(a), Offered);
  EXPECT_TRUE(opened_notices().empty());

  // Bob's user accepts; once the backoff has passed the next drain delivers both.
  ASSERT_TRUE(transfer::transition_inbound(bob_, a, Accepted));
  // a's reset stamp dates from the first drain, so the clock is shifted to put a new stamp 5 s
  // back and make a due again.
  now_ms_ = -5'000;
  ASSERT_TRUE(alice_.reset_outbox_backoff(entry(a)->id));
  now_ms_ = 0;
  r = drain_to_receiver(false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->delivered, (std::vector<std::string>{a}));
  // Bob still holds b for his own decision, so b is now the item left awaiting.
  EXPECT_EQ(r->awaiting_decision, std::vector<std::string>{b});
}

// The scripted Reject drops a as declined without making the channel unusable, so b's Accept and
// Delivered and then the notice's Delivered are all read in order.
TEST_F(Drain, DeclinedItemIsDroppedAndTheChannelStaysUsable) {
  auto a = queue(ItemKind::Message, {1});
  auto b = queue(ItemKind::Message, {2});
  queue_receipt("notice-1");
  auto r = drain_scripted({proto::Reject{proto::ItemId(a)}, proto::Accept{proto::ItemId(b), 0},
                           proto::Delivered{proto::ItemId(b)},
                           proto::Delivered{proto::ItemId("notice-1")}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->dropped, std::vector<std::string>{a});
  EXPECT_EQ(r->delivered, std::vector<std::string>{b});
  EXPECT_TRUE(r->failed.empty());
  EXPECT_EQ(r->receipts_delivered, std::vector<std::string>{"notice-1"});
  EXPECT_EQ(state(a), Failed);
  EXPECT_FALSE(entry(a));
  EXPECT_EQ(last_error(a), "the receiver declined the transfer, or could not verify it: " + a);
  EXPECT_EQ(dropped_outcomes(a), std::vector<std::string>{"declined"});
}

// n1 is acknowledged. n2 is sent but answered for another id, which stops the loop, so n3 is never
// sent and n2 and n3 stay queued.
TEST_F(Drain, NoticesStopAtTheFirstOneNotAcknowledged) {
  for (auto id : {"n1", "n2", "n3"}) queue_receipt(id);
  auto r = drain_scripted(
      {proto::Delivered{proto::ItemId("n1")}, proto::Delivered{proto::ItemId("other")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->receipts_delivered, std::vector<std::string>{"n1"});
  EXPECT_EQ(opened_notices(), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(*alice_.list_open_receipts_for_peer("bob"), (std::vector<std::string>{"n2", "n3"}));

  // A connection that ends without an answer leaves them all.
  r = drain_scripted({});
  // The first remaining notice still goes out, finds no reply and ends the loop.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->receipts_delivered.empty());
  EXPECT_EQ(alice_.list_open_receipts_for_peer("bob")->size(), 2u);
}

// failing is offered first and fails, which makes the channel unusable. late is still dropped
// because the deadline is checked before usability, and delivered counts as delivered because a
// finished state is checked before the deadline.
TEST_F(Drain, OutboxTtlDropsEvenAfterTheChannelFailed) {
  auto failing = queue(ItemKind::Message, {1});
  auto late = queue(ItemKind::Message, {2});
  auto delivered = queue(ItemKind::Message, {3});
  ExpiryDeadline past{clock_.session_id(), -1, 0};
  // late and delivered get the same passed deadline; only their states differ.
  ASSERT_TRUE(alice_.set_outbox_expiry(late, past));
  ASSERT_TRUE(alice_.set_outbox_expiry(delivered, past));
  ASSERT_TRUE(alice_.set_outbound_state(delivered, Delivered));

  auto r = drain_scripted({});  // the first offer gets no answer
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(r->failed), std::vector<std::string>{failing});
  EXPECT_EQ(r->dropped, std::vector<std::string>{late});
  EXPECT_EQ(r->delivered, std::vector<std::string>{delivered});
  EXPECT_EQ(state(late), Expired);
  EXPECT_EQ(state(delivered), Delivered);
  EXPECT_EQ(last_error(late), "the peer did not reappear before the outbox TTL expired");
  EXPECT_EQ(dropped_outcomes(late), std::vector<std::string>{"outbox_ttl"});
  EXPECT_TRUE(dropped_outcomes(delivered).empty());
  EXPECT_EQ(alice_.list_outbox_for_peer("bob")->size(), 1u);
}

// With verified_ empty, every source is read whole: changed keeps its length but fails the hash,
// longer fails on length alone, and missing cannot be opened.
TEST_F(Drain, ChangedOrMissingSource) {
  auto changed = queue(ItemKind::File, support::make_content(500, 1));
  auto longer = queue(ItemKind::File, support::make_content(500, 2));
  auto missing = queue(ItemKind::File, support::make_content(500, 3));
  support::TestSource fresh;
  fresh.add(changed, support::make_content(500, 9));  // same length, other bytes
  fresh.add(longer, support::make_content(501, 2));
  source_ = fresh;  // `missing` now opens as a path that does not exist

  auto r = drain_scripted({});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->dropped, (std::vector<std::string>{changed, longer}));
  EXPECT_EQ(ids(r->failed), std::vector<std::string>{missing});
  EXPECT_TRUE(r->failed[0].second.is<TransferError::Io>());
  // Neither a drop nor a source failure reaches the channel, and no notice was queued, so alice
  // wrote nothing.
  EXPECT_TRUE(sent_.empty());
  for (const auto& id : {changed, longer}) {
    EXPECT_EQ(state(id), Failed);
    EXPECT_EQ(last_error(id),
              "the file changed after it was queued \u2014 retry to send the current version");
    EXPECT_EQ(dropped_outcomes(id), std::vector<std::string>{"source_changed"});
  }
  // A source that cannot be opened only fails the attempt: the item stays Queued, and the attempt
  // counted before opening leaves the count at 1.
  EXPECT_EQ(state(missing), Queued);
  EXPECT_EQ(entry(missing)->attempts, 1u);
  EXPECT_TRUE(last_error(missing)->starts_with("the source could not be read: "));
}

TEST_F(Drain, SourcesAreVerifiedBeforeAnyConnection) {
  auto changed = queue(ItemKind::File, support::make_content(500, 1));
  auto kept = queue(ItemKind::File, support::make_content(500, 2));
  auto later = queue(ItemKind::File, support::make_content(500, 3));
  auto missing = queue(ItemKind::File, support::make_content(500, 4));
  support::TestSource fresh;
  fresh.add(changed, support::make_content(500, 9));  // same length, other bytes
  fresh.add(kept, support::make_content(500, 2));
  fresh.add(later, support::make_content(500, 3));
  source_ = fresh;  // `missing` now opens as a path that does not exist

  // All four entries are due, and none is verified yet.
  EXPECT_EQ(count_unverified_due(alice_, clock_, "bob", verified_), 4u);
  // changed is dropped just as the drain would drop it, kept and later join verified_, and the
  // unreadable missing is left out of both.
  auto dropped = verify_due_sources(alice_, clock_, "bob", "bob", source_, verified_);
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(*dropped, std::vector<std::string>{changed});
  EXPECT_EQ(state(changed), Failed);
  EXPECT_EQ(dropped_outcomes(changed), std::vector<std::string>{"source_changed"});
  EXPECT_EQ(verified_, (VerifiedSources{kept, later}));
  EXPECT_EQ(count_unverified_due(alice_, clock_, "bob", verified_), 1u);  // `missing`
  // Verification records no attempt.
  EXPECT_EQ(entry(kept)->attempts, 0u);  // nothing was attempted yet

  // `later` changes after it was verified: the drain does not read it whole again, and the
  // receiver's hash check refuses it (the receiver ends the connection).
  source_.add(later, support::make_content(500, 8));
  // kept and later are only length-checked, so later's new bytes of the same length are offered.
  // The resulting Channel failure makes the channel unusable, so missing is deferred without being
  // opened.
  auto r = drain_to_receiver();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->delivered, std::vector<std::string>{kept});
  ASSERT_EQ(ids(r->failed), std::vector<std::string>{later});
  EXPECT_TRUE(r->failed[0].second.is<TransferError::Channel>()) << r->failed[0].second.message();
  EXPECT_NE(state(later), Delivered);
  EXPECT_EQ(r->deferred, std::vector<std::string>{missing});
}

// Each named store operation fails in turn, and wherever it lies on the path, the drain stops with
// that StoreError wrapped once more. The Accept and Delivered answers let a delivery happen, so
// operations reached only after it, such as remove_outbox_entry and list_open_receipts_for_peer,
// are exercised too.
TEST_F(Drain, StoreFailureEndsTheDrain) {
  for (const char* op : {"list_outbox_for_peer", "get_outbox_expiry", "record_outbox_attempt",
                         "remove_outbox_entry", "list_open_receipts_for_peer"}) {
    auto id = queue(ItemKind::Message, {1});
    alice_.fail_operation(op, "database is locked");
    auto r =
        drain_scripted({proto::Accept{proto::ItemId(id), 0}, proto::Delivered{proto::ItemId(id)}});
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().message(), "storage error: storage port error: database is locked");
    // Failures are cleared and leftover entries removed, so each round starts with just the item
    // it queued.
    alice_.clear_failures();
    auto entries = *alice_.list_outbox_for_peer("bob");
    for (const auto& e : entries) ASSERT_TRUE(alice_.remove_outbox_entry(e.id));
  }
}

}  // namespace
}  // namespace yarvo::core::dispatcher
