// test-deps: yarvo_test_support
// The requests about received items and message threads through the dispatcher, against the
// in-memory store: the sweep before a listing, open and its inline limit, confirm_opened, save_to
// and its destination rule, sealed imports with every refusal, and the message threads.
#include "core/ipc_inbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/sha256.h"
#include "core/blob.h"
#include "core/ipc.h"
#include "proto/encoding.h"
#include "tests/support/files.h"
#include "tests/support/ipc_requests.h"
#include "tests/support/items.h"
#include "tests/support/memory_store.h"
#include "tests/support/temp_dir.h"

namespace yarvo::core {
namespace {

using enum proto::TransferState;
using proto::ErrorCode;
using proto::IpcRequest;
using proto::IpcResult;
using support::MemoryStore;

// The in-memory store does not seal blobs; here a "blob" is the manifest's own encoding, and
// anything that does not decode counts as addressed to another machine.
class SealingStore : public MemoryStore {
 public:
  using MemoryStore::MemoryStore;
  // Accepts any bytes that deserialize as a manifest. Anything else becomes a StoreError, which
  // the tests expect with a "storage port error:" prefix and code RosterInvalid.
  StoreResult<proto::BlobManifest> open_sealed_blob(std::span<const uint8_t> blob) override {
    auto m = proto::BlobManifest::deserialize(blob);
    if (!m) return std::unexpected(StoreError{"the blob is not addressed to this machine"});
    return *m;
  }
};

// A global so that the store's capture-free clock lambda can read it. Tests move it to set
// received and queued times, and the fixture resets it to 1000 at the start of each test.
int64_t g_now = 1000;

class InboxRequests : public ::testing::Test, public support::IpcRequests {
 protected:
  // Every test starts with g_now at 1000 and alice paired under the display name Alice.
  InboxRequests()
      : IpcRequests(store_, source_),
        store_(MemoryStore::Options{"self0000000000000", {}, [] { return g_now; }}) {
    g_now = 1000;
    pair("alice", "Alice");
  }

  void pair(const std::string& id, const std::string& name) {
    // ASSERT_TRUE in a void helper returns only from the helper, so the calling test goes on after
    // a failure here.
    ASSERT_TRUE(store_.add_paired_peer({id, name, std::string(64, 'a'), "age1" + id}));
  }

  // A received item held in full in the given state, with a deadline already past or an hour
  // ahead.
  void receive(const std::string& id, ItemKind kind, const Bytes& content, TransferState state,
               bool past_deadline = false, support::ItemOptions options = {},
               const std::string& peer = "alice") {
    // Creates the item from offer_for's offer, stores the content as one chunk at offset 0, and
    // then sets the state and expiry directly. Transfer rules are bypassed, so any state can be
    // set up. A deadline of 0 seconds is already due; 3600 is an hour ahead.
    ASSERT_TRUE(store_.create_inbound(support::offer_for(id, kind, content, options), peer, peer));
    // An empty payload has no chunk to append.
    if (!content.empty()) {
      ASSERT_TRUE(store_.append_inbound_chunk(id, 0, content));
    }
    ASSERT_TRUE(store_.set_inbound_state(id, state));
    ASSERT_TRUE(store_.set_inbound_expiry(id, clock_.compute_deadline(past_deadline ? 0 : 3600)));
  }
  // Unwraps the store result and then the optional state, so it assumes the item exists.
  TransferState state(const std::string& id) { return **store_.get_inbound_state(id); }

