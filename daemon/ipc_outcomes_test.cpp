// test-deps: yarvo_test_support
// Roster and sealed-blob requests through the dispatcher against the database store, where rosters
// are really signed and blobs really sealed: one machine's export is another's import.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "base/sha256.h"
#include "core/ipc.h"
#include "crypto/identity.h"
#include "daemon/file_source.h"
#include "daemon/sqlite_store.h"
#include "proto/encoding.h"
#include "store/connection.h"
#include "store/test_util.h"
#include "tests/support/ipc_requests.h"

namespace yarvo::daemon {
namespace {

namespace fs = std::filesystem;
using proto::ErrorCode;
using proto::IpcRequest;
using proto::IpcResult;

// Builds the roster entry under which another machine trusts `identity`: its fingerprint as peer
// id, the given display name, its signing public key as hex and its sealing recipient. All four
// fields come from one identity, because PairComplete refuses an id that is not the fingerprint of
// the signing key.
core::NewRosterPeer peer_of(const crypto::Identity& identity, const std::string& name) {
  return {identity.fingerprint(), name, proto::to_hex(identity.signing_public_key()),
          identity.public_identity().recipient};
}

// One machine: its store in a directory of its own, served by the dispatcher.
struct Machine : support::IpcRequests {
  // The base class is built before any member, so it gets references to `store` and `source`
  // before they exist and may only keep them, not use them, while it is constructed.
  Machine()
      : IpcRequests(store, source),
        store(store::connection::open(dir / "yarvo.sqlite").value(), dir / "payloads", identity),
        source(identity, store.staging_dir()) {}

  // Pairing is one-way: only this machine's roster gains `other`. Tests call it on each side that
  // must accept the other's blobs.
  void pair_with(const Machine& other, const std::string& name) {
    ASSERT_TRUE(store.add_paired_peer(peer_of(other.identity, name)));
  }
  // A file item queued for `to`, sealed for it, as Base64 text.
  std::string sealed_item_for(const Machine& to, const core::Bytes& content, std::string* id) {
    // The SHA-256 of the content is recorded as hash_hex. The item's source is the store's staged
    // copy, not the caller's bytes.
    base::Sha256 hash;
    hash.update(content);
    auto staged = store.stage_outbound_content(content).value();
    // The item is addressed to the recipient's fingerprint with a one-hour TTL (3600 s) and the
    // fixed name "notes.txt" that the import test checks.
    core::NewOutboundItem item{.peer_id = to.identity.fingerprint(),
                               .name = "notes.txt",
                               .hash_hex = hash.finish_hex(),
                               .source = staged,
                               .size_bytes = content.size(),
                               .ttl_secs = 3600,
                               .kind = proto::ItemKind::File};
    *id = store.create_and_enqueue_outbound(item, "local").value();
    // The new item id goes back through `id` so the caller can match it on the other machine. Each
    // `value()` assumes its step succeeded. The sealed bytes go out as Base64 text, the form that
    // ImportSealed takes.
    return proto::to_base64(store.build_sealed_blob(*id).value());
  }

  // Members are built in declaration order, so `dir` and `identity` exist before `store` opens its
  // database under `dir`, and `store` exists before `source` asks for its staging dir.
  store::testing::TempDir dir;
  crypto::Identity identity = crypto::Identity::generate();
  SqliteStore store;
  FilePathSource source;
};

// One blob and three machines: only its addressee can import it, only once, and only while the
// sender is still in the addressee's roster.
TEST(IpcWithDatabaseStore, SealedBlobTravelsToItsRecipientOnly) {
  Machine sender, recipient, stranger;
  sender.pair_with(recipient, "recipient");
  recipient.pair_with(sender, "sender");
  stranger.pair_with(sender, "sender");
  const core::Bytes content{'h', 'e', 'l', 'l', 'o', '\n'};
  std::string id;
  const std::string blob = sender.sealed_item_for(recipient, content, &id);

  // The import reports the sender's own item id and fingerprint, so both machines name the item by
  // the same id.
  auto view = recipient.result_of<proto::SealedImportView>(IpcRequest::ImportSealed{blob});
  EXPECT_EQ(view.item_id, id);
  EXPECT_EQ(view.origin_peer_id, sender.identity.fingerprint());
  EXPECT_EQ(view.name, "notes.txt");
  EXPECT_EQ(view.size_bytes, content.size());
  auto inbox = recipient.result_of<std::vector<proto::InboxItemView>>(IpcRequest::InboxList{});
  ASSERT_EQ(inbox.size(), 1u);
  // Importing alone puts the item in the inbox as Delivered, with an expiry time.
  EXPECT_EQ(inbox[0].state, proto::TransferState::Delivered);
  EXPECT_TRUE(inbox[0].expires_at_millis.has_value());
  // Open hands the content back as Base64, compared here with the Base64 of the six original
  // bytes.
  EXPECT_EQ(recipient.result_of<IpcResult::Open>(IpcRequest::Open{id}).content_base64,
            proto::to_base64(content));

  // A second import of the same blob is a state transition the item cannot make, and the message
  // names the item.
  auto again = recipient.call(IpcRequest::ImportSealed{blob});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, ErrorCode::IllegalStateTransition);
  EXPECT_EQ(again.error().message, "item " + id + " has already been imported");

