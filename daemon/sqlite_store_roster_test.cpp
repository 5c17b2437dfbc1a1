// The roster, signed-roster, audit and remote-job operations of SqliteStore, checked against
// the rows they leave in the database.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/remote.h"
#include "crypto/roster.h"
#include "daemon/sqlite_store.h"
#include "daemon/sqlite_store_test_access.h"
#include "proto/encoding.h"
#include "store/audit.h"
#include "store/connection.h"
#include "store/remote_jobs.h"
#include "store/roster.h"
#include "store/test_util.h"

namespace yarvo::daemon {
namespace {

core::NewRosterPeer peer_of(const crypto::Identity& identity, const std::string& name) {
  // Uses the identity's fingerprint as the peer id, so the entry is bound to its signing key.
  return {identity.fingerprint(), name, proto::to_hex(identity.signing_public_key()),
          identity.public_identity().recipient};
}

// One machine's store in a directory of its own.
struct Machine {
  // Each Machine has its own temporary directory, identity and store.
  Machine() : store(open()) {}
  SqliteStore open() {
    return SqliteStore(store::connection::open(dir / "yarvo.sqlite").value(), dir / "payloads",
                       identity);
  }
  std::vector<std::string> audit() {
    std::vector<std::string> out;
    // Each audit event is formatted as "actor kind item outcome", with "-" when there is no item.
    auto events = store::audit::list(conn_of(store)).value();
    for (const auto& e : events) {
      out.push_back(e.actor + " " + e.kind + " " + e.item_id.value_or("-") + " " + e.outcome);
    }
    return out;
  }
  std::vector<std::string> roster() {
    // Lists active roster rows only, in insertion order.
    return store::testing::rows(conn_of(store),
                                "SELECT peer_id, display_name, signing_key, sealing_key FROM "
                                "roster_entries WHERE removed_at_millis IS NULL ORDER BY rowid");
  }