  SealingStore store_;
  support::NoSource source_;
};

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The four items cover the sweep cases: a due delivered file expires, a due message is kept and
// stays readable, a due opened file keeps its state but loses its content, and a secret that is
// not yet due stays Delivered. Views come back in the order the items were received.
TEST_F(InboxRequests, ListingSweepsExpiredFilesButNotMessages) {
  receive("file-due", ItemKind::File, support::make_content(10), Delivered, true);
  receive("msg-due", ItemKind::Message, text_bytes("hi"), Delivered, true);
  receive("reopen-due", ItemKind::File, support::make_content(10), Opened, true);
  receive("file-later", ItemKind::Secret, support::make_content(10), Delivered, false);

  auto views = result_of<std::vector<proto::InboxItemView>>(IpcRequest::InboxList{});
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0].item_id, "file-due");
  EXPECT_EQ(views[0].state, Expired);
  EXPECT_EQ(views[1].state, Delivered);
  EXPECT_EQ(views[2].state, Opened);  // emptied, state kept
  // Passes whether the read fails or returns empty bytes, since either shows that the content is
  // gone.
  EXPECT_FALSE(store_.read_inbound_plaintext("reopen-due").has_value() &&
               !store_.read_inbound_plaintext("reopen-due")->empty());
  EXPECT_EQ(views[3].state, Delivered);
  EXPECT_EQ(views[3].kind, ItemKind::Secret);
  EXPECT_EQ(views[3].peer_id, "alice");
  EXPECT_EQ(views[3].origin_display_name, "Alice");
  EXPECT_EQ(views[3].size_bytes, 10u);
  EXPECT_EQ(views[3].received_at_millis, 1000);
  EXPECT_TRUE(views[3].expires_at_millis.has_value());
  EXPECT_EQ(views[3].hash_hex, base::sha256_hex(support::make_content(10)));
  EXPECT_TRUE(store_.read_inbound_plaintext("msg-due").has_value());

  // An item the sweep cannot bring up to date is reported on standard error; the listing goes on.
  receive("stuck", ItemKind::File, support::make_content(10), Delivered, true);
  // Of all items, only the new due Delivered one needs a state change, so it is the only item
  // reported.
  store_.fail_operation("set_inbound_state", "disk I/O error");
  ::testing::internal::CaptureStderr();
  views = result_of<std::vector<proto::InboxItemView>>(IpcRequest::InboxList{});
  // The expected line shows the nesting: the transfer Storage wrapper, then the store error, then
  // the injected text.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "yarvo-daemon: the expiry sweep skipped inbox item stuck: storage error: storage port "
            "error: disk I/O error\n");
  ASSERT_EQ(views.size(), 5u);
  EXPECT_EQ(views[4].item_id, "stuck");
  EXPECT_EQ(views[4].state, Delivered);
  // A listing that fails is still an error.
  store_.fail_operation("list_inbox_items", "disk I/O error");
  auto e = error_of(IpcRequest::InboxList{});
  EXPECT_EQ(e.code, ErrorCode::Internal);
  EXPECT_EQ(e.message, "storage error: storage port error: disk I/O error");
}

// "a" needs a state change and fails; "b" is opened and only needs purging, so it succeeds under
// the same injected failure.
TEST_F(InboxRequests, SweepReportsAFailedItemAndSweepsTheRest) {
  const auto ignore = [](std::string_view, const TransferError&) {};
  receive("a", ItemKind::File, support::make_content(10), Delivered, true);
  receive("b", ItemKind::File, support::make_content(10), Opened, true);
  // The Delivered item cannot change state; the opened one only loses its content.
  store_.fail_operation("set_inbound_state", "read-only database");
  std::vector<std::string> reported;
  auto r = ipc::expire_due_inbox_items(
      store_, clock_, [&](std::string_view id, const TransferError& error) {
        reported.push_back(std::string(id) + ": " + error.message());
      });
  ASSERT_TRUE(r);
  EXPECT_EQ(reported,
            std::vector<std::string>{"a: storage error: storage port error: read-only database"});
  EXPECT_EQ(state("a"), Delivered);
  EXPECT_TRUE(store_.stored_units("b").empty());  // purged
  store_.fail_operation("list_inbox_items", "read-only database");
  // A failed inbox listing is the one case in which the sweep returns an error.
  EXPECT_FALSE(ipc::expire_due_inbox_items(store_, clock_, ignore));
  store_.clear_failures();
  receive("c", ItemKind::File, support::make_content(10), Delivered, true);
  // After the failures are cleared, the skipped item "a" expires on the next sweep along with the
  // new item "c".
  ASSERT_TRUE(ipc::expire_due_inbox_items(store_, clock_, ignore));
  EXPECT_EQ(state("a"), Expired);
  EXPECT_EQ(state("c"), Expired);
  ASSERT_TRUE(
      ipc::expire_due_inbox_items(store_, clock_, ignore));  // a second sweep changes nothing
}

