// test-deps: yarvo_test_support
#include "core/remote.h"

#include <gtest/gtest.h>

#include "crypto/identity.h"
#include "proto/encoding.h"
#include "tests/support/memory_store.h"

namespace yarvo::core {
namespace {

// Peer id of this machine given to every `RecordingStore`, and the local fingerprint for previews
// where that fingerprint matters to no entry.
constexpr std::string_view kSelf = "5e1f5e1f5e1f5e1f";

// The in-memory store, plus the two operations it does not model: a roster import that records
// the text it was given, and a sealed blob made of the item id.
class RecordingStore : public support::MemoryStore {
 public:
  // `self_options` is static so that it can build the base's options in the member initializer,
  // before the base exists.
  RecordingStore() : MemoryStore(self_options()) {}
  static Options self_options() {
    Options options;
    options.self_peer_id = std::string(kSelf);
    return options;
  }
  StoreResult<RosterImportSummary> import_signed_roster(std::string_view json) override {
    imported.emplace_back(json);
    return RosterImportSummary{"signer", 3, 2, 1};
  }
  // Only "known" has a blob; any other id gives a `StoreError` whose text the gist test expects
  // after the "storage port error: " prefix.
  StoreResult<Bytes> build_sealed_blob(std::string_view item_id) override {
    if (item_id != "known")
      return std::unexpected(StoreError{"no outbound item " + std::string(item_id)});
    return Bytes{'b', 'l', 'o', 'b'};
  }
  std::vector<std::string> imported;
};

// Gives the same answer on every call, so one fetch can serve a preview and then an apply, and
// records each locator it was asked for.
class FakeFetch : public RemoteFetch {
 public:
  explicit FakeFetch(std::expected<Bytes, std::string> answer) : answer_(std::move(answer)) {}
  std::expected<Bytes, std::string> fetch(const RemoteLocator& locator) override {
    asked.push_back(locator);
    return answer_;
  }
  std::vector<RemoteLocator> asked;

