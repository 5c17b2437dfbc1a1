// The promises of the `Store` port that the transfer core relies on, as one typed GoogleTest
// suite. Every Store implementation (the in-memory fake and the daemon's database store) runs it,
// so the fake cannot drift from the real thing.
//
// A factory type supplies fresh stores:
//   struct MyFactory {
//     std::unique_ptr<yarvo::core::Store> make();      // an empty store; called once per test
//     yarvo::core::NewRosterPeer peer(int n);          // distinct peers the store accepts
//     std::string self_peer_id();                      // this machine's peer id
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Mine, StoreConformance, MyFactory);
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "core/ports.h"
#include "tests/support/files.h"
#include "tests/support/items.h"
#include "tests/support/temp_dir.h"

namespace yarvo::support {

using core::Bytes;

// Typed fixture. Each test gets a fresh store from Factory::make with alice (peer 1) and bob (peer
// 2) paired in that order. Roster tests rely on that order when they expect alice before bob.
template <typename Factory>
class StoreConformance : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops the test if the factory yields null or pairing is refused, so the tests
  // can dereference store_ without checking.
  void SetUp() override {
    store_ = factory_.make();
    ASSERT_NE(store_, nullptr);
    alice_ = factory_.peer(1);
    bob_ = factory_.peer(2);
    ASSERT_TRUE(store_->add_paired_peer(alice_));
    ASSERT_TRUE(store_->add_paired_peer(bob_));
  }

  core::Store& store() { return *store_; }

  // Records an offered item from alice.
  proto::Offer offer(const std::string& id, core::ItemKind kind, const core::Bytes& content,
                     const ItemOptions& options = {}) {
    // Alice is both the origin and the actor. EXPECT rather than ASSERT lets the offer be returned
    // even if the store refuses it.
    auto o = offer_for(id, kind, content, options);
    EXPECT_TRUE(store_->create_inbound(o, alice_.peer_id, alice_.peer_id));
    return o;
  }

  // Appends content in pieces of at most `piece` bytes with sequence numbers 0, 1, 2 and so on.
  // For example, 1,000 bytes with piece 333 give pieces of 333, 333, 333 and 1. Empty content
  // appends nothing.
  void append_all(const std::string& id, const core::Bytes& content, size_t piece) {
    uint64_t seq = 0;
    for (size_t at = 0; at < content.size(); at += piece) {
      size_t n = std::min(piece, content.size() - at);
      ASSERT_TRUE(store_->append_inbound_chunk(id, seq++, std::span(content).subspan(at, n)));
    }
  }

  std::string queue_outbound(const core::Bytes& content, core::ItemKind kind = core::ItemKind::File,
                             const std::string& peer = "") {
    // Content is staged first because the outbound item refers to the staged path.
    auto path = store_->stage_outbound_content(content);
    EXPECT_TRUE(path);
    // An empty peer means bob.
    auto item = outbound_item(peer.empty() ? bob_.peer_id : peer, kind, content, *path);
    auto id = store_->create_and_enqueue_outbound(item, "local");
    EXPECT_TRUE(id);
    return *id;
  }

  // Files written here live in the fixture's temporary directory.
  std::filesystem::path temp_path(const std::string& name) { return temp_dir_ / name; }

  TempDir temp_dir_;
  Factory factory_;
  std::unique_ptr<core::Store> store_;
  core::NewRosterPeer alice_;
  core::NewRosterPeer bob_;
};

TYPED_TEST_SUITE_P(StoreConformance);