// Open returns the content without changing the state and without recording an open receipt for
// the sender.
TEST_F(InboxRequests, OpenReturnsContentWithoutMarkingTheItemOpened) {
  const Bytes content = support::make_content(1000);
  receive("in-1", ItemKind::File, content, Delivered);
  EXPECT_EQ(result_of<IpcResult::Open>(IpcRequest::Open{"in-1"}).content_base64,
            proto::to_base64(content));
  EXPECT_EQ(state("in-1"), Delivered);
  EXPECT_TRUE(store_.list_open_receipts_for_peer("alice")->empty());

  receive("offered", ItemKind::File, content, Offered);
  receive("due", ItemKind::File, content, Delivered, true);
  struct Case {
    std::string item_id;
    ErrorCode code;
    std::string message;
  };
  // The due item is refused at open time although no listing has swept it, because open does its
  // own expiry check.
  const Case cases[] = {
      {"offered", ErrorCode::IllegalStateTransition, "illegal transition from Offered to Opened"},
      {"nobody", ErrorCode::ItemNotFound, "no such inbox item: nobody"},
      {"due", ErrorCode::ItemExpired, "item due has expired"},
  };
  for (const Case& c : cases) {
    auto e = error_of(IpcRequest::Open{c.item_id});
    EXPECT_EQ(e.code, c.code) << c.item_id;
    EXPECT_EQ(e.message, c.message);
  }
}

// Content of exactly 41,943,040 bytes still opens; base64 gives (41,943,040 + 2) / 3 × 4 =
// 55,924,056 characters.
TEST_F(InboxRequests, OpenHasAnInlineLimitOfFortyMebibytes) {
  const Bytes content = support::make_content(ipc::kMaxInlineOpenBytes);
  receive("at-limit", ItemKind::File, content, Delivered);
  EXPECT_EQ(result_of<IpcResult::Open>(IpcRequest::Open{"at-limit"}).content_base64.size(),
            (ipc::kMaxInlineOpenBytes + 2) / 3 * 4);

  // Only the recorded size counts: the payload need not be there.
  proto::Offer over = support::offer_for("over", ItemKind::File, {});
  over.size_bytes = ipc::kMaxInlineOpenBytes + 1;
  ASSERT_TRUE(store_.create_inbound(over, "alice", "alice"));
  ASSERT_TRUE(store_.set_inbound_state("over", Delivered));
  auto e = error_of(IpcRequest::Open{"over"});
  EXPECT_EQ(e.code, ErrorCode::FrameTooLarge);
  EXPECT_EQ(e.message,
            "item over is 41943041 bytes \u2014 too large to open inline, save it to a file "
            "instead");
  EXPECT_EQ(state("at-limit"), Delivered);
  EXPECT_EQ(state("over"), Delivered);
}