  // Addressed to another machine: the blob cannot be opened there.
  auto elsewhere = stranger.call(IpcRequest::ImportSealed{blob});
  ASSERT_FALSE(elsewhere.has_value());
  // The stranger does trust the sender, so this code shows that a blob sealed for another machine
  // fails as RosterInvalid, not as an unauthorised sender.
  EXPECT_EQ(elsewhere.error().code, ErrorCode::RosterInvalid);
  // The failed import leaves nothing in the stranger's inbox.
  EXPECT_TRUE(stranger.store.list_inbox_items().value().empty());

  // A sender that left the recipient's roster is not trusted any more.
  std::string second;
  // The blob is sealed while the sender is still paired, and the sender is removed afterwards, so
  // the refusal shows that trust is checked when the blob is imported.
  const std::string later = sender.sealed_item_for(recipient, content, &second);
  ASSERT_TRUE(recipient.store.remove_peer(sender.identity.fingerprint()));
  auto refused = recipient.call(IpcRequest::ImportSealed{later});
  ASSERT_FALSE(refused.has_value());
  // An unknown sender gives PeerNotAuthorized, unlike a blob addressed elsewhere (RosterInvalid).
  EXPECT_EQ(refused.error().code, ErrorCode::PeerNotAuthorized);
}

// The lead's roster of two peers is exported signed and imported by a member whose roster starts
// empty.
TEST(IpcWithDatabaseStore, SignedRosterExportIsImportedElsewhere) {
  Machine lead, member, desk, phone;
  lead.pair_with(desk, "desk");
  lead.pair_with(phone, "phone");

  const std::string json =
      lead.result_of<IpcResult::RosterExport>(IpcRequest::RosterExport{}).signed_roster_json;
  auto summary = member.result_of<proto::RosterImportSummaryView>(IpcRequest::RosterImport{json});
  // The summary names the key that signed the document, which is the lead's signing key.
  EXPECT_EQ(summary.signer_verifying_key_hex, proto::to_hex(lead.identity.signing_public_key()));
  EXPECT_EQ(summary.added, 2u);
  // Added plus skipped equals the document's peer count; from an empty roster both peers are
  // added.
  EXPECT_EQ(summary.added + summary.skipped_existing, summary.peer_count);
  auto roster = member.result_of<std::vector<proto::RosterPeerView>>(IpcRequest::RosterList{});
  ASSERT_EQ(roster.size(), 2u);
  for (const auto& peer : roster) {
    // Each listed peer's short fingerprint is derived from its id by short_fingerprint.
    EXPECT_EQ(peer.fingerprint_short, core::ipc::short_fingerprint(peer.peer_id));
  }

  // Importing the same export again adds no one.
  summary = member.result_of<proto::RosterImportSummaryView>(IpcRequest::RosterImport{json});
  EXPECT_EQ(summary.added, 0u);

  // A changed document no longer verifies; neither does text that is no roster at all.
  std::string tampered = json;
  // The first "desk" becomes "dusk", same length, so the text stays well-formed and only the
  // signature check can catch the change.
  auto at = tampered.find("desk");
  ASSERT_NE(at, std::string::npos);
  tampered.replace(at, 4, "dusk");
  for (const std::string& bad : {tampered, std::string("not json")}) {
    auto r = member.call(IpcRequest::RosterImport{bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::RosterInvalid);
    // Both failures are RosterInvalid with the store layer's "storage port error: " prefix kept;
    // the streamed message shows which text failed.
    EXPECT_TRUE(r.error().message.starts_with("storage port error: ")) << r.error().message;
  }
  // Neither failed import changed the two peers already stored.
  EXPECT_EQ(member.store.list_roster_peers().value().size(), 2u);
}

// Four malformed or mismatched PairComplete requests against an empty roster, each refused with
// Internal and an exact message, before one correct request is stored.
TEST(IpcWithDatabaseStore, PairCompleteStoresOnlyKeysBoundToThePeerId) {
  Machine m, peer, other;
  const std::string id = peer.identity.fingerprint();
  const std::string key = proto::to_hex(peer.identity.signing_public_key());
  const std::string sealing = peer.identity.public_identity().recipient;
  struct Case {
    std::string name;
    IpcRequest::PairComplete request;
    std::string text;
  };
  // Case one drops the first hex digit (63 left), case two has 64 non-hex digits, case three has
  // an unparsable sealing key, and case four has a valid key from another machine, so the id is
  // not its fingerprint.
  const Case cases[] = {
      {"signing key of 63 digits",
       {id, "Peer", key.substr(1), sealing},
       "signing key of peer " + id + " is not 64 hex digits of an Ed25519 public key"},
      {"signing key not hex",
       {id, "Peer", std::string(64, 'g'), sealing},
       "signing key of peer " + id + " is not 64 hex digits of an Ed25519 public key"},
      {"sealing key that does not parse",
       {id, "Peer", key, "age1x"},
       "sealing key of peer " + id + " is not a valid age recipient"},
      {"another machine's signing key",
       {id, "Peer", proto::to_hex(other.identity.signing_public_key()), sealing},
       "peer id " + id + " is not the fingerprint of its signing key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m.call(c.request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_EQ(r.error().message, c.text);
  }
  // None of the refused requests reached the roster.
  EXPECT_TRUE(m.store.list_roster_peers().value().empty());

  // The peer under its own keys is stored, and the roster still exports.
  ASSERT_TRUE(m.call(IpcRequest::PairComplete{id, "Peer", key, sealing}).has_value());
  EXPECT_EQ(m.store.list_roster_peers().value().size(), 1u);
  // The roster still exports after the stored pair is added.
  EXPECT_TRUE(m.call(IpcRequest::RosterExport{}).has_value());
}

// A Send whose path is a FIFO or /dev/zero must be refused without reading it. The call runs on
// its own thread so a hang shows up as a timeout and not as a stuck test.
TEST(IpcWithDatabaseStore, SendRefusesASourceThatIsNoRegularFile) {
  Machine m, peer;
  m.pair_with(peer, "peer");
  const fs::path fifo = m.dir / "fifo";
  // A FIFO with no writer blocks any open or read on it, which is what the refusal must avoid.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    // `std::launch::async` forces a new thread, so wait_for below measures the real call.
    auto call = std::async(std::launch::async, [&] {
      return m.call(IpcRequest::Send{peer.identity.fingerprint(), path, "x", 60, false, false});
    });
    // After 20 seconds the failure is recorded and the blocked thread is released before
    // call.get(), which would otherwise wait for ever.
    if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the request is still reading its source";
      // A writer that comes and goes ends a wait on the FIFO; nothing ends one on the device.
      if (path != fifo.string()) std::_Exit(1);
      ::close(::open(fifo.c_str(), O_WRONLY));
    }
    auto r = call.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::ItemRejectedByPolicy);
    // The message names the path and ends in an em dash and "send denied".
    EXPECT_EQ(r.error().message, path + " is not a regular file \u2014 send denied");
  }
  // Neither refused Send created a sent item.
  EXPECT_TRUE(m.store.list_sent_items().value().empty());
}