// Lookups of an unknown id return an empty optional or false. Purge and reset succeed as no-ops.
// Operations that need an existing item fail with these exact detail texts.
TYPED_TEST_P(StoreConformance, UnknownIdsReadAsNone) {
  auto& s = this->store();
  EXPECT_EQ(*s.get_inbound_state("nope"), std::nullopt);
  EXPECT_EQ(*s.get_outbound_state("nope"), std::nullopt);
  EXPECT_EQ(*s.get_inbound_expiry("nope"), std::nullopt);
  EXPECT_EQ(*s.get_outbox_expiry("nope"), std::nullopt);
  EXPECT_EQ(*s.inbound_origin("nope"), std::nullopt);
  EXPECT_EQ(*s.get_outbound_item("nope"), std::nullopt);
  EXPECT_EQ(*s.outbound_recipient("nope"), std::nullopt);
  EXPECT_EQ(*s.get_remote_job("nope"), std::nullopt);
  EXPECT_FALSE(*s.is_inbound_reopenable("nope"));
  EXPECT_TRUE(s.purge_inbound_payload("nope"));
  EXPECT_TRUE(s.reset_inbound_payload("nope"));
  EXPECT_EQ(s.inbound_bytes_received("nope").error().detail, "no such inbound item");
  EXPECT_EQ(s.append_inbound_chunk("nope", 0, Bytes{1}).error().detail, "no such inbound item");
  EXPECT_EQ(s.read_inbound_plaintext("nope").error().detail, "no such inbound item");
  EXPECT_EQ(s.mark_inbound_opened("nope").error().detail, "no such inbound item");
  EXPECT_EQ(s.read_outbound_content("nope").error().detail, "no such outbound item");
  EXPECT_TRUE(*s.is_healthy());
}

// The first create_inbound for an id wins. A later offer with a different kind, content and peer
// still succeeds, but it changes neither state nor origin, and the inbox keeps one item.
TYPED_TEST_P(StoreConformance, FirstOfferIsKeptAndLaterOffersChangeNothing) {
  auto& s = this->store();
  auto content = make_content(100);
  auto first = this->offer("i1", core::ItemKind::File, content);
  EXPECT_EQ(*s.get_inbound_state("i1"), core::TransferState::Offered);
  // Expected origin: alice, the first offer's hash, 100 bytes, File, and the first offer's name.
  core::InboundOrigin origin{this->alice_.peer_id, first.hash, 100, core::ItemKind::File,
                             first.name};
  EXPECT_EQ(*s.inbound_origin("i1"), origin);

  // The state is moved off Offered first, so a second offer that reset it to Offered would be
  // detected.
  ASSERT_TRUE(s.set_inbound_state("i1", core::TransferState::Transferring));
  auto other = offer_for("i1", core::ItemKind::Message, make_content(5, 3));
  ASSERT_TRUE(s.create_inbound(other, this->bob_.peer_id, this->bob_.peer_id));
  EXPECT_EQ(*s.get_inbound_state("i1"), core::TransferState::Transferring);
  EXPECT_EQ(*s.inbound_origin("i1"), origin);

  auto items = *s.list_inbox_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].item_id, "i1");
  EXPECT_EQ(items[0].peer_id, this->alice_.peer_id);
  // The display name comes from the roster entry of the origin peer, not from the offer.
  EXPECT_EQ(items[0].origin_display_name, this->alice_.display_name);
  EXPECT_EQ(items[0].kind, core::ItemKind::File);
  EXPECT_EQ(items[0].size_bytes, 100u);
  EXPECT_EQ(items[0].hash_hex, first.hash);
}