// Open followed by confirm: the secret becomes Opened, its stored units are removed and one open
// receipt for alice is recorded, after which open refuses it.
TEST_F(InboxRequests, ConfirmOpenedMarksOnceAndBurnsBurnAfterRead) {
  const Bytes content = support::make_content(64);
  receive("burn", ItemKind::Secret, content, Delivered, false,
          {.burn_after_read = true, .notify_on_open = true});
  EXPECT_EQ(result_of<IpcResult::Open>(IpcRequest::Open{"burn"}).content_base64,
            proto::to_base64(content));
  result_of<IpcResult::Ack>(IpcRequest::ConfirmOpened{"burn"});
  EXPECT_EQ(state("burn"), Opened);
  EXPECT_TRUE(store_.stored_units("burn").empty());
  EXPECT_EQ(*store_.list_open_receipts_for_peer("alice"), std::vector<std::string>{"burn"});
  auto e = error_of(IpcRequest::Open{"burn"});
  EXPECT_EQ(e.code, ErrorCode::IllegalStateTransition);
  EXPECT_EQ(e.message, "item burn has already been opened and cannot be opened again");

  receive("again", ItemKind::File, content, Opened);
  uint64_t writes = store_.write_count();
  result_of<IpcResult::Ack>(IpcRequest::ConfirmOpened{"again"});
  // An unchanged write count shows that confirming an item already Opened makes no store write.
  EXPECT_EQ(store_.write_count(), writes);
  EXPECT_EQ(state("again"), Opened);

  receive("fails", ItemKind::File, content, Delivered);
  // With mark_inbound_opened failing, the outcome is internal with the storage wrapper's text, and
  // the item stays Delivered.
  store_.fail_operation("mark_inbound_opened", "database is locked");
  e = error_of(IpcRequest::ConfirmOpened{"fails"});
  EXPECT_EQ(e.code, ErrorCode::Internal);
  EXPECT_EQ(e.message, "storage error: storage port error: database is locked");
  EXPECT_EQ(state("fails"), Delivered);
}

class SaveTo : public InboxRequests {
 protected:
  support::TempDir dir_;
};

// The reported size, the new state and the written bytes are all checked against the 5000-byte
// content.
TEST_F(SaveTo, WritesTheFileAndMarksItOpened) {
  const Bytes content = support::make_content(5000);
  receive("f", ItemKind::File, content, Delivered);
  const auto dest = dir_ / "out.bin";
  EXPECT_EQ(result_of<IpcResult::Saved>(IpcRequest::SaveTo{"f", dest.string()}).size_bytes, 5000u);
  EXPECT_EQ(state("f"), Opened);
  EXPECT_EQ(support::read_bytes(dest), content);
}

TEST_F(SaveTo, RefusesNonFilesAndDestinationsWithoutAFileName) {
  receive("secret", ItemKind::Secret, support::make_content(10), Delivered);
  receive("msg", ItemKind::Message, text_bytes("hello"), Delivered);
  for (std::string id : {"secret", "msg"}) {
    // Secrets and messages are refused by kind before the destination is looked at, and they stay
    // Delivered.
    auto e = error_of(IpcRequest::SaveTo{id, (dir_ / "x").string()});
    EXPECT_EQ(e.code, ErrorCode::ItemRejectedByPolicy);
    EXPECT_EQ(e.message, "item " + id + " is not a file \u2014 only files can be saved to disk");
    EXPECT_EQ(state(id), Delivered);
  }

  receive("f", ItemKind::File, support::make_content(10), Delivered);
  // Each path fails the destination check: the empty and relative ones are not absolute, "/" and
  // the one ending in a separator have no file name, and "/tmp/.." and "/tmp/." end in a dot name.
  for (std::string dest :
       std::vector<std::string>{"", "relative/out.bin", "out.bin", "/", "/tmp/..", "/tmp/.",
                                (dir_ / "sub" / "").string()}) {
    auto e = error_of(IpcRequest::SaveTo{"f", dest});
    EXPECT_EQ(e.code, ErrorCode::Internal) << dest;
    EXPECT_EQ(e.message, "the save destination must be an absolute file path") << dest;
  }
  EXPECT_EQ(state("f"), Delivered);
}

