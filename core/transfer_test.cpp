// test-deps: yarvo_test_support
// One item crossing from a sender to a receiver over a connected channel pair, each side with its
// own store: every kind, resumption after the connection breaks, and the receiver's refusals.
#include "core/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/sha256.h"
#include "proto/ids.h"
#include "tests/support/channel_pair.h"
#include "tests/support/items.h"
#include "tests/support/memory_store.h"
#include "tests/support/readers.h"
#include "tests/support/recording_channel.h"

namespace yarvo::core {
namespace {

using support::Bytes;
using enum proto::TransferState;

// Chunk size the sender is expected to use. Expected sequence numbers and progress values are
// derived from it; for example, 3 * kChunk + 1'000 = 99'304 bytes makes four chunks, and the last
// one holds 1'000 bytes.
constexpr uint64_t kChunk = 32'768;

// Holds what later steps need about one queued item: the id the sender's store assigned, the item
// as built (its source key and announced hash), and the content used to check what the receiver
// ends up holding.
struct QueuedItem {
  std::string id;
  NewOutboundItem item;
  Bytes content;
};

// Gathers everything one exchange produced. Each optional result is assigned once, by its own
// side, and the tests dereference both after exchange returns.
struct ExchangeRun {
  std::optional<transfer::Result<void>> sent;
  std::optional<transfer::Result<InboundOutcome>> received;
  std::vector<uint64_t> send_progress;
  std::vector<uint64_t> recv_progress;
  std::vector<proto::WireMessage> to_receiver;    // what the receiver read
  std::vector<proto::WireMessage> from_receiver;  // what the receiver answered
};

// Both stores live as long as the test, so a second exchange of the same QueuedItem meets the
// records the first one left. The resumption, re-acknowledgement and rejection tests rely on this.
class Exchange : public ::testing::Test {
 protected:
  // Stores the content in source_ under a fresh key ("content-0", "content-1", …), builds an item
  // addressed to "bob", and enqueues it in alice's store, which returns the id both sides later
  // use.
  QueuedItem queue(ItemKind kind, Bytes content, support::ItemOptions options = {}) {
    std::string key = "content-" + std::to_string(next_key_++);
    source_.add(key, content);
    auto item = support::outbound_item("bob", kind, content, key, options);
    auto id = sender_.create_and_enqueue_outbound(item, "local");
    EXPECT_TRUE(id);
    return QueuedItem{*id, item, std::move(content)};
  }

  // Runs the sender (alice) on a thread and the receiver (bob) here, over a fresh channel pair.
  // `setup` may arrange a broken connection before the exchange starts.
  ExchangeRun exchange(const QueuedItem& q, bool auto_accept = true,
                       const std::function<void(support::ChannelPair&)>& setup = {}) {
    // Each exchange gets a fresh channel pair, so a break arranged for one run never affects the
    // next.
    auto pair = support::make_channel_pair(std::chrono::seconds(5));
    // Runs before either side sends anything, so a break_after_sends count starts at the sender's
    // first message.
    if (setup) setup(pair);
    // Wraps bob's end so every message the receiver reads or writes is recorded; the two lists are
    // copied into the run once both sides are done.
    support::RecordingChannel receiver_end(*pair.b);
    ExchangeRun run;
    // Captures by reference. run.sent and send_progress are written only on this thread and read
    // only after the join below.
    std::thread sender_thread([&] {
      auto reader = source_.open(q.item.source);
      // A failed fatal assertion returns from this lambda only, so run.sent stays empty.
      ASSERT_TRUE(reader);
      // The progress callback checks the id and total, then records the running byte count
      // reported after each chunk.
      run.sent =
          transfer::send_item_reporting(*pair.a, sender_, q.id, q.item, std::move(*reader),
                                        [&](std::string_view id, uint64_t done, uint64_t total) {
                                          EXPECT_EQ(id, q.id);
                                          EXPECT_EQ(total, q.content.size());
                                          run.send_progress.push_back(done);
                                        });
      pair.a->close();  // the sender ends its connection; queued messages stay readable
    });
    // Bob's side runs on the test thread and handles one inbound exchange from "alice", accepting
    // on its own only when auto_accept is set.
    run.received = transfer::receive_next_inbound(
        receiver_end, receiver_, clock_, "alice", "alice", auto_accept,
        [&](std::string_view id, uint64_t held, uint64_t total) {
          EXPECT_EQ(id, q.id);
          EXPECT_EQ(total, q.content.size());
          run.recv_progress.push_back(held);
        });
    // Ends bob's side once the receiver returns. A sender still waiting for an answer, as when an
    // offer is held or refused, then sees the connection end; several tests expect this as a
    // Channel error.
    pair.b->close();
    // Joining before run is returned ensures the sender thread's writes to run are complete and
    // visible.
    sender_thread.join();
    run.to_receiver = receiver_end.received;
    run.from_receiver = receiver_end.sent;
    return run;
  }