TYPED_TEST_P(StoreConformance, ChunksAppendAtTheCountWhateverTheirNumber) {
  auto& s = this->store();
  // The same payload rules hold for every kind, including secrets, which are stored encrypted.
  for (auto kind : {core::ItemKind::File, core::ItemKind::Secret, core::ItemKind::Message}) {
    SCOPED_TRACE(proto::debug_name(kind));
    // A per-kind id lets the three items coexist in one store.
    std::string id = std::string("c-") + std::string(proto::to_text(kind));
    auto content = make_content(1'000, 5);
    this->offer(id, kind, content);
    EXPECT_EQ(*s.inbound_bytes_received(id), 0u);
    // Before any chunk, the hash is that of empty input.
    EXPECT_EQ(*s.inbound_full_hash_so_far(id), base::sha256_hex({}));
    // Sequence numbers are ignored: pieces land one after the other.
    const std::pair<uint64_t, size_t> pieces[] = {{7, 300}, {7, 0}, {0, 450}, {99, 250}};
    // The pieces sum to 300 + 0 + 450 + 250 = 1,000 and cover the content exactly; the zero-length
    // piece must be accepted and change nothing.
    size_t at = 0;
    for (auto [seq, n] : pieces) {
      ASSERT_TRUE(s.append_inbound_chunk(id, seq, std::span(content).subspan(at, n)));
      at += n;
      // After each piece, the count and the prefix hash advance. After the second piece both still
      // reflect 300 bytes.
      EXPECT_EQ(*s.inbound_bytes_received(id), at);
      EXPECT_EQ(*s.inbound_full_hash_so_far(id), base::sha256_hex(std::span(content).first(at)));
    }
    EXPECT_EQ(*s.read_inbound_plaintext(id), content);

    // Reset returns count and hash to the empty state. The same content sent again in 333-byte
    // pieces then reads back whole.
    ASSERT_TRUE(s.reset_inbound_payload(id));
    EXPECT_EQ(*s.inbound_bytes_received(id), 0u);
    EXPECT_EQ(*s.inbound_full_hash_so_far(id), base::sha256_hex({}));
    this->append_all(id, content, 333);
    EXPECT_EQ(*s.read_inbound_plaintext(id), content);
  }
}

// Plaintext is refused until the bytes received reach the offered size; the detail names both
// counts.
TYPED_TEST_P(StoreConformance, IncompletePayloadIsNotReadBack) {
  auto& s = this->store();
  auto content = make_content(20);
  this->offer("p1", core::ItemKind::File, content);
  ASSERT_TRUE(s.append_inbound_chunk("p1", 0, std::span(content).first(10)));
  EXPECT_EQ(s.read_inbound_plaintext("p1").error().detail,
            "the stored payload is incomplete: 10 of 20 bytes present");
}

// keep is a file with notify_on_open and burn is a secret with burn_after_read, both 64 bytes.
// Each goes from Transferring through finalize to Delivered.
TYPED_TEST_P(StoreConformance, DeliveryOpeningAndBurning) {
  auto& s = this->store();
  auto content = make_content(64);
  this->offer("keep", core::ItemKind::File, content, {.notify_on_open = true});
  this->offer("burn", core::ItemKind::Secret, content, {.burn_after_read = true});
  for (const char* id : {"keep", "burn"}) {
    this->append_all(id, content, 64);
    ASSERT_TRUE(s.set_inbound_state(id, core::TransferState::Transferring));
    ASSERT_TRUE(s.finalize_inbound_delivered(id));
    EXPECT_EQ(*s.get_inbound_state(id), core::TransferState::Delivered);
  }
  // Once delivered, only the burn-after-read item is no longer reopenable.
  EXPECT_TRUE(*s.is_inbound_reopenable("keep"));
  EXPECT_FALSE(*s.is_inbound_reopenable("burn"));

  // Opening keep sets Opened, leaves it readable, and queues one open receipt for alice because of
  // notify_on_open.
  ASSERT_TRUE(s.mark_inbound_opened("keep"));
  EXPECT_EQ(*s.get_inbound_state("keep"), core::TransferState::Opened);
  EXPECT_EQ(*s.read_inbound_plaintext("keep"), content);
  EXPECT_EQ(*s.list_open_receipts_for_peer(this->alice_.peer_id), std::vector<std::string>{"keep"});
  ASSERT_TRUE(s.mark_inbound_opened("keep"));  // no second receipt while one is queued
  EXPECT_EQ(s.list_open_receipts_for_peer(this->alice_.peer_id)->size(), 1u);
  ASSERT_TRUE(s.remove_open_receipt("keep"));
  EXPECT_TRUE(s.list_open_receipts_for_peer(this->alice_.peer_id)->empty());

  // Opening burn also sets Opened, but destroys its key so reading fails. No receipt is queued
  // because it did not ask for one.
  ASSERT_TRUE(s.mark_inbound_opened("burn"));
  EXPECT_EQ(*s.get_inbound_state("burn"), core::TransferState::Opened);
  EXPECT_EQ(s.read_inbound_plaintext("burn").error().detail,
            "item has no wrapped key \u2014 it may already be burned");
  EXPECT_TRUE(s.list_open_receipts_for_peer(this->alice_.peer_id)->empty());

  // The audit log separates a plain open from an open that burned the item by outcome.
  auto audit = *s.list_audit(100, std::nullopt);
  auto has = [&](const std::string& kind, const std::string& item, const std::string& outcome) {
    for (const auto& a : audit)
      if (a.kind == kind && a.item_id == item && a.outcome == outcome) return true;
    return false;
  };
  EXPECT_TRUE(has("item.delivered", "keep", "delivered"));
  EXPECT_TRUE(has("item.opened", "keep", "opened"));
  EXPECT_TRUE(has("item.opened", "burn", "opened_and_burned"));
}

// Purge makes the content unreadable, but the Delivered state and the received count of 50 both
// survive.
TYPED_TEST_P(StoreConformance, PurgeDestroysContentButKeepsState) {
  auto& s = this->store();
  auto content = make_content(50);
  this->offer("s1", core::ItemKind::Secret, content);
  this->append_all("s1", content, 20);
  ASSERT_TRUE(s.set_inbound_state("s1", core::TransferState::Delivered));
  ASSERT_TRUE(s.purge_inbound_payload("s1"));
  EXPECT_EQ(*s.get_inbound_state("s1"), core::TransferState::Delivered);
  EXPECT_EQ(*s.inbound_bytes_received("s1"), 50u);
  EXPECT_FALSE(s.read_inbound_plaintext("s1"));
  // A later offer of the purged secret gets a fresh key, so new units are readable again.
  ASSERT_TRUE(s.create_inbound(offer_for("s1", core::ItemKind::Secret, content),
                               this->alice_.peer_id, "local"));
  // The count still reads 50 after the purge, so the payload is reset to zero before the content
  // is sent again.
  ASSERT_TRUE(s.reset_inbound_payload("s1"));
  this->append_all("s1", content, 50);
  EXPECT_EQ(*s.read_inbound_plaintext("s1"), content);
}

// Setting an inbound deadline a second time replaces the first. An outbox deadline reads as none
// until set.
TYPED_TEST_P(StoreConformance, DeadlinesRoundTrip) {
  auto& s = this->store();
  this->offer("d1", core::ItemKind::File, make_content(1));
  core::ExpiryDeadline d{"0190d7a4-7c1e-4b2a-9f3e-2a1b3c4d5e6f", 12'345, 1'700'000'000'000};
  ASSERT_TRUE(s.set_inbound_expiry("d1", d));
  EXPECT_EQ(*s.get_inbound_expiry("d1"), d);
  // Changing only monotonic_ms shows that the second set is stored, not ignored.
  d.monotonic_ms = 99;
  ASSERT_TRUE(s.set_inbound_expiry("d1", d));
  EXPECT_EQ(*s.get_inbound_expiry("d1"), d);

  auto out = this->queue_outbound(make_content(5));
  EXPECT_EQ(*s.get_outbox_expiry(out), std::nullopt);
  ASSERT_TRUE(s.set_outbox_expiry(out, d));
  EXPECT_EQ(*s.get_outbox_expiry(out), d);
}

// 5,000 bytes arrive as pieces of 4,096 and 904, and the copy reports 5,000 and writes them all.
// Kinds other than File are refused.
TYPED_TEST_P(StoreConformance, CopyInboundFile) {
  auto& s = this->store();
  auto content = make_content(5'000);
  this->offer("f1", core::ItemKind::File, content);
  this->append_all("f1", content, 4'096);
  auto dest = this->temp_path("copy-f1");
  ASSERT_EQ(*s.copy_inbound_file_to("f1", dest.string()), 5'000u);
  EXPECT_EQ(read_bytes(dest), content);
  // Removed so the message case starts with no file at the destination.
  std::filesystem::remove(dest);

  this->offer("m1", core::ItemKind::Message, make_content(3));
  EXPECT_EQ(s.copy_inbound_file_to("m1", dest.string()).error().detail,
            "only files can be saved to disk");
}

// A new outbound item has a 36-character id, starts Queued for bob, records size, hash and kind,
// and reads back its content.
TYPED_TEST_P(StoreConformance, OutboundItemIsCreatedWithItsOutboxEntry) {
  auto& s = this->store();
  auto content = make_content(77);
  auto id = this->queue_outbound(content, core::ItemKind::Message);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(*s.get_outbound_state(id), core::TransferState::Queued);
  EXPECT_EQ(*s.outbound_recipient(id), this->bob_.peer_id);
  auto item = *s.get_outbound_item(id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->size_bytes, 77u);
  EXPECT_EQ(item->hash_hex, base::sha256_hex(content));
  EXPECT_EQ(item->kind, core::ItemKind::Message);
  EXPECT_EQ(*s.read_outbound_content(id), content);

  // Outbox operations take the entry's own id, not the item id.
  auto entries = *s.list_outbox_for_peer(this->bob_.peer_id);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].item_id, id);
  EXPECT_EQ(entries[0].attempts, 0u);
  EXPECT_EQ(entries[0].last_attempted_at_millis, std::nullopt);
  ASSERT_TRUE(s.record_outbox_attempt(entries[0].id));
  ASSERT_TRUE(s.record_outbox_attempt(entries[0].id));
  EXPECT_EQ((*s.list_outbox_for_peer(this->bob_.peer_id))[0].attempts, 2u);
  // After two attempts, resetting the backoff leaves 1 attempt and keeps the last-attempt time: 2
  // becomes 1, not 0.
  ASSERT_TRUE(s.reset_outbox_backoff(entries[0].id));
  auto after = (*s.list_outbox_for_peer(this->bob_.peer_id))[0];
  EXPECT_EQ(after.attempts, 1u);
  EXPECT_TRUE(after.last_attempted_at_millis);
  ASSERT_TRUE(s.remove_outbox_entry(entries[0].id));
  EXPECT_TRUE(s.list_outbox_for_peer(this->bob_.peer_id)->empty());
  EXPECT_TRUE(s.list_outbox_for_peer(this->alice_.peer_id)->empty());
}

// The outbox lists oldest first, while sent items list newest first, so ids[2] comes first there.
TYPED_TEST_P(StoreConformance, OutboxListsInQueueOrderAndSentItemsNewestFirst) {
  auto& s = this->store();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(this->queue_outbound(make_content(10, i)));
  auto entries = *s.list_outbox_for_peer(this->bob_.peer_id);
  ASSERT_EQ(entries.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(entries[i].item_id, ids[i]);
  auto sent = *s.list_sent_items();
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i].item_id, ids[2 - i]);
  EXPECT_EQ(sent[0].peer_display_name, this->bob_.display_name);
  EXPECT_TRUE(sent[0].queued_at_millis);

  // ids[0] is the oldest, so it is the last sent item. Setting an empty error text clears
  // last_error to none.
  ASSERT_TRUE(s.set_outbound_last_error(ids[0], "peer unreachable"));
  EXPECT_EQ(s.list_sent_items()->back().last_error, "peer unreachable");
  ASSERT_TRUE(s.set_outbound_last_error(ids[0], ""));
  EXPECT_EQ(s.list_sent_items()->back().last_error, std::nullopt);
}

// Abort moves an unfinished item to Failed and drops its outbox entry. Failed or Delivered items
// are refused with their state named in the text; an unknown id gets another text.
TYPED_TEST_P(StoreConformance, AbortEndsAnUnfinishedItemOnly) {
  auto& s = this->store();
  auto id = this->queue_outbound(make_content(10));
  ASSERT_TRUE(s.set_outbound_state(id, core::TransferState::Transferring));
  ASSERT_TRUE(s.abort_outbound(id, "local"));
  EXPECT_EQ(*s.get_outbound_state(id), core::TransferState::Failed);
  EXPECT_TRUE(s.list_outbox_for_peer(this->bob_.peer_id)->empty());
  EXPECT_EQ(s.abort_outbound(id, "local").error().detail,
            "item " + id + " is Failed and can no longer be aborted");

  auto done = this->queue_outbound(make_content(10));
  ASSERT_TRUE(s.set_outbound_state(done, core::TransferState::Delivered));
  EXPECT_EQ(s.abort_outbound(done, "local").error().detail,
            "item " + done + " is Delivered and can no longer be aborted");
  EXPECT_EQ(*s.get_outbound_state(done), core::TransferState::Delivered);
  EXPECT_EQ(s.abort_outbound("nope", "local").error().detail, "no outbound item nope");
}

// Retry leaves the old item Failed and notes on it that it was sent again. With one item, front()
// is that item.
TYPED_TEST_P(StoreConformance, RetryAndDropKeepTheState) {
  auto& s = this->store();
  auto id = this->queue_outbound(make_content(10));
  ASSERT_TRUE(s.set_outbound_state(id, core::TransferState::Failed));
  ASSERT_TRUE(s.retry_outbound(id, "local"));
  EXPECT_EQ(*s.get_outbound_state(id), core::TransferState::Failed);
  EXPECT_EQ(s.list_sent_items()->front().last_error, "sent again as a new transfer");
  EXPECT_EQ(s.retry_outbound("nope", "local").error().detail, "no outbound item nope");

  // The audit row's outcome reads "dropped" even though the outcome argument is empty, and the
  // actor is kept as given.
  ASSERT_TRUE(s.record_outbound_dropped(id, "peer9", ""));
  // A limit of 1 returns just the newest row.
  auto latest = (*s.list_audit(1, std::nullopt)).at(0);
  EXPECT_EQ(latest.kind, "item.outbox_expired");
  EXPECT_EQ(latest.outcome, "dropped");
  EXPECT_EQ(latest.actor, "peer9");
}

TYPED_TEST_P(StoreConformance, StagedContentRoundTripsAndIsDiscarded) {
  auto& s = this->store();
  // Empty content is staged and read back like any other. Once discarded, reading fails, and a
  // repeated discard still succeeds.
  for (const auto& content : {Bytes{}, make_content(300)}) {
    auto id = this->queue_outbound(content);
    EXPECT_EQ(*s.read_outbound_content(id), content);
    ASSERT_TRUE(s.discard_staged_source(id));
    EXPECT_FALSE(s.read_outbound_content(id));
    EXPECT_TRUE(s.discard_staged_source(id));  // a second call succeeds
  }
}

// The roster lists peers in pairing order, and signing keys follow the same order. An unknown id
// is not authorized.
TYPED_TEST_P(StoreConformance, RosterMembership) {
  auto& s = this->store();
  EXPECT_TRUE(*s.is_peer_authorized(this->alice_.peer_id));
  EXPECT_FALSE(*s.is_peer_authorized("stranger"));
  auto peers = *s.list_roster_peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].peer_id, this->alice_.peer_id);
  EXPECT_EQ(peers[1].peer_id, this->bob_.peer_id);
  EXPECT_EQ(*s.roster_signing_keys_hex(),
            (std::vector<std::string>{this->alice_.signing_key_hex, this->bob_.signing_key_hex}));

  // Same keys again renames; other keys are refused; this machine is refused.
  auto renamed = this->alice_;
  // The same id and keys with a new name update the entry in place, keeping its first position.
  renamed.display_name = "Alice II";
  ASSERT_TRUE(s.add_paired_peer(renamed));
  EXPECT_EQ((*s.list_roster_peers())[0].display_name, "Alice II");
  // The same id with a different sealing key is refused.
  auto other_keys = this->alice_;
  other_keys.sealing_key = this->bob_.sealing_key;
  EXPECT_EQ(s.add_paired_peer(other_keys).error().detail,
            "already paired with " + this->alice_.peer_id +
                " under different keys \u2014 remove it first");
  // Peer 3's keys carrying this machine's id are refused whatever the keys are.
  auto self = this->factory_.peer(3);
  self.peer_id = this->factory_.self_peer_id();
  EXPECT_EQ(s.add_paired_peer(self).error().detail, "a machine cannot pair with itself");
}