// Inline content is kept only until its delivery ends. A retry after that cannot read it again and
// says so, without naming where it was kept, and leaves the old item as it was; while the copy is
// still kept (a cancelled item keeps it) the retry queues it.
TEST(IpcWithDatabaseStore, RetryOfInlineContentThatIsNoLongerKeptIsRefused) {
  Machine m, peer;
  m.pair_with(peer, "peer");
  // Both inline kinds, Secret and File, follow the same retry rules.
  for (proto::ItemKind kind : {proto::ItemKind::Secret, proto::ItemKind::File}) {
    SCOPED_TRACE(proto::debug_name(kind));
    // Each call queues a new inline item of the current kind from the same Base64 text, with a
    // 600-second TTL.
    auto send = [&] {
      return m
          .result_of<IpcResult::Send>(IpcRequest::SendInline{peer.identity.fingerprint(), "pin",
                                                             kind, "MTIzNA==", 600, false, false})
          .item_id;
    };
    const std::string kept = send();
    // A cancelled item keeps its staged copy, so its retry must succeed.
    ASSERT_TRUE(m.store.abort_outbound(kept, "local"));
    auto retried = m.call(IpcRequest::SentRetry{kept});
    EXPECT_TRUE(retried.has_value()) << retried.error().message;

    const std::string gone = send();
    // Marking the item Expired and discarding its staged source leaves a delivery that has ended
    // and content that is no longer kept.
    ASSERT_TRUE(m.store.set_outbound_state(gone, proto::TransferState::Expired));
    ASSERT_TRUE(m.store.discard_staged_source(gone));
    // The sent list is read before the refused retry and compared afterwards to show the old item
    // was left as it was.
    const auto before = m.store.list_sent_items().value();
    auto error = m.error_of(IpcRequest::SentRetry{gone});
    EXPECT_EQ(error.code, ErrorCode::ItemExpired);
    EXPECT_EQ(error.message, "item " + gone +
                                 " cannot be retried: its content is no longer kept \u2014 send "
                                 "it again as a new item");
    // The error message tested above names only the item id, not where its content was kept.
    EXPECT_EQ(m.store.list_sent_items().value(), before);
  }
}

}  // namespace
}  // namespace yarvo::daemon