  store::testing::TempDir dir;
  crypto::Identity identity = crypto::Identity::generate();
  SqliteStore store;
};

TEST(SqliteStoreRoster, PairingNewAgainAndUnderOtherKeys) {
  Machine m;
  auto alice = crypto::Identity::generate();
  auto peer = peer_of(alice, "Alice");
  const std::string id = peer.peer_id;

  auto self = peer_of(m.identity, "me");
  // Trying to pair with itself is refused and leaves no roster or audit row.
  EXPECT_EQ(m.store.add_paired_peer(self).error().detail, "a machine cannot pair with itself");
  EXPECT_TRUE(m.roster().empty());
  EXPECT_TRUE(m.audit().empty());

  ASSERT_TRUE(m.store.add_paired_peer(peer));
  EXPECT_EQ(m.audit().back(), "local peer.paired " + id + " ok");
  // The pairing time is kept so the test can check that a later re-pair keeps it.
  const std::string paired_at =
      store::testing::one(conn_of(m.store), "SELECT paired_at_millis FROM roster_entries");

  peer.display_name = "Alice's laptop";
  // Pairing again under the same keys renames the peer and is audited as "repaired".
  ASSERT_TRUE(m.store.add_paired_peer(peer));
  EXPECT_EQ(m.audit().back(), "local peer.paired " + id + " repaired");
  EXPECT_EQ(m.store.list_roster_peers().value().at(0).display_name, "Alice's laptop");
  EXPECT_EQ(store::testing::one(conn_of(m.store), "SELECT paired_at_millis FROM roster_entries"),
            paired_at);

  // Other keys, or the same key in upper-case hex, are refused and change nothing.
  auto upper = peer;
  // Upper-cased hex names the same key bytes but differs as text, so it is refused like a real
  // change of key.
  std::transform(upper.signing_key_hex.begin(), upper.signing_key_hex.end(),
                 upper.signing_key_hex.begin(), ::toupper);
  auto other_sealing = peer;
  other_sealing.sealing_key = crypto::Identity::generate().public_identity().recipient;
  auto before = m.roster();
  auto audit_rows = m.audit().size();
  for (const auto& changed : {upper, other_sealing}) {
    EXPECT_EQ(m.store.add_paired_peer(changed).error().detail,
              "already paired with " + id + " under different keys \u2014 remove it first");
  }
  // After the refusals, both the roster and the audit are unchanged.
  EXPECT_EQ(m.roster(), before);
  EXPECT_EQ(m.audit().size(), audit_rows);

  // Once removed, the peer may pair again under new keys.
  ASSERT_TRUE(m.store.remove_peer(id));
  // After removal, the peer takes the insert path, so the outcome is "ok", not "repaired".
  ASSERT_TRUE(m.store.add_paired_peer(other_sealing));
  EXPECT_EQ(m.audit().back(), "local peer.paired " + id + " ok");
  EXPECT_TRUE(m.store.is_peer_authorized(id).value());
  // other_sealing kept the original signing key, and only this one peer is active.
  EXPECT_EQ(m.store.roster_signing_keys_hex().value(),
            std::vector<std::string>{peer.signing_key_hex});
}

TEST(SqliteStoreRoster, ListingReadsThePresenceTableWhenItHasOne) {
  Machine m;
  auto a = peer_of(crypto::Identity::generate(), "A");
  auto b = peer_of(crypto::Identity::generate(), "B");
  ASSERT_TRUE(m.store.add_paired_peer(a));
  ASSERT_TRUE(m.store.add_paired_peer(b));

  // Without a presence table, every peer is listed as unreachable.
  auto unattached = m.store.list_roster_peers().value();
  for (const auto& p : unattached) {
    EXPECT_FALSE(p.reachable);
    EXPECT_EQ(p.last_seen_millis, std::nullopt);
  }
  auto presence = std::make_shared<Presence>();
  const int64_t now = base::unix_millis();
  presence->seen_at(a.peer_id, now);
  // Last seen ten reachable windows ago, peer B counts as unreachable.
  presence->seen_at(b.peer_id, now - 10 * Presence::kReachableWindowMs);
  // with_presence takes the store as an rvalue, so the moved-from store is not used again.
  SqliteStore with = std::move(m.store).with_presence(presence);
  auto peers = with.list_roster_peers().value();
  ASSERT_EQ(peers.size(), 2u);
  // Peers are listed in the order they were added.
  EXPECT_EQ(peers[0].peer_id, a.peer_id);
  EXPECT_TRUE(peers[0].reachable);
  EXPECT_EQ(peers[0].last_seen_millis, now);
  EXPECT_FALSE(peers[1].reachable);
  EXPECT_EQ(peers[1].last_seen_millis, now - 10 * Presence::kReachableWindowMs);
}

TEST(SqliteStoreRoster, ExportedRosterImportsOnAnotherMachine) {
  Machine exporter;
  Machine importer;
  auto known = peer_of(crypto::Identity::generate(), "Known");
  auto y = peer_of(crypto::Identity::generate(), "Yan");
  auto z = peer_of(crypto::Identity::generate(), "Zoe");
  // The exporter lists four peers, one of which is the importing machine itself.
  for (const auto& p : {known, peer_of(importer.identity, "Importer"), y, z}) {
    ASSERT_TRUE(exporter.store.add_paired_peer(p));
  }
  auto renamed_known = known;
  renamed_known.display_name = "Known here";
  ASSERT_TRUE(importer.store.add_paired_peer(renamed_known));

  auto document = exporter.store.export_signed_roster();
  ASSERT_TRUE(document) << document.error().detail;
  // The serialisation is compact, with no spaces, and starts with the entries array.
  EXPECT_EQ(document->find(' '), std::string::npos);  // compact
  EXPECT_EQ(document->find("{\"entries\":"), 0u);

  auto summary = importer.store.import_signed_roster(*document);
  ASSERT_TRUE(summary) << summary.error().detail;
  const std::string signer = proto::to_hex(exporter.identity.signing_public_key());
  // Of the 4 entries, the importer's own and the already active "Known" are skipped, and Yan and
  // Zoe are added: {signer, 4, 2, 2}. The signer is the hex of the exporter's signing key.
  EXPECT_EQ(*summary, (core::RosterImportSummary{signer, 4, 2, 2}));
  EXPECT_EQ(importer.audit().back(), "local roster.imported - added 2 of 4, signed by " + signer);
  auto rows = importer.roster();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], known.peer_id + "|Known here|" + known.signing_key_hex + "|" +
                         known.sealing_key);  // an active peer is left as it is
  EXPECT_EQ(rows[1], y.peer_id + "|Yan|" + y.signing_key_hex + "|" + y.sealing_key);
  EXPECT_EQ(rows[2], z.peer_id + "|Zoe|" + z.signing_key_hex + "|" + z.sealing_key);

  // Imported again: everything is known by now.
  EXPECT_EQ(importer.store.import_signed_roster(*document).value(),
            (core::RosterImportSummary{signer, 4, 0, 4}));