TEST_F(SaveTo, AFailedCopyLeavesTheItemUnopened) {
  receive("f", ItemKind::File, support::make_content(10), Delivered);
  // The injected copy failure keeps the store's own text and appends the retry note; the state
  // stays Delivered, so the second attempt after clear_failures succeeds.
  store_.fail_operation("copy_inbound_file_to", "no space left on device");
  auto e = error_of(IpcRequest::SaveTo{"f", (dir_ / "out").string()});
  EXPECT_EQ(e.code, ErrorCode::Internal);
  EXPECT_EQ(e.message,
            "storage port error: no space left on device \u2014 the item was left unopened, safe "
            "to retry");
  EXPECT_EQ(state("f"), Delivered);

  store_.clear_failures();
  EXPECT_EQ(
      result_of<IpcResult::Saved>(IpcRequest::SaveTo{"f", (dir_ / "out").string()}).size_bytes,
      10u);
}

// ---- Sealed imports ----

proto::BlobManifest manifest_for(const std::string& id, ItemKind kind, const Bytes& content,
                                 const std::string& origin = "alice") {
  // Builds a manifest whose size and hash agree with its content; the tests then change one field
  // at a time.
  proto::BlobManifest m;
  m.item_id = proto::ItemId(id);
  m.origin_peer_id = proto::PeerId(origin);
  m.kind = kind;
  m.name = "note.txt";
  m.size_bytes = content.size();
  m.hash = base::sha256_hex(content);
  m.ttl_secs = 3600;
  m.content = content;
  return m;
}

// Under SealingStore the blob is just the serialized manifest, base64-encoded as the request
// carries it.
std::string blob_text(const proto::BlobManifest& m) { return proto::to_base64(m.serialize()); }

// A fresh import ends Delivered with the full content, and its deadline belongs to the current
// clock session and is not yet due with a ttl of 3600. Importing the same blob again is refused.
TEST_F(InboxRequests, ImportSealedRecordsTheItemAsDelivered) {
  const Bytes content = support::make_content(3000);
  auto m = manifest_for("sealed-1", ItemKind::File, content);
  auto view = result_of<proto::SealedImportView>(IpcRequest::ImportSealed{blob_text(m)});
  EXPECT_EQ(view.item_id, "sealed-1");
  EXPECT_EQ(view.origin_peer_id, "alice");
  EXPECT_EQ(view.kind, ItemKind::File);
  EXPECT_EQ(view.name, "note.txt");
  EXPECT_EQ(view.size_bytes, 3000u);
  EXPECT_EQ(state("sealed-1"), Delivered);
  EXPECT_EQ(*store_.read_inbound_plaintext("sealed-1"), content);
  auto deadline = store_.get_inbound_expiry("sealed-1");
  ASSERT_TRUE(deadline && *deadline);
  EXPECT_EQ((*deadline)->session_id, clock_.session_id());
  EXPECT_FALSE(clock_.is_expired(**deadline));

  auto e = error_of(IpcRequest::ImportSealed{blob_text(m)});
  EXPECT_EQ(e.code, ErrorCode::IllegalStateTransition);
  EXPECT_EQ(e.message, "item sealed-1 has already been imported");
}