  // Lists the seq of every Chunk the receiver read, in order, and skips the Offer and Done around
  // them.
  static std::vector<uint64_t> chunk_seqs(const ExchangeRun& run) {
    std::vector<uint64_t> out;
    for (const auto& m : run.to_receiver)
      if (const auto* c = std::get_if<proto::Chunk>(&m)) out.push_back(c->seq);
    return out;
  }

  // Unwraps the store's result and returns its optional state; nullopt means the store has no
  // record for the id.
  std::optional<TransferState> in_state(const std::string& id) {
    return *receiver_.get_inbound_state(id);
  }
  std::optional<TransferState> out_state(const std::string& id) {
    return *sender_.get_outbound_state(id);
  }

  // Alice's store. Items are queued here, and the sender records its state changes here.
  support::MemoryStore sender_;
  // Bob's store. It holds inbound records, chunk bytes, expiry deadlines and open receipts.
  support::MemoryStore receiver_;
  support::TestSource source_;
  // Passed to bob's side, which takes expiry deadlines and session ids from it.
  ExpiryClock clock_;
  // Makes each queue call's source key unique within one test.
  int next_key_ = 0;
};

TEST_F(Exchange, EachKindCrossesAndIsVerified) {
  struct Case {
    ItemKind kind;
    size_t size;
  };
  // The first three File cases cover a partial last chunk, an exact multiple of the chunk size (no
  // empty trailing chunk), and an empty item that sends no chunks at all.
  const Case cases[] = {
      {ItemKind::File, 3 * kChunk + 1'000}, {ItemKind::File, 2 * kChunk}, {ItemKind::File, 0},
      {ItemKind::Secret, 40'000},           {ItemKind::Message, 120},
  };
  // Incremented per case so each case's content differs.
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(proto::debug_name(c.kind)) + " of " + std::to_string(c.size));
    // A time to live of 600 seconds; the expiry checks below are therefore in units of 600'000 ms.
    auto q = queue(c.kind, support::make_content(c.size, seed++), {.ttl_secs = 600});
    auto run = exchange(q);

    ASSERT_TRUE(*run.sent) << run.sent->error().message();
    ASSERT_TRUE(*run.received) << run.received->error().message();
    // The receiver may return other outcomes, such as a held offer or a rejection; only Received
    // is acceptable here.
    const auto* received = run.received->value().get_if<InboundOutcome::Received>();
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->offer.item_id.text(), q.id);
    EXPECT_EQ(received->offer.size_bytes, c.size);
    EXPECT_EQ(out_state(q.id), Delivered);
    EXPECT_EQ(in_state(q.id), Delivered);
    EXPECT_EQ(*receiver_.read_inbound_plaintext(q.id), q.content);
    // The running hash over everything received must equal the hash the sender announced for the
    // whole content.
    EXPECT_EQ(*receiver_.inbound_full_hash_so_far(q.id), q.item.hash_hex);

    // The receiver's time to live starts at delivery, on this run's clock.
    auto deadline = *receiver_.get_inbound_expiry(q.id);
    ASSERT_TRUE(deadline);
    EXPECT_EQ(deadline->session_id, clock_.session_id());
    // Elapsed time at delivery is at least zero, so the deadline is at least 600'000 ms and at
    // most the current elapsed time plus 600'000 ms.
    EXPECT_GE(deadline->monotonic_ms, 600'000);
    EXPECT_LE(deadline->monotonic_ms, clock_.elapsed_ms() + 600'000);

    // Chunks of 32 KiB numbered from 0; progress after every chunk on both sides.
    size_t chunks = (c.size + kChunk - 1) / kChunk;
    std::vector<uint64_t> expect_seqs(chunks), expect_progress(chunks);
    for (size_t i = 0; i < chunks; ++i) {
      expect_seqs[i] = i;
      // Progress is capped at the size. For 99'304 bytes both sides report 32'768, 65'536, 98'304
      // and then 99'304.
      expect_progress[i] = std::min<uint64_t>((i + 1) * kChunk, c.size);
    }
    EXPECT_EQ(chunk_seqs(run), expect_seqs);
    EXPECT_EQ(run.send_progress, expect_progress);
    EXPECT_EQ(run.recv_progress, expect_progress);
    // Offer, the chunks, Done; answered with Accept at 0 and Delivered.
    EXPECT_EQ(run.to_receiver.size(), chunks + 2);
    ASSERT_EQ(run.from_receiver.size(), 2u);
    EXPECT_EQ(std::get<proto::Accept>(run.from_receiver[0]).offset, 0u);
    EXPECT_TRUE(std::holds_alternative<proto::Delivered>(run.from_receiver[1]));

    auto units = receiver_.stored_units(q.id);
    if (c.kind == ItemKind::Secret) {
      // One encrypted unit per chunk: nonce, ciphertext, tag; no plaintext stored.
      ASSERT_EQ(units.size(), chunks);
      size_t offset = 0;
      for (const auto& unit : units) {
        // For the 40'000-byte secret this gives 32'768 and then 7'232 plaintext bytes, so the
        // expected units are 32'808 and 7'272 bytes long.
        size_t plain = std::min<size_t>(kChunk, c.size - offset);
        EXPECT_EQ(unit.size(), plain + 40);
        // Takes the first 16 plaintext bytes of this chunk. Finding them anywhere in the stored
        // unit would mean plaintext was written to the store.
        auto window = std::span(q.content).subspan(offset, 16);
        EXPECT_EQ(std::search(unit.begin(), unit.end(), window.begin(), window.end()), unit.end());
        offset += plain;
      }
    } else if (c.size > 0) {
      ASSERT_EQ(units.size(), 1u);
      EXPECT_EQ(units[0], q.content);
    }
  }
}

TEST_F(Exchange, OpenedNoticeTravelsBackToTheSender) {
  // Only an item queued with notify_on_open gets an opened receipt sent back when bob opens it.
  auto q = queue(ItemKind::Message, support::make_content(50), {.notify_on_open = true});
  ASSERT_TRUE(*exchange(q).received);

  // Bob opens it; an opened receipt is queued for alice.
  ASSERT_TRUE(transfer::open_item_locally(receiver_, clock_, q.id));
  EXPECT_EQ(in_state(q.id), Opened);
  EXPECT_EQ(*receiver_.list_open_receipts_for_peer("alice"), std::vector<std::string>{q.id});

  for (int round = 0; round < 2; ++round) {  // a repeated notice is answered again
    // The roles are reversed here: end b plays bob, sending the notice, and end a feeds alice's
    // store, with auto_accept off and no progress callback.
    auto pair = support::make_channel_pair(std::chrono::seconds(5));
    ASSERT_TRUE(transfer::send_message(*pair.b, proto::Opened{proto::ItemId(q.id)}));
    auto r = transfer::receive_next_inbound(*pair.a, sender_, clock_, "bob", "bob", false, {});
    ASSERT_TRUE(r) << r.error().message();
    const auto* receipt = r->get_if<InboundOutcome::OpenedReceipt>();
    ASSERT_NE(receipt, nullptr);
    EXPECT_EQ(receipt->item_id, q.id);
    // The second round finds the item already Opened and still succeeds with no state change,
    // which the loop checks.
    EXPECT_EQ(out_state(q.id), Opened);
    // Alice's answer to the notice is a Delivered message naming the same item.
    auto answer = transfer::recv_message(*pair.b);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<proto::Delivered>(*answer).item_id.text(), q.id);
  }
}

TEST_F(Exchange, OpenedNoticeRefusals) {
  auto delivered = queue(ItemKind::Message, support::make_content(10));
  ASSERT_TRUE(*exchange(delivered).received);
  // Never exchanged, so it stays Queued in alice's store.
  auto queued = queue(ItemKind::Message, support::make_content(10));

  struct Case {
    std::string item_id;
    std::string from;
    std::string text;
  };
  // The cases are, in order: a notice from a peer that does not own the item, a notice for an item
  // that was never delivered, and a notice for an id alice's store does not know.
  const Case cases[] = {
      {delivered.id, "mallory",
       "item " + delivered.id + " does not belong to the peer that referenced it"},
      {queued.id, "bob", "illegal state transition: illegal transition from Queued to Opened"},
      {"no-such-item", "bob", "unknown item: no-such-item"},
  };
  for (const auto& c : cases) {
    auto pair = support::make_channel_pair(std::chrono::seconds(5));
    ASSERT_TRUE(transfer::send_message(*pair.b, proto::Opened{proto::ItemId(c.item_id)}));
    auto r = transfer::receive_next_inbound(*pair.a, sender_, clock_, c.from, c.from, false, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    // A refused notice produces no reply, so nothing is left waiting on bob's end.
    EXPECT_EQ(pair.b->pending(), 0u) << "nothing is answered";
  }
  // Refusals leave alice's states exactly as they were before the notices arrived.
  EXPECT_EQ(out_state(delivered.id), Delivered);
  EXPECT_EQ(out_state(queued.id), Queued);
}

// The connection breaks after the sender's first `sends` messages; the next run resumes at the
// byte count the receiver holds.
TEST_F(Exchange, FileResumesWhereTheConnectionBroke) {
  // 163'940 bytes: five full chunks plus 100 bytes in chunk 5.
  const uint64_t size = 5 * kChunk + 100;  // chunks 0..5
  struct Case {
    const char* what;
    uint64_t sends;  // offer + chunks that got through
    // Bytes the receiver holds when the break happens. Each chunk that got through adds 32'768
    // bytes, or 100 for chunk 5.
    uint64_t held;
  };
  const Case cases[] = {
      {"before the first chunk", 1, 0},
      {"after the first chunk", 2, kChunk},
      {"in the middle", 4, 3 * kChunk},
      {"after the last chunk, before Done", 7, size},
  };
  uint32_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = queue(ItemKind::File, support::make_content(size, seed++));
    auto broken = exchange(q, true, [&](auto& pair) { pair.a->break_after_sends(c.sends); });
    ASSERT_FALSE(*broken.sent);
    EXPECT_TRUE(broken.sent->error().is<TransferError::Channel>());
    ASSERT_FALSE(*broken.received);
    EXPECT_TRUE(broken.received->error().is<TransferError::Channel>());
    // A break mid-transfer leaves both records in Transferring, which is what allows the next
    // offer to resume.
    EXPECT_EQ(out_state(q.id), Transferring);
    EXPECT_EQ(in_state(q.id), Transferring);
    EXPECT_EQ(*receiver_.inbound_bytes_received(q.id), c.held);

    auto resumed = exchange(q);
    ASSERT_TRUE(*resumed.sent) << resumed.sent->error().message();
    ASSERT_TRUE(*resumed.received) << resumed.received->error().message();
    EXPECT_EQ(std::get<proto::Accept>(resumed.from_receiver.at(0)).offset, c.held);
    std::vector<uint64_t> seqs;
    // Resumption starts at the chunk containing held. For held = 98'304 that is seqs 3, 4 and 5;
    // for held = size the loop adds nothing and only the Done follows the offer.
    for (uint64_t at = c.held, s = c.held / kChunk; at < size; at += kChunk, ++s) {
      seqs.push_back(s);
    }
    EXPECT_EQ(chunk_seqs(resumed), seqs);
    EXPECT_EQ(in_state(q.id), Delivered);
    EXPECT_EQ(out_state(q.id), Delivered);
    EXPECT_EQ(*receiver_.read_inbound_plaintext(q.id), q.content);
  }
}

TEST_F(Exchange, ItemHeldInFullIsAcknowledgedAgainWithoutAStoreChange) {
  auto q = queue(ItemKind::File, support::make_content(2 * kChunk + 7));
  // The receiver's Delivered is lost: bob's end breaks after its Accept.
  auto first = exchange(q, true, [](auto& pair) { pair.b->break_after_sends(1); });
  ASSERT_TRUE(*first.received);
  ASSERT_FALSE(*first.sent);
  EXPECT_TRUE(first.sent->error().is<TransferError::Channel>());
  EXPECT_EQ(out_state(q.id), Transferring);
  EXPECT_EQ(in_state(q.id), Delivered);

  // Snapshots the write count and the deadline, so the test can show that the repeated offer
  // changes neither.
  uint64_t writes = receiver_.write_count();
  auto deadline = *receiver_.get_inbound_expiry(q.id);
  auto again = exchange(q);
  ASSERT_TRUE(*again.sent) << again.sent->error().message();
  ASSERT_TRUE(*again.received) << again.received->error().message();
  EXPECT_TRUE(again.received->value().is<InboundOutcome::Received>());
  // The receiver answers with an Accept at the full size (2 * 32'768 + 7 = 65'543), so the sender
  // sends no chunks and goes straight to Done.
  EXPECT_EQ(std::get<proto::Accept>(again.from_receiver.at(0)).offset, q.content.size());
  EXPECT_TRUE(chunk_seqs(again).empty());
  EXPECT_EQ(receiver_.write_count(), writes);
  // The time to live is not restarted by the second delivery.
  EXPECT_EQ(*receiver_.get_inbound_expiry(q.id), deadline);
  EXPECT_EQ(out_state(q.id), Delivered);
}

TEST_F(Exchange, SecretRestartsFromZero) {
  // 100'000 bytes make chunks 0..3; the last holds 1'696 bytes.
  auto q = queue(ItemKind::Secret, support::make_content(100'000, 77));  // chunks 0..3
  // The offer and chunks 0 and 1 get through, so bob holds 65'536 bytes in two encrypted units.
  auto broken = exchange(q, true, [](auto& pair) { pair.a->break_after_sends(3); });
  ASSERT_FALSE(*broken.received);
  EXPECT_EQ(*receiver_.inbound_bytes_received(q.id), 2 * kChunk);
  EXPECT_EQ(receiver_.stored_units(q.id).size(), 2u);

  auto resumed = exchange(q);
  ASSERT_TRUE(*resumed.received) << resumed.received->error().message();
  // Unlike a file, a secret resumes at offset 0: all four chunks are sent again.
  EXPECT_EQ(std::get<proto::Accept>(resumed.from_receiver.at(0)).offset, 0u);
  EXPECT_EQ(chunk_seqs(resumed), (std::vector<uint64_t>{0, 1, 2, 3}));
  // Four units, not six: the two units from the broken run are not kept alongside the new ones.
  EXPECT_EQ(receiver_.stored_units(q.id).size(), 4u);
  EXPECT_EQ(*receiver_.read_inbound_plaintext(q.id), q.content);
}

TEST_F(Exchange, WrongHashFailsTheItemAndALaterOfferIsRejected) {
  auto q = queue(ItemKind::File, support::make_content(kChunk + 5));
  std::string true_hash = q.item.hash_hex;
  // The announced hash is replaced while the source still yields the true content, so the
  // receiver's computed hash disagrees with what was offered.
  q.item.hash_hex = std::string(64, '0');  // what the sender announces
  auto run = exchange(q);
  ASSERT_FALSE(*run.received);
  EXPECT_EQ(run.received->error().message(),
            "hash mismatch \u2014 expected " + std::string(64, '0') + ", computed " + true_hash);
  EXPECT_EQ(in_state(q.id), Failed);
  // The failure discards the bytes already written for the item.
  EXPECT_EQ(*receiver_.inbound_bytes_received(q.id), 0u);
  ASSERT_FALSE(*run.sent);
  EXPECT_TRUE(run.sent->error().is<TransferError::Channel>());  // the connection just ends

  // The second offer for the same item meets the Failed record and is answered with a refusal
  // instead of being received again.
  auto again = exchange(q);
  ASSERT_TRUE(*again.received);
  const auto* rejected = again.received->value().get_if<InboundOutcome::Rejected>();
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->item_id, q.id);
  ASSERT_FALSE(*again.sent);
  // The sender turns the receiver's refusal into a Declined error and marks its own record Failed.
  EXPECT_EQ(again.sent->error().message(), "the receiver declined item " + q.id);
  EXPECT_EQ(out_state(q.id), Failed);
}

TEST_F(Exchange, OfferWaitsForTheLocalDecision) {
  auto q = queue(ItemKind::File, support::make_content(1'000));
  // Without auto-accept, the offer is recorded and left for a local decision.
  auto held = exchange(q, /*auto_accept=*/false);
  ASSERT_TRUE(*held.received);
  EXPECT_TRUE(held.received->value().is<InboundOutcome::AwaitingDecision>());
  EXPECT_TRUE(held.from_receiver.empty()) << "nothing is answered";
  EXPECT_EQ(in_state(q.id), Offered);
  ASSERT_FALSE(*held.sent);
  EXPECT_TRUE(held.sent->error().is<TransferError::Channel>());
  // The sender's record is Offered here, not Failed or Transferring.
  EXPECT_EQ(out_state(q.id), Offered);

  // The sender offers again while the user still decides: still held.
  EXPECT_TRUE(exchange(q, false).received->value().is<InboundOutcome::AwaitingDecision>());

  // Once the item is accepted locally, the next offer is received even though auto_accept is still
  // false.
  ASSERT_TRUE(transfer::transition_inbound(receiver_, q.id, Accepted));
  auto accepted = exchange(q, false);
  ASSERT_TRUE(*accepted.received) << accepted.received->error().message();
  EXPECT_TRUE(accepted.received->value().is<InboundOutcome::Received>());
  EXPECT_EQ(std::get<proto::Accept>(accepted.from_receiver.at(0)).offset, 0u);
  ASSERT_TRUE(*accepted.sent);
  EXPECT_EQ(in_state(q.id), Delivered);
}

TEST_F(Exchange, LocallyRejectedItemIsDeclined) {
  auto q = queue(ItemKind::Message, support::make_content(10));
  ASSERT_TRUE(exchange(q, false).received->value().is<InboundOutcome::AwaitingDecision>());
  // Moving the held offer to Failed stands for a local refusal; the next offer is then answered
  // with a rejection.
  ASSERT_TRUE(transfer::transition_inbound(receiver_, q.id, Failed));
  auto run = exchange(q, false);
  ASSERT_TRUE(*run.received);
  EXPECT_TRUE(run.received->value().is<InboundOutcome::Rejected>());
  EXPECT_TRUE(run.sent->error().is<TransferError::Declined>());
  EXPECT_EQ(out_state(q.id), Failed);
}

// The receiver against scripted peer messages.
class Receiver : public Exchange {
 protected:
  // Queues the whole script on end a before the receiver starts, then lets bob's side read from
  // end b. pair_ is kept so answers() can read back whatever bob wrote.
  transfer::Result<InboundOutcome> receive(const std::vector<support::Bytes>& script,
                                           std::string peer = "alice", bool auto_accept = true) {
    pair_ = support::make_channel_pair(std::chrono::seconds(2));
    for (const auto& m : script) EXPECT_TRUE(pair_.a->send(m));
    return transfer::receive_next_inbound(*pair_.b, receiver_, clock_, peer, peer, auto_accept, {});
  }
  // Encodes a message into the envelope bytes a peer would put on the wire.
  static support::Bytes env(const proto::WireMessage& m) { return support::envelope_bytes(m); }
  // Messages the receiver answered.
  std::vector<proto::WireMessage> answers() {
    // Drains every message bob wrote and decodes each one. Dereferencing assumes each message
    // decodes.
    std::vector<proto::WireMessage> out;
    while (pair_.a->pending() > 0) out.push_back(*transfer::recv_message(*pair_.a));
    return out;
  }
  support::ChannelPair pair_;
};

TEST_F(Receiver, SizePolicyRefusesBeforeRecordingAnything) {
  // 20'000 bytes exceed the 16'384-byte limit for a Message.
  auto offer = support::offer_for("m1", ItemKind::Message, support::make_content(20'000));
  auto r = receive({env(offer)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "inbound item rejected by policy: a Message item may not exceed 16384 bytes (20000 "
            "given)");
  EXPECT_EQ(in_state("m1"), std::nullopt);
  EXPECT_TRUE(answers().empty());

  // A file of any declared size passes the policy.
  auto big = support::offer_for("f1", ItemKind::File, {});
  // The largest declared size still passes for a File. With auto_accept false the offer is only
  // recorded, so no data is needed.
  big.size_bytes = UINT64_MAX;
  ASSERT_TRUE(receive({env(big)}, "alice", false));
  EXPECT_EQ(in_state("f1"), Offered);
}

TEST_F(Receiver, OfferFromAnotherPeerOrDifferentFromTheRecordIsRefused) {
  auto content = support::make_content(100);
  auto offer = support::offer_for("x1", ItemKind::File, content);
  ASSERT_TRUE(receive({env(offer)}, "alice", false));
  // Captured after the first offer so the test can show that none of the refused offers below
  // rewrites the record.
  auto origin = *receiver_.inbound_origin("x1");
  uint64_t writes = receiver_.write_count();

  auto other_hash = offer;
  other_hash.hash = base::sha256_hex(support::make_content(100, 9));
  auto other_size = offer;
  other_size.size_bytes = 101;
  auto other_kind = offer;
  other_kind.kind = ItemKind::Message;
  struct Case {
    proto::Offer offer;
    std::string peer;
    std::string text;
  };
  // The first case is identical to the original offer but arrives from another peer; each of the
  // others changes one field: hash, size or kind.
  const Case cases[] = {
      {offer, "mallory", "item x1 does not belong to the peer that referenced it"},
      {other_hash, "alice", "an offer for item x1 does not match the one already on record"},
      {other_size, "alice", "an offer for item x1 does not match the one already on record"},
      {other_kind, "alice", "an offer for item x1 does not match the one already on record"},
  };
  for (const auto& c : cases) {
    auto r = receive({env(c.offer)}, c.peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_TRUE(answers().empty());
  }
  EXPECT_EQ(*receiver_.inbound_origin("x1"), origin);
  EXPECT_EQ(in_state("x1"), Offered);
  EXPECT_EQ(receiver_.write_count(), writes);
}

TEST_F(Receiver, ChunkBeyondTheDeclaredSizeFailsTheItem) {
  auto offer = support::offer_for("o1", ItemKind::File, support::make_content(10));
  // Two 6-byte chunks against a declared 10: the second one would make 12, which the receiver
  // refuses.
  proto::Chunk first{proto::ItemId("o1"), 0, support::make_content(6)};
  proto::Chunk second{proto::ItemId("o1"), 1, support::make_content(6)};
  auto r = receive({env(offer), env(first), env(second)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "peer sent more data than the declared size of 10 bytes for item o1");
  EXPECT_EQ(in_state("o1"), Failed);
  // Failing the item discards the 6 bytes accepted from the first chunk.
  EXPECT_EQ(*receiver_.inbound_bytes_received("o1"), 0u);
}

// The hash of the bytes sent matches the offer, but the offer declared more bytes than came.
TEST_F(Receiver, DoneBeforeTheDeclaredSizeFailsTheItem) {
  auto content = support::make_content(6);
  auto offer = support::offer_for("i1", ItemKind::File, content);
  // The declared size is raised above the 6 bytes sent while the hash still matches those 6 bytes,
  // so only the short count can fail the item.
  offer.size_bytes = 10;
  proto::Chunk chunk{proto::ItemId("i1"), 0, content};
  auto r = receive({env(offer), env(chunk), env(proto::Done{proto::ItemId("i1"), offer.hash})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "peer finished item i1 after 6 of its declared 10 bytes");
  EXPECT_EQ(in_state("i1"), Failed);
  EXPECT_EQ(*receiver_.inbound_bytes_received("i1"), 0u);
}

// The usual short Done: the sender stopped early but announced the hash of the whole content.
TEST_F(Receiver, DoneBeforeTheDeclaredSizeWithTheWholeHashIsAHashMismatch) {
  auto content = support::make_content(10);
  auto offer = support::offer_for("i2", ItemKind::File, content);
  support::Bytes sent(content.begin(), content.begin() + 6);
  proto::Chunk chunk{proto::ItemId("i2"), 0, sent};
  // The Done carries the hash of all 10 bytes. The error is a hash mismatch rather than a short
  // count, so the receiver checks the hash before the count; the previous test shows the count
  // check when the hash matches.
  auto r = receive({env(offer), env(chunk), env(proto::Done{proto::ItemId("i2"), offer.hash})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "hash mismatch \u2014 expected " + offer.hash + ", computed " + base::sha256_hex(sent));
  EXPECT_EQ(in_state("i2"), Failed);
  EXPECT_EQ(*receiver_.inbound_bytes_received("i2"), 0u);
}

TEST_F(Receiver, OfferWhoseItemIdCannotNameAFileIsRefusedBeforeAnythingIsRecorded) {
  const std::string refused[] = {
      "a/b", "..", "x.bin", "tab\tid", "caf\xc3\xa9", "", std::string(252, 'a')};
  for (const auto& id : refused) {
    SCOPED_TRACE(id);
    auto offer = support::offer_for(id, ItemKind::File, support::make_content(10));
    const uint64_t writes = receiver_.write_count();
    // Refused before any store write or any answer.
    auto r = receive({env(offer)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "inbound item rejected by policy: item id " +
                                       proto::debug_quoted(id) + " cannot name a payload file");
    EXPECT_EQ(in_state(id), std::nullopt);
    EXPECT_EQ(receiver_.write_count(), writes);
    EXPECT_TRUE(answers().empty());
  }
  // The longest id that still names a file, and every allowed character.
  for (const std::string& id :
       {std::string(251, 'z'), std::string("AZaz09-_0123456789abcdefghijklmnopqrstuvwxyz")}) {
    auto offer = support::offer_for(id, ItemKind::File, support::make_content(10));
    ASSERT_TRUE(receive({env(offer)}, "alice", false));
    EXPECT_EQ(in_state(id), Offered);
  }
}

TEST_F(Receiver, UnexpectedAndUndecodableMessages) {
  auto offer = support::offer_for("u1", ItemKind::File, support::make_content(10));
  struct Case {
    std::vector<support::Bytes> script;
    std::string text;
  };
  const Case cases[] = {
      {{env(proto::Accept{proto::ItemId("u1"), 5})},
       "received an unexpected message: Accept(Accept { item_id: ItemId(\"u1\"), offset: 5 })"},
      {{env(offer), env(proto::Chunk{proto::ItemId("other"), 0, {1, 2}})},
       "received an unexpected message: Chunk(Chunk { item_id: ItemId(\"other\"), seq: 0, "
       "bytes: [1, 2] })"},
      {{env(offer), env(proto::Done{proto::ItemId("other"), offer.hash})},
       "received an unexpected message: Done(Done { item_id: ItemId(\"other\"), hash: \"" +
           offer.hash + "\" })"},
      {{support::envelope_bytes(proto::Delivered{proto::ItemId("u1")}, 3)},
       "protocol version mismatch: local=2, remote=3"},
  };
  for (const auto& c : cases) {
    auto r = receive(c.script);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // A single byte that cannot be decoded yields a Decode error, whose message begins with a fixed
  // prefix.
  auto garbage = receive({support::Bytes{2}});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().is<TransferError::Decode>());
  EXPECT_TRUE(garbage.error().message().starts_with("failed to decode wire message: "));
}

TEST_F(Receiver, FinishedItemWithMissingBytesIsNotAcknowledged) {
  auto content = support::make_content(10);
  auto offer = support::offer_for("d1", ItemKind::File, content);
  // With auto_accept false the record is left Offered, so bytes can be appended and the state
  // forced directly through the store.
  ASSERT_TRUE(receive({env(offer)}, "alice", false));
  ASSERT_TRUE(receiver_.append_inbound_chunk("d1", 0, std::span(content).first(4)));
  // The record keeps 4 of 10 bytes but is forced to Expired; a repeated offer then needs a move to
  // Transferring, which is refused.
  ASSERT_TRUE(receiver_.set_inbound_state("d1", Expired));
  auto r = receive({env(offer)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "illegal state transition: illegal transition from Expired to Transferring");
  // Queued is refused the same way, with its own message.
  ASSERT_TRUE(receiver_.set_inbound_state("d1", Queued));
  EXPECT_EQ(receive({env(offer)}).error().message(),
            "illegal state transition: illegal transition from Queued to Transferring");
}

TEST_F(Receiver, StoreFailureIsReported) {
  auto offer = support::offer_for("s1", ItemKind::File, support::make_content(10));
  // The store's create_inbound is made to fail; the error reaches the caller wrapped in two
  // storage prefixes.
  receiver_.fail_operation("create_inbound", "disk I/O error");
  auto r = receive({env(offer)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: storage port error: disk I/O error");
}

}  // namespace
}  // namespace yarvo::core