  // An empty roster exports a signed document with no entries.
  Machine lonely;
  auto empty = lonely.store.export_signed_roster().value();
  // An empty roster still produces a signed document, which imports with a peer count of 0.
  EXPECT_EQ(empty.find("{\"entries\":[],"), 0u);
  EXPECT_EQ(importer.store.import_signed_roster(empty).value().peer_count, 0u);
}

TEST(SqliteStoreRoster, ExportRefusesAStoredKeyThatIsNotThirtyTwoBytes) {
  struct Case {
    std::string key;
    std::string text;
  };
  // 62 and 66 hex digits decode to 31 and 33 bytes. 63 digits is odd, and 'g' is not a hex digit,
  // so the error names position 1.
  const Case cases[] = {
      {std::string(62, 'a'), "stored signing key is not 32 bytes"},
      {std::string(66, 'a'), "stored signing key is not 32 bytes"},
      {std::string(63, 'a'), "stored signing key is not valid hex: odd number of digits"},
      {"a" + std::string(63, 'g'),
       "stored signing key is not valid hex: invalid character 'g' at position 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Machine m;
    // Inserting through store::roster bypasses pairing, so a malformed key can reach export.
    ASSERT_TRUE(store::roster::insert_peer(conn_of(m.store), "p1", "P", c.key, "age1x"));
    EXPECT_EQ(m.store.export_signed_roster().error().detail, c.text);
  }
}

TEST(SqliteStoreRoster, ImportRefusesUnreadableAndTamperedDocuments) {
  Machine exporter;
  Machine importer;
  ASSERT_TRUE(exporter.store.add_paired_peer(peer_of(crypto::Identity::generate(), "Mallory")));
  std::string document = exporter.store.export_signed_roster().value();

  auto unreadable = importer.store.import_signed_roster("not json");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().detail.rfind("malformed roster file: ", 0), 0u)
      << unreadable.error().detail;
  EXPECT_GT(unreadable.error().detail.size(), std::string("malformed roster file: ").size());

  std::string tampered = document;
  // The altered name has the same length, so only the signature check can catch the change.
  tampered.replace(tampered.find("Mallory"), 7, "Marlory");
  auto refused = importer.store.import_signed_roster(tampered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail,
            crypto::RosterError(crypto::RosterError::Kind::InvalidSignature).message());
  // A refused import writes neither peers nor an audit row.
  EXPECT_TRUE(importer.roster().empty());
  EXPECT_TRUE(importer.audit().empty());
}

// A remote document that is always the same text.
class Fetched : public core::RemoteFetch {
 public:
  explicit Fetched(std::string_view text) : text_(text.begin(), text.end()) {}
  // Ignores the locator and returns the same bytes each time.
  std::expected<core::Bytes, std::string> fetch(const core::RemoteLocator&) override {
    return text_;
  }

 private:
  core::Bytes text_;
};

TEST(SqliteStoreRoster, ImportRefusesEntriesNotBoundToTheirKeys) {
  // A signer of its own choosing lists a real machine's fingerprint under keys it holds, or keys
  // that cannot be used: the whole document is refused and nothing is written.
  Machine importer;
  const auto victim = crypto::Identity::generate();
  const auto attacker = crypto::Identity::generate();
  const auto signer = crypto::Identity::generate();
  const auto good = crypto::Identity::generate();
  auto entry_of = [](const crypto::Identity& id, const std::string& name) {
    return crypto::RosterEntry{id.fingerprint(), name, id.signing_public_key(),
                               id.public_identity().recipient};
  };
  std::array<uint8_t, 32> bad_point{};
  bad_point[0] = 2;
  struct Case {
    std::string name;
    crypto::RosterEntry entry;
    std::string text;
  };
  crypto::RosterEntry spoofed = entry_of(attacker, "Victim");
  // The entry's keys belong to one identity, but its peer id is another identity's fingerprint.
  spoofed.peer_id = victim.fingerprint();
  crypto::RosterEntry unsealable = entry_of(victim, "Victim");
  // The sealing key is replaced with text that does not parse as an age recipient.
  unsealable.sealing_key = "age1x";
  crypto::RosterEntry pointless = entry_of(victim, "Victim");
  pointless.signing_key = bad_point;
  // The peer id is computed from the same replaced key, so only that key's validity is tested.
  pointless.peer_id = crypto::identity::fingerprint_of(bad_point);
  const Case cases[] = {
      {"attacker's keys under the victim's id", spoofed,
       "peer id " + victim.fingerprint() + " is not the fingerprint of its signing key"},
      {"sealing key that does not parse", unsealable,
       "sealing key of peer " + victim.fingerprint() + " is not a valid age recipient"},
      {"signing key that is no point", pointless,
       "signing key of peer " + pointless.peer_id +
           " is not 64 hex digits of an Ed25519 public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad entry comes last, after one that would be added.
    auto document = crypto::SignedRoster::sign(signer, {entry_of(good, "Good"), c.entry});
    ASSERT_TRUE(document);
    std::string json;
    document->serialize(json);
    auto refused = importer.store.import_signed_roster(json);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, c.text);
    // The good entry before the bad one is not written either, because checks run before any
    // insert.
    EXPECT_TRUE(importer.roster().empty());
    EXPECT_TRUE(importer.audit().empty());
    // A preview of the same document tells the same refusal, in the import's words.
    Fetched fetched(json);
    // The preview is given the same document through a fetcher that returns it unchanged.
    auto preview = core::remote::preview_roster(fetched, importer.store,
                                                {"github", "o/r/roster.json", std::nullopt},
                                                importer.identity.fingerprint());
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().message(), "the fetched roster cannot be applied: " + c.text);
  }
}