TEST_F(InboxRequests, ImportSealedChecksWhatItCompletes) {
  ASSERT_TRUE(store_.add_paired_peer({"bob", "Bob", std::string(64, 'c'), "age1bob"}));
  // A Message declared at 5 bytes that carries 100,000.
  auto stuffed = manifest_for("stuffed", ItemKind::Message, text_bytes("hello"));
  // The hash is recomputed from the new content, so only the declared size of 5 disagrees.
  stuffed.content = support::make_content(100'000);
  stuffed.hash = base::sha256_hex(stuffed.content);
  auto shorter = manifest_for("shorter", ItemKind::File, support::make_content(10));
  // Content cut to 4 of the declared 10 bytes, with the hash again matching the shorter content.
  shorter.content.resize(4);
  shorter.hash = base::sha256_hex(shorter.content);

  // An item alice began to send over the network, then blobs for it that differ.
  const Bytes content = support::make_content(300);
  // "known" is on record from alice in Transferring with the name "note.txt"; each blob below
  // differs from that record in one respect.
  receive("known", ItemKind::File, content, Transferring, false, {.name = "note.txt"});
  auto from_bob = manifest_for("known", ItemKind::File, content, "bob");
  auto renamed = manifest_for("known", ItemKind::File, content);
  renamed.name = "other.txt";
  // Content that differs from the recorded 300 bytes, used for the "another hash" case.
  auto other_content = manifest_for("known", ItemKind::File, support::make_content(300, 9));
  auto as_secret = manifest_for("known", ItemKind::Secret, content);

  struct Case {
    std::string name;
    proto::BlobManifest manifest;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"more than declared", stuffed, ErrorCode::HashMismatch,
       "the sealed blob carries 100000 bytes but its manifest declares 5"},
      {"less than declared", shorter, ErrorCode::HashMismatch,
       "the sealed blob carries 4 bytes but its manifest declares 10"},
      {"another peer", from_bob, ErrorCode::PeerNotAuthorized,
       "item known does not belong to the peer that referenced it"},
      {"another name", renamed, ErrorCode::IllegalStateTransition,
       "an offer for item known does not match the one already on record"},
      {"another hash", other_content, ErrorCode::IllegalStateTransition,
       "an offer for item known does not match the one already on record"},
      {"another kind", as_secret, ErrorCode::IllegalStateTransition,
       "an offer for item known does not match the one already on record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = error_of(IpcRequest::ImportSealed{blob_text(c.manifest)});
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
  // Refused new items leave no record, and the known item keeps its Transferring state.
  EXPECT_FALSE(*store_.get_inbound_state("stuffed"));
  EXPECT_FALSE(*store_.get_inbound_state("shorter"));
  EXPECT_EQ(state("known"), Transferring);

  // The same offer from the same peer completes it.
  auto same = manifest_for("known", ItemKind::File, content);
  EXPECT_EQ(result_of<proto::SealedImportView>(IpcRequest::ImportSealed{blob_text(same)}).item_id,
            "known");
  EXPECT_EQ(state("known"), Delivered);
  EXPECT_EQ(*store_.read_inbound_plaintext("known"), content);
}

// Cases run in order: the last one repeats the bad-hash blob and relies on the one before it
// leaving item "bad" Failed.
TEST_F(InboxRequests, ImportSealedRefusals) {
  auto good = manifest_for("x", ItemKind::Message, text_bytes("hello"));
  // "mallory" was never paired, so the roster check refuses this blob.
  auto stranger = manifest_for("s", ItemKind::File, text_bytes("a"), "mallory");
  // 16,385 bytes, one more than the message limit named in the expected text.
  auto too_big = manifest_for("big", ItemKind::Message, support::make_content(16'385));
  auto bad_hash = good;
  bad_hash.item_id = proto::ItemId("bad");
  bad_hash.hash = base::sha256_hex(text_bytes("other"));
  struct Case {
    std::string blob;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"not base64!", ErrorCode::Internal,
       "sealed blob is not valid base64: not canonical standard Base64 with padding"},
      {proto::to_base64(text_bytes("xx")), ErrorCode::RosterInvalid,
       "storage port error: the blob is not addressed to this machine"},
      {blob_text(stranger), ErrorCode::PeerNotAuthorized,
       "the sealed blob's origin peer is not in this machine's roster"},
      {blob_text(too_big), ErrorCode::ItemRejectedByPolicy,
       "policy denied this import: a Message item may not exceed 16384 bytes (16385 given)"},
      {blob_text(bad_hash), ErrorCode::HashMismatch,
       "the sealed blob's contents do not match its manifest hash"},
      // A failed hash check leaves the item Failed: importing it again is refused.
      {blob_text(bad_hash), ErrorCode::Internal, "illegal state during import: item bad is Failed"},
  };
  for (const Case& c : cases) {
    auto e = error_of(IpcRequest::ImportSealed{c.blob});
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
  // Policy refusals create no item.
  for (std::string id : {"s", "big"}) EXPECT_FALSE(*store_.get_inbound_state(id));

  // When is_peer_authorized itself fails, the policy cannot be evaluated, so the outcome is
  // internal rather than PeerNotAuthorized.
  store_.fail_operation("is_peer_authorized", "database is locked");
  auto e = error_of(IpcRequest::ImportSealed{blob_text(good)});
  EXPECT_EQ(e.code, ErrorCode::Internal);
  EXPECT_EQ(e.message,
            "policy denied this import: could not evaluate policy: storage port error: database "
            "is locked");
}

TEST_F(InboxRequests, ImportSealedCompletesAnItemKnownFromTheNetwork) {
  const Bytes content = support::make_content(100'000);
  auto m = manifest_for("held", ItemKind::File, content);
  // The offer on record is the blob's: same peer, kind, name, size and hash.
  proto::Offer offer = support::offer_for("held", ItemKind::File, content, {.name = "note.txt"});

  // Waiting for the user's decision: the import completes it.
  ASSERT_TRUE(store_.create_inbound(offer, "alice", "alice"));
  result_of<proto::SealedImportView>(IpcRequest::ImportSealed{blob_text(m)});
  EXPECT_EQ(state("held"), Delivered);

  // An interrupted transfer holds part of the content: the blob's whole content replaces it.
  m.item_id = proto::ItemId("partial");
  offer.item_id = proto::ItemId("partial");
  ASSERT_TRUE(store_.create_inbound(offer, "alice", "alice"));
  ASSERT_TRUE(store_.set_inbound_state("partial", Transferring));
  // Only the first 32,768 of 100,000 bytes are held; after the import the item holds the blob's
  // whole content.
  ASSERT_TRUE(store_.append_inbound_chunk("partial", 0, std::span(content).first(32'768)));
  result_of<proto::SealedImportView>(IpcRequest::ImportSealed{blob_text(m)});
  EXPECT_EQ(state("partial"), Delivered);
  EXPECT_EQ(*store_.read_inbound_plaintext("partial"), content);

  // Accepted but not yet transferring: refused.
  m.item_id = proto::ItemId("accepted");
  offer.item_id = proto::ItemId("accepted");
  ASSERT_TRUE(store_.create_inbound(offer, "alice", "alice"));
  // Accepted is not a state an import completes, so it ends as an internal "illegal state during
  // import".
  ASSERT_TRUE(store_.set_inbound_state("accepted", Accepted));
  auto e = error_of(IpcRequest::ImportSealed{blob_text(m)});
  EXPECT_EQ(e.code, ErrorCode::Internal);
  EXPECT_EQ(e.message, "illegal state during import: item accepted is Accepted");
}

TEST(ImportError, MapTransitionNestsTheTransferText) {
  auto e = blob::map_transition(
      TransferError{TransferError::IllegalTransition{TransitionError{Delivered, Accepted}}});
  // The mapped error keeps the full transfer text, nested inside the storage wrappers.
  EXPECT_EQ(e.message(),
            "storage error: storage port error: illegal state transition: illegal transition "
            "from Delivered to Accepted");
}

// ---- Messages ----

TEST_F(InboxRequests, MessagesGatherReceivedAndSentInTimeOrder) {
  // Times are set per item: m-bob at 100, m-offered at 200, and m-in, the sent reply and f-in all
  // at 300. Alice is marked reachable.
  pair("bob", "Bob");
  store_.set_reachable("alice", true, 1);
  g_now = 300;
  // The lone 0xFF byte is invalid UTF-8 and shows up in the body as U+FFFD.
  receive("m-in", ItemKind::Message, text_bytes("caf\xC3\xA9 \xFF!"), Delivered);
  g_now = 200;
  receive("m-offered", ItemKind::Message, text_bytes("unseen"), Offered, false,
          {.name = "a message"});
  g_now = 300;
  auto staged = store_.stage_outbound_content(text_bytes("reply"));
  ASSERT_TRUE(staged);
  auto sent = store_.create_and_enqueue_outbound(
      support::outbound_item("alice", ItemKind::Message, text_bytes("reply"), *staged), "local");
  ASSERT_TRUE(sent);
  receive("f-in", ItemKind::File, support::make_content(3), Delivered);  // not a message
  g_now = 100;
  std::string long_body;
  // 200 two-byte characters make 400 bytes; the 120-character preview is the first 240 bytes.
  for (int i = 0; i < 200; ++i) long_body += "\xC3\xA9";
  receive("m-bob", ItemKind::Message, text_bytes(long_body), Opened, false, {}, "bob");

  auto thread = result_of<std::vector<proto::MessageView>>(IpcRequest::MessageThread{"alice"});
  ASSERT_EQ(thread.size(), 3u);
  EXPECT_EQ(thread[0].item_id, "m-offered");
  EXPECT_EQ(thread[0].body, "a message");  // not delivered: its name
  EXPECT_EQ(thread[0].at_millis, 200);
  EXPECT_EQ(thread[1].item_id, "m-in");  // equal times: received before sent
  EXPECT_EQ(thread[1].body, "caf\xC3\xA9 \xEF\xBF\xBD!");
  EXPECT_FALSE(thread[1].outbound);
  EXPECT_EQ(thread[1].state, Delivered);
  EXPECT_EQ(thread[2].item_id, *sent);
  EXPECT_TRUE(thread[2].outbound);
  EXPECT_EQ(thread[2].body, "reply");
  EXPECT_EQ(thread[2].peer_id, "alice");
  EXPECT_EQ(thread[2].state, Queued);
  EXPECT_TRUE(
      result_of<std::vector<proto::MessageView>>(IpcRequest::MessageThread{"ALICE"}).empty());

  // Removing bob keeps his messages, so his thread remains and shows his id as its name.
  ASSERT_TRUE(store_.remove_peer("bob"));
  auto threads = result_of<std::vector<proto::MessageThreadView>>(IpcRequest::MessageThreads{});
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].peer_id, "alice");  // newest first
  EXPECT_EQ(threads[0].display_name, "Alice");
  EXPECT_TRUE(threads[0].reachable);
  EXPECT_EQ(threads[0].count, 3u);
  EXPECT_EQ(threads[0].last_body, "reply");  // equal times: the later one in order wins
  EXPECT_EQ(threads[0].last_at_millis, 300);
  EXPECT_EQ(threads[1].peer_id, "bob");
  EXPECT_EQ(threads[1].display_name, "bob");  // no longer in the roster
  EXPECT_FALSE(threads[1].reachable);
  EXPECT_EQ(threads[1].last_body, long_body.substr(0, 240));  // 120 characters, not bytes
  EXPECT_EQ(threads[1].count, 1u);

  // list_sent_items fails after the received messages are gathered. The text has no "storage
  // error:" prefix because the store error is passed on directly.
  store_.fail_operation("list_sent_items", "database is locked");
  auto e = error_of(IpcRequest::MessageThreads{});
  EXPECT_EQ(e.code, ErrorCode::Internal);
  EXPECT_EQ(e.message, "storage port error: database is locked");
}

TEST(Utf8Lossy, ReplacesEachInvalidSequenceAndCutsPreviewsByCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each case pins one rule: valid multi-byte text is copied unchanged, a stray continuation byte
  // becomes one replacement, and truncated sequences become one replacement each.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // one truncated sequence, one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipc::utf8_lossy(proto::as_bytes(c.in)), c.out);
  }
}

}  // namespace
}  // namespace yarvo::core