 private:
  std::expected<Bytes, std::string> answer_;
};

class FakePublisher : public SnippetPublisher {
 public:
  std::expected<proto::GistPublishedView, std::string> publish_private(
      std::string_view file_name, std::span<const uint8_t> content) override {
    // The call is recorded before `fail` is checked, so a refused publish still appears in
    // `published`.
    published.emplace_back(std::string(file_name), std::string(content.begin(), content.end()));
    if (fail) return std::unexpected(*fail);
    return proto::GistPublishedView{"https://gist/1", "1"};
  }
  std::optional<std::string> fail;
  std::vector<std::pair<std::string, std::string>> published;
};

// Each `Machine` generates a fresh identity; `entry` and `peer` both use its fingerprint as the
// peer id, the roster form holding the raw key and the store form its hex.
struct Machine {
  crypto::Identity id = crypto::Identity::generate();
  crypto::RosterEntry entry(std::string name) const {
    return {id.fingerprint(), std::move(name), id.signing_public_key(),
            id.public_identity().recipient};
  }
  NewRosterPeer peer(std::string name) const {
    return {id.fingerprint(), std::move(name), proto::to_hex(id.signing_public_key()),
            id.public_identity().recipient};
  }
};

// Returns the signed roster in its serialized text form, as bytes, which is what a fetch yields.
Bytes signed_document(const Machine& signer, std::vector<crypto::RosterEntry> entries) {
  auto roster = crypto::SignedRoster::sign(signer.id, std::move(entries));
  EXPECT_TRUE(roster);
  std::string out;
  roster->serialize(out);
  return Bytes(out.begin(), out.end());
}

// The single locator every fetch is given; tests check the fetch was asked for exactly this one.
const RemoteLocator kLocator{"github", "team/roster/roster.json", "stable"};

TEST(RemotePreview, CountsWhatAnApplyWouldAdd) {
  Machine signer, alice, bob, carol;
  RecordingStore store;
  // The signer is a member, its key stored in upper case; bob was removed.
  auto signer_peer = signer.peer("signer");
  // Upper-casing the stored key and still expecting `known_signer` shows that the signer match
  // ignores hex case.
  for (char& c : signer_peer.signing_key_hex) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(store.add_paired_peer(signer_peer));
  ASSERT_TRUE(store.add_paired_peer(alice.peer("alice")));
  ASSERT_TRUE(store.add_paired_peer(bob.peer("bob")));
  // Bob is added and then removed, so his entry counts as an add again.
  ASSERT_TRUE(store.remove_peer(bob.id.fingerprint()));

  // `me` is never added to the store; passing its fingerprint as the local one makes its entry
  // count as present.
  Machine me;  // this machine: the document lists it too
  std::vector<crypto::RosterEntry> entries = {alice.entry("alice"), bob.entry("bob"),
                                              carol.entry("carol"), carol.entry("carol again"),
                                              me.entry("me")};
  FakeFetch fetch(signed_document(signer, entries));
  auto preview = remote::preview_roster(fetch, store, kLocator, me.id.fingerprint());
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(fetch.asked, std::vector<RemoteLocator>{kLocator});
  EXPECT_EQ(preview->signer_verifying_key_hex, proto::to_hex(signer.id.signing_public_key()));
  EXPECT_TRUE(preview->known_signer);
  // The flag marks an entry already present. Alice is stored and `me` is local; Bob was removed
  // and Carol is new, so both are adds. The second Carol entry, with the same peer id, counts as
  // present because the first one would add it.
  const std::vector<RosterEntryPreview> expected = {
      {alice.id.fingerprint(), "alice", true},  {bob.id.fingerprint(), "bob", false},
      {carol.id.fingerprint(), "carol", false}, {carol.id.fingerprint(), "carol again", true},
      {me.id.fingerprint(), "me", true},
  };
  EXPECT_EQ(preview->entries, expected);
  // Adds are Bob and the first Carol (2); present are Alice, the second Carol and `me` (3).
  EXPECT_EQ(preview->adds, 2u);
  EXPECT_EQ(preview->already_present, 3u);
  // A preview never imports anything.
  EXPECT_TRUE(store.imported.empty());
}

// The issue a preview must not hide: a member's peer id listed under other keys. The import
// refuses the whole document, so the preview refuses it too, with the import's text.
TEST(RemotePreview, DocumentTheImportWouldRefuseIsRefused) {
  Machine signer, alice, mallory, carol;
  RecordingStore store;
  ASSERT_TRUE(store.add_paired_peer(alice.peer("alice")));
  // Mallory's keys listed under Alice's peer id, which is already stored.
  crypto::RosterEntry spoofed = mallory.entry("alice");
  spoofed.peer_id = alice.id.fingerprint();
  FakeFetch fetch(signed_document(signer, {carol.entry("carol"), spoofed}));
  auto preview = remote::preview_roster(fetch, store, kLocator, kSelf);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().message(), "the fetched roster cannot be applied: peer id " +
                                           alice.id.fingerprint() +
                                           " is not the fingerprint of its signing key");
  // The refusal is its own error kind, distinct from fetch, JSON and signature failures.
  EXPECT_TRUE(std::holds_alternative<RemoteRosterError::Refused>(preview.error().value()));
  EXPECT_TRUE(store.imported.empty());
}

// With an empty store the signer cannot be known, and an empty document yields zero counts rather
// than an error.
TEST(RemotePreview, EmptyRosterFromAnUnknownSigner) {
  Machine signer;
  RecordingStore store;
  FakeFetch fetch(signed_document(signer, {}));
  auto preview = remote::preview_roster(fetch, store, kLocator, kSelf);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_FALSE(preview->known_signer);
  EXPECT_TRUE(preview->entries.empty());
  EXPECT_EQ(preview->adds, 0u);
  EXPECT_EQ(preview->already_present, 0u);
}

TEST(RemoteRoster, FailuresStopBeforeTheStoreIsChanged) {
  Machine signer, alice;
  Bytes good = signed_document(signer, {alice.entry("alice")});
  std::string tampered(good.begin(), good.end());
  // A replacement of the same length keeps the text valid JSON, so only the signature check can
  // reject it.
  tampered.replace(tampered.find("alice"), 5, "mallo");
  struct Case {
    std::string name;
    std::expected<Bytes, std::string> answer;
    std::string failing_operation;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"fetch", std::unexpected(std::string("request failed: http status: 404")), "",
       "remote provider error: request failed: http status: 404"},
      {"not json", Bytes{'<', 'h', '>'}, "", "the fetched roster is not valid JSON: "},
      {"tampered", Bytes(tampered.begin(), tampered.end()), "",
       "the fetched roster failed signature verification: roster signature is invalid"},
      {"store", good, "list_roster_peers", "storage port error: disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStore store;
    // `fail_operation` makes the named store operation return an error with the given text.
    if (!c.failing_operation.empty()) store.fail_operation(c.failing_operation, "disk on fire");
    FakeFetch fetch(c.answer);
    auto preview = remote::preview_roster(fetch, store, kLocator, kSelf);
    ASSERT_FALSE(preview);
    EXPECT_TRUE(preview.error().message().starts_with(c.expected_prefix))
        << preview.error().message();
    // For each case that does not depend on the store, apply must fail with the preview's exact
    // text and must import nothing.
    if (c.failing_operation.empty()) {
      auto applied = remote::apply_roster(fetch, store, kLocator);
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().message(), preview.error().message());
      EXPECT_TRUE(store.imported.empty());
    }
  }
}

// Apply does not require a known signer: a stranger's document is passed to the import unchanged,
// and the store's summary is returned as is.
TEST(RemoteRoster, ApplyImportsTheFetchedTextWhoeverSignedIt) {
  Machine stranger, alice;
  RecordingStore store;
  Bytes document = signed_document(stranger, {alice.entry("alice")});
  FakeFetch fetch(document);
  auto summary = remote::apply_roster(fetch, store, kLocator);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(*summary, (RosterImportSummary{"signer", 3, 2, 1}));
  EXPECT_EQ(store.imported,
            std::vector<std::string>{std::string(document.begin(), document.end())});
}

TEST(RemoteGist, PublishesTheSealedBlobUnderTheItemName) {
  RecordingStore store;
  FakePublisher publisher;
  // The file is named "yarvo-" plus the item id plus ".sealed", and its content is the sealed
  // blob.
  auto published = remote::publish_item_as_snippet(publisher, store, "known");
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(published->url, "https://gist/1");
  EXPECT_EQ(publisher.published,
            (std::vector<std::pair<std::string, std::string>>{{"yarvo-known.sealed", "blob"}}));

  // When the blob cannot be built, the publisher is never called, so `published` stays at one
  // entry.
  auto unknown = remote::publish_item_as_snippet(publisher, store, "missing");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "storage port error: no outbound item missing");
  EXPECT_EQ(publisher.published.size(), 1u);

  // A publisher failure comes back with the "remote provider error: " prefix.
  publisher.fail = "request failed: http status: 422";
  auto refused = remote::publish_item_as_snippet(publisher, store, "known");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "remote provider error: request failed: http status: 422");
}

}  // namespace
}  // namespace yarvo::core