TEST(SqliteStoreAudit, NewestFirstBeforeTheCursor) {
  Machine m;
  // These rows are inserted raw so that two events share time 200 and the cursor boundaries can be
  // tested.
  store::testing::run_sqlite3(
      m.dir / "yarvo.sqlite",
      "INSERT INTO audit_events VALUES ('a','local','k.one',NULL,100,'1');"
      "INSERT INTO audit_events VALUES ('b','local','k.two','x',200,'2');"
      "INSERT INTO audit_events VALUES ('c','peer','k.three',NULL,200,'3');"
      "INSERT INTO audit_events VALUES ('d','local','k.four',NULL,300,'4');");
  auto ids = [&](uint32_t limit, std::optional<int64_t> before) {
    std::string out;
    auto records = m.store.list_audit(limit, before).value();
    for (const auto& r : records) out += r.id;
    return out;
  };
  // Newest first. Of the two events at 200, c comes before b.
  EXPECT_EQ(ids(10, std::nullopt), "dcba");
  // A limit of 0 still returns one row.
  EXPECT_EQ(ids(0, std::nullopt), "d");
  EXPECT_EQ(ids(2, std::nullopt), "dc");
  EXPECT_EQ(ids(10, 300), "cba");
  // The cursor is exclusive: with 200, both events at that time are left out.
  EXPECT_EQ(ids(10, 200), "a");  // a row at the cursor time is excluded
  EXPECT_EQ(ids(10, 100), "");
  // With cursor 300 the result is "cba", so index 1 is b, which has the only item id.
  auto b = m.store.list_audit(10, 300).value().at(1);
  EXPECT_EQ(b, (core::AuditRecord{"b", "local", "k.two", "x", 200, "2"}));
}

TEST(SqliteStoreJobs, AJobIsShownWithoutItsParameters) {
  Machine m;
  // An unknown job id gives an empty result, not an error.
  EXPECT_EQ(m.store.get_remote_job("nope").value(), std::nullopt);
  std::string id = m.store.enqueue_remote_job("roster_apply", R"({"repo":"a/b"})").value();
  auto queued = m.store.get_remote_job(id).value().value();
  EXPECT_EQ(queued.kind, "roster_apply");
  EXPECT_EQ(queued.state, "queued");
  // Finishing with no result but an error leaves the job failed. Its creation time stays unchanged
  // and a finish time is set.
  ASSERT_TRUE(store::remote_jobs::finish(conn_of(m.store), id, std::nullopt, "rate limited"));
  auto failed = m.store.get_remote_job(id).value().value();
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.error, "rate limited");
  EXPECT_EQ(failed.result, std::nullopt);
  EXPECT_TRUE(failed.finished_at_millis);
  EXPECT_EQ(failed.created_at_millis, queued.created_at_millis);

  ASSERT_TRUE(m.store.record_provider_event("provider.connected", "github"));
  // The provider event is audited with no item id and the provider as its outcome.
  EXPECT_EQ(m.audit().back(), "local provider.connected - github");
}

}  // namespace
}  // namespace yarvo::daemon