// Removing bob fails his unfinished items and clears his outbox. His delivered item and alice's
// queue are untouched. A second removal fails.
TYPED_TEST_P(StoreConformance, RemovingAPeerEndsItsDeliveries) {
  auto& s = this->store();
  auto queued = this->queue_outbound(make_content(10));
  auto delivered = this->queue_outbound(make_content(11));
  ASSERT_TRUE(s.set_outbound_state(delivered, core::TransferState::Delivered));
  auto for_alice =
      this->queue_outbound(make_content(12), core::ItemKind::File, this->alice_.peer_id);

  ASSERT_TRUE(s.remove_peer(this->bob_.peer_id));
  EXPECT_FALSE(*s.is_peer_authorized(this->bob_.peer_id));
  EXPECT_EQ(s.list_roster_peers()->size(), 1u);
  EXPECT_TRUE(s.list_outbox_for_peer(this->bob_.peer_id)->empty());
  EXPECT_EQ(*s.get_outbound_state(queued), core::TransferState::Failed);
  EXPECT_EQ(*s.get_outbound_state(delivered), core::TransferState::Delivered);
  EXPECT_EQ(*s.get_outbound_state(for_alice), core::TransferState::Queued);
  EXPECT_EQ(s.list_outbox_for_peer(this->alice_.peer_id)->size(), 1u);
  EXPECT_EQ(s.remove_peer(this->bob_.peer_id).error().detail, "no such peer " + this->bob_.peer_id);

  // Pairing again authorizes bob, but his failed item stays Failed.
  ASSERT_TRUE(s.add_paired_peer(this->bob_));  // pairing again revives the peer
  EXPECT_TRUE(*s.is_peer_authorized(this->bob_.peer_id));
  EXPECT_EQ(*s.get_outbound_state(queued), core::TransferState::Failed);
}

// Provider events carry actor "local" and no item id, and list newest first with non-increasing
// times.
TYPED_TEST_P(StoreConformance, AuditListing) {
  auto& s = this->store();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.record_provider_event("provider.test", "n" + std::to_string(i)));
  }
  auto all = *s.list_audit(1'000, std::nullopt);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].outcome, "n2");  // newest first
  EXPECT_EQ(all[0].actor, "local");
  EXPECT_EQ(all[0].item_id, std::nullopt);
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_GE(all[i - 1].occurred_at_millis, all[i].occurred_at_millis);
  }
  EXPECT_EQ(s.list_audit(0, std::nullopt)->size(), 1u);  // limit 0 gives at most one row
  EXPECT_EQ(s.list_audit(2, std::nullopt)->size(), 2u);
  // `before` keeps only rows strictly older than the given time. The result may be empty when
  // every row shares one millisecond.
  auto older = *s.list_audit(1'000, all.back().occurred_at_millis);
  for (const auto& row : older) {
    EXPECT_LT(row.occurred_at_millis, all.back().occurred_at_millis);
  }
}

// A newly enqueued job reads back under its id, with state "queued" and no finish time.
TYPED_TEST_P(StoreConformance, RemoteJobs) {
  auto& s = this->store();
  auto id = *s.enqueue_remote_job("gist_publish", R"({"item_id":"x"})");
  auto job = *s.get_remote_job(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, id);
  EXPECT_EQ(job->kind, "gist_publish");
  EXPECT_EQ(job->state, "queued");
  EXPECT_EQ(job->finished_at_millis, std::nullopt);
}

// Every test defined with TYPED_TEST_P above must be named here; GoogleTest reports any test left
// out.
REGISTER_TYPED_TEST_SUITE_P(StoreConformance, UnknownIdsReadAsNone,
                            FirstOfferIsKeptAndLaterOffersChangeNothing,
                            ChunksAppendAtTheCountWhateverTheirNumber,
                            IncompletePayloadIsNotReadBack, DeliveryOpeningAndBurning,
                            PurgeDestroysContentButKeepsState, DeadlinesRoundTrip, CopyInboundFile,
                            OutboundItemIsCreatedWithItsOutboxEntry,
                            OutboxListsInQueueOrderAndSentItemsNewestFirst,
                            AbortEndsAnUnfinishedItemOnly, RetryAndDropKeepTheState,
                            StagedContentRoundTripsAndIsDiscarded, RosterMembership,
                            RemovingAPeerEndsItsDeliveries, AuditListing, RemoteJobs);

}  // namespace yarvo::support
