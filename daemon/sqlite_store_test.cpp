// test-deps: yarvo_test_support
// The SqliteStore record: presence attachment, the handshake key pair, one record seeing
// another's writes across threads; its inbound and outbound operations as they show in the
// database and the payload files. The port's common promises are in the conformance suite.
#include "daemon/sqlite_store.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "crypto/blob.h"
#include "crypto/seal.h"
#include "daemon/sqlite_store_test_access.h"
#include "proto/encoding.h"
#include "proto/uuid.h"
#include "store/audit.h"
#include "store/connection.h"
#include "store/inbox.h"
#include "store/outbound.h"
#include "store/outbox.h"
#include "store/payload.h"
#include "store/receipts.h"
#include "store/roster.h"
#include "store/test_util.h"
#include "tests/support/items.h"
#include "tests/support/sha256.h"

namespace yarvo::daemon {
namespace {

namespace fs = std::filesystem;

SqliteStore open_record(const fs::path& dir, const crypto::Identity& identity) {
  auto conn = store::connection::open(dir / "yarvo.sqlite");
  EXPECT_TRUE(conn);
  return SqliteStore(std::move(*conn), dir / "payloads", identity);
}

TEST(SqliteStore, BuildingLeavesThePayloadDirectoryAloneAndPresenceIsReplaced) {
  store::testing::TempDir dir;
  SqliteStore record = open_record(dir.path(), crypto::Identity::generate());
  EXPECT_FALSE(fs::exists(dir / "payloads"));
  EXPECT_EQ(record.presence(), nullptr);

  auto first = std::make_shared<Presence>();
  auto second = std::make_shared<Presence>();
  record = std::move(record).with_presence(first);
  EXPECT_EQ(record.presence(), first);
  record = std::move(record).with_presence(second);
  EXPECT_EQ(record.presence(), second);
  EXPECT_EQ(first.use_count(), 1);  // the old table was released
}

TEST(SqliteStore, StaticKeypairIsStableAndMatchesTheRecipient) {
  store::testing::TempDir dir;
  auto identity = crypto::Identity::generate();
  SqliteStore record = open_record(dir.path(), identity);
  auto a = record.static_keypair();
  auto b = record.static_keypair();
  ASSERT_EQ(a.private_key.size(), 32u);
  EXPECT_TRUE(std::equal(a.private_key.span().begin(), a.private_key.span().end(),
                         b.private_key.span().begin()));
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_EQ(
      a.public_key,
      crypto::identity::parse_x25519_recipient_bytes(identity.public_identity().recipient).value());
  std::array<uint8_t, 32> derived{};
  ASSERT_EQ(crypto_scalarmult_curve25519_base(derived.data(), a.private_key.data()), 0);
  EXPECT_EQ(derived, a.public_key);
}

TEST(SqliteStore, WritesAreVisibleToARecordOnAnotherThread) {
  store::testing::TempDir dir;
  auto identity = crypto::Identity::generate();
  SqliteStore writer = open_record(dir.path(), identity);
  SqliteStore reader = open_record(dir.path(), identity);
  ASSERT_TRUE(store::roster::insert_peer(conn_of(writer), "p1", "Alice", "aa", "age1x"));
  std::optional<store::PeerRecord> seen;
  std::thread t([&] { seen = store::roster::get_peer(conn_of(reader), "p1").value(); });
  t.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->display_name, "Alice");
}

// A store with two roster peers and helpers that queue outbound items in a chosen state.
class SqliteStorePort : public ::testing::Test {
 protected:
  void SetUp() override {
    record_.emplace(open_record(dir_.path(), identity_));
    ASSERT_TRUE(store::roster::insert_peer(conn(), "p1", "Alice", "aa", "age1x"));
    ASSERT_TRUE(store::roster::insert_peer(conn(), "p2", "Bob", "bb", "age1y"));
  }
  store::Connection& conn() { return conn_of(*record_); }
  SqliteStore& port() { return *record_; }

  std::string queue(const std::string& peer, proto::TransferState state,
                    const std::string& source = "/tmp/user-file") {
    store::outbound::NewOutboundItem item;
    item.peer_id = peer;
    item.name = "n";
    item.hash_hex = "h";
    item.source = source;
    auto id = store::outbound::create_and_enqueue(conn(), item, "local");
    EXPECT_TRUE(id);
    EXPECT_TRUE(store::outbound::set_state(conn(), *id, state));
    return *id;
  }
  std::vector<std::string> audit_rows() {
    std::vector<std::string> out;
    auto events = store::audit::list(conn());
    EXPECT_TRUE(events);
    for (const auto& e : events.value_or(std::vector<store::AuditEvent>{})) {
      out.push_back(e.actor + " " + e.kind + " " + e.item_id.value_or("-") + " " + e.outcome);
    }
    return out;
  }

  // Records an offer from p1 and writes the content in one chunk.
  proto::Offer receive(const std::string& id, proto::ItemKind kind, const core::Bytes& content,
                       const support::ItemOptions& options = {}) {
    auto offer = support::offer_for(id, kind, content, options);
    EXPECT_TRUE(port().create_inbound(offer, "p1", "p1"));
    EXPECT_TRUE(port().append_inbound_chunk(id, 0, content));
    return offer;
  }
  std::optional<std::string> wrapped_key(const std::string& id) {
    return store::inbox::get(conn(), id).value()->wrapped_dek;
  }
  fs::path payload_file(const std::string& id) { return dir_ / "payloads" / (id + ".bin"); }
  // A new record in place of the old one, as after a restart; the old one records the count of
  // an item it was receiving as it goes.
  void reopen() {
    record_.reset();
    record_.emplace(open_record(dir_.path(), identity_));
  }
  void sql(const std::string& text) {
    auto r = conn().execute_batch(text);
    ASSERT_TRUE(r) << r.error().message();
  }

  store::testing::TempDir dir_;
  crypto::Identity identity_ = crypto::Identity::generate();
  std::optional<SqliteStore> record_;
};

TEST_F(SqliteStorePort, HealthAndInboundState) {
  EXPECT_EQ(port().is_healthy(), true);

  EXPECT_EQ(port().get_inbound_state("nope").value(), std::nullopt);
  EXPECT_TRUE(port().set_inbound_state("nope", proto::TransferState::Accepted));  // no row: no-op
  store::NewInboxItem item;
  item.peer_id = "p1";
  ASSERT_TRUE(store::inbox::insert_with_id(conn(), "in-1", item));
  EXPECT_EQ(port().get_inbound_state("in-1").value(), proto::TransferState::Offered);
  ASSERT_TRUE(port().set_inbound_state("in-1", proto::TransferState::Delivered));
  EXPECT_EQ(port().get_inbound_state("in-1").value(), proto::TransferState::Delivered);

  // A broken database is an error, never an answer of false.
  ASSERT_TRUE(conn().execute_batch("DROP TABLE inbox_items"));
  EXPECT_FALSE(port().get_inbound_state("in-1"));
  conn() = store::Connection(nullptr);
  EXPECT_FALSE(port().is_healthy());
}

TEST_F(SqliteStorePort, AbortEndsOnlyAnUnfinishedItem) {
  std::string queued = queue("p2", proto::TransferState::Queued);
  ASSERT_TRUE(port().abort_outbound(queued, "tester"));
  auto row = store::outbound::get(conn(), queued).value();
  EXPECT_EQ(row->state, proto::TransferState::Failed);
  EXPECT_EQ(row->last_error, "you cancelled this transfer");
  EXPECT_EQ(store::outbox::get_for_item(conn(), queued).value(), std::nullopt);
  EXPECT_EQ(audit_rows().back(), "tester item.outbox_expired " + queued + " aborted");

  struct Case {
    std::string id;
    std::string text;
  };
  std::string delivered = queue("p2", proto::TransferState::Delivered);
  for (const Case& c :
       {Case{queued, "item " + queued + " is Failed and can no longer be aborted"},
        Case{delivered, "item " + delivered + " is Delivered and can no longer be aborted"},
        Case{"ghost", "no outbound item ghost"}}) {
    auto r = port().abort_outbound(c.id, "local");
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().detail, c.text);
    EXPECT_EQ(r.error().message(), "storage port error: " + c.text);
  }
  // The refused abort changed nothing.
  EXPECT_EQ(store::outbound::get(conn(), delivered).value()->state,
            proto::TransferState::Delivered);
  EXPECT_TRUE(store::outbox::get_for_item(conn(), delivered).value());
}

TEST_F(SqliteStorePort, RemovingAPeerEndsItsDeliveriesOnly) {
  fs::create_directories(dir_ / "outbound-inline");
  fs::path staged = dir_ / "outbound-inline" / "0190-staged";
  std::ofstream(staged) << "sealed";
  fs::path users = dir_ / "users-own-file";
  std::ofstream(users) << "mine";

  std::string queued = queue("p2", proto::TransferState::Queued, staged.string());
  std::string delivered = queue("p2", proto::TransferState::Delivered, users.string());
  std::string other = queue("p1", proto::TransferState::Queued);
  for (const char* id : {"in-8", "in-9"}) {
    store::NewInboxItem received;
    received.peer_id = id == std::string("in-9") ? "p2" : "p1";
    ASSERT_TRUE(store::inbox::insert_with_id(conn(), id, received));
  }
  ASSERT_TRUE(store::receipts::queue(conn(), "in-9", "p2"));
  ASSERT_TRUE(store::receipts::queue(conn(), "in-8", "p1"));

  ASSERT_TRUE(port().remove_peer("p2"));
  EXPECT_EQ(store::roster::get_peer(conn(), "p2").value(), std::nullopt);
  auto q = store::outbound::get(conn(), queued).value();
  EXPECT_EQ(q->state, proto::TransferState::Failed);
  EXPECT_EQ(q->last_error, "the peer was removed from the roster");
  auto d = store::outbound::get(conn(), delivered).value();
  EXPECT_EQ(d->state, proto::TransferState::Delivered);
  EXPECT_EQ(d->last_error, std::nullopt);
  EXPECT_TRUE(store::outbox::list_for_peer(conn(), "p2").value().empty());
  EXPECT_EQ(store::outbox::list_for_peer(conn(), "p1").value().size(), 1u);
  EXPECT_TRUE(store::receipts::list_for_peer(conn(), "p2").value().empty());
  EXPECT_EQ(store::receipts::list_for_peer(conn(), "p1").value().size(), 1u);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(users));
  auto rows = audit_rows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[rows.size() - 2], "local item.outbox_expired " + queued + " peer_removed");
  EXPECT_EQ(rows.back(), "local peer.removed p2 ok");
  EXPECT_EQ(store::outbound::get(conn(), other).value()->state, proto::TransferState::Queued);

  for (const char* peer : {"p2", "never-paired"}) {
    auto again = port().remove_peer(peer);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().detail, std::string("no such peer ") + peer);
  }
}

TEST_F(SqliteStorePort, DroppedItemDefaultsItsOutcome) {
  ASSERT_TRUE(port().record_outbound_dropped("x1", "p1", ""));
  ASSERT_TRUE(port().record_outbound_dropped("x2", "local", "expired"));
  auto rows = audit_rows();
  EXPECT_EQ(rows[rows.size() - 2], "p1 item.outbox_expired x1 dropped");
  EXPECT_EQ(rows.back(), "local item.outbox_expired x2 expired");
}

// ---- Inbound items -------------------------------------------------------------------------

TEST_F(SqliteStorePort, ASecretGetsOneKeyUntilItIsBurned) {
  auto content = support::make_content(30);
  auto offer = support::offer_for("s1", proto::ItemKind::Secret, content);
  ASSERT_TRUE(port().create_inbound(offer, "p1", "p1"));
  auto first = wrapped_key("s1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(port().append_inbound_chunk("s1", 0, content));
  ASSERT_TRUE(port().create_inbound(offer, "p1", "p1"));  // offered again: the same key
  EXPECT_EQ(wrapped_key("s1"), first);
  EXPECT_EQ(port().read_inbound_plaintext("s1").value(), content);

  ASSERT_TRUE(port().purge_inbound_payload("s1"));
  EXPECT_EQ(wrapped_key("s1"), std::nullopt);
  EXPECT_FALSE(fs::exists(payload_file("s1")));
  ASSERT_TRUE(port().create_inbound(offer, "p1", "p1"));
  auto fresh = wrapped_key("s1");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, first);

  // Files and messages never get a key.
  receive("f1", proto::ItemKind::File, content);
  EXPECT_EQ(wrapped_key("f1"), std::nullopt);

  // A sender outside the roster is refused by the database, and no key is stored.
  auto stranger = port().create_inbound(support::offer_for("s2", proto::ItemKind::Secret, content),
                                        "stranger", "stranger");
  ASSERT_FALSE(stranger);
  EXPECT_NE(stranger.error().detail.find("FOREIGN KEY"), std::string::npos)
      << stranger.error().detail;
  EXPECT_EQ(store::inbox::get(conn(), "s2").value(), std::nullopt);
}

TEST_F(SqliteStorePort, AFileResumesAtTheCountedByte) {
  auto content = support::make_content(20);
  ASSERT_TRUE(
      port().create_inbound(support::offer_for("f1", proto::ItemKind::File, content), "p1", "p1"));
  ASSERT_TRUE(port().append_inbound_chunk("f1", 0, std::span(content).first(5)));
  ASSERT_TRUE(port().append_inbound_chunk("f1", 1, std::span(content).subspan(5, 7)));
  EXPECT_EQ(fs::file_size(payload_file("f1")), 12u);
  EXPECT_EQ(port().inbound_bytes_received("f1").value(), 12u);

  // An interrupted attempt left three bytes past the count; the next chunk overwrites them.
  ASSERT_TRUE(store::payload::append(dir_ / "payloads", "f1", core::Bytes{9, 9, 9}));
  ASSERT_EQ(fs::file_size(payload_file("f1")), 15u);
  ASSERT_TRUE(port().append_inbound_chunk("f1", 2, std::span(content).subspan(12)));
  EXPECT_EQ(port().inbound_bytes_received("f1").value(), 20u);
  EXPECT_EQ(port().read_inbound_plaintext("f1").value(), content);
  EXPECT_EQ(port().inbound_full_hash_so_far("f1").value(), support::sha256_hex(content));
}

// The count commits without waiting for the disk, so a crash can leave it ahead of a file that
// lost its tail; the resume must start where the bytes end, or the item only fails at its hash.
TEST_F(SqliteStorePort, ACountAheadOfTheFileIsLoweredWhileTheItemIsUnfinished) {
  auto content = support::make_content(20);
  ASSERT_TRUE(
      port().create_inbound(support::offer_for("f1", proto::ItemKind::File, content), "p1", "p1"));
  ASSERT_TRUE(port().set_inbound_state("f1", proto::TransferState::Transferring));
  ASSERT_TRUE(port().append_inbound_chunk("f1", 0, std::span(content).first(12)));
  reopen();
  ASSERT_EQ(store::inbox::get(conn(), "f1").value()->bytes_received_count, 12);
  ASSERT_TRUE(store::payload::truncate_to(dir_ / "payloads", "f1", 7));

  EXPECT_EQ(port().inbound_bytes_received("f1").value(), 7u);
  EXPECT_EQ(store::inbox::get(conn(), "f1").value()->bytes_received_count, 7);
  ASSERT_TRUE(port().append_inbound_chunk("f1", 1, std::span(content).subspan(7)));
  EXPECT_EQ(port().read_inbound_plaintext("f1").value(), content);
  EXPECT_EQ(port().inbound_full_hash_so_far("f1").value(), support::sha256_hex(content));

  // The same when the count is found ahead at the first chunk: the chunk goes where the bytes end.
  reopen();
  ASSERT_TRUE(store::payload::truncate_to(dir_ / "payloads", "f1", 15));
  ASSERT_TRUE(port().append_inbound_chunk("f1", 1, std::span(content).subspan(15)));
  EXPECT_EQ(port().read_inbound_plaintext("f1").value(), content);

  // A lost file counts as empty.
  reopen();
  ASSERT_TRUE(store::payload::remove(dir_ / "payloads", "f1"));
  EXPECT_EQ(port().inbound_bytes_received("f1").value(), 0u);

  // Once delivered (or purged after its deadline) the count stands for what was received: a
  // re-offer is acknowledged from it, whatever became of the file.
  receive("f2", proto::ItemKind::File, content);
  ASSERT_TRUE(port().set_inbound_state("f2", proto::TransferState::Expired));
  ASSERT_TRUE(port().purge_inbound_payload("f2"));
  EXPECT_EQ(port().inbound_bytes_received("f2").value(), 20u);
}

// While an item is received its count is recorded once per MiB, so after a crash the row may lag
// the file by up to a MiB: the resumed transfer continues from the recorded count, with the file
// cut back to it and the bytes before it hashed once, and ends with the right content and hash.
// The file is large enough to be written on a thread of its own.
TEST_F(SqliteStorePort, ProgressIsRecordedPerMiBAndACrashResumesFromIt) {
  constexpr size_t kChunk = 32'768;
  auto content = support::make_content(160 * kChunk + 1'000);
  ASSERT_TRUE(
      port().create_inbound(support::offer_for("f1", proto::ItemKind::File, content), "p1", "p1"));
  ASSERT_TRUE(port().set_inbound_state("f1", proto::TransferState::Transferring));
  auto append = [&](SqliteStore& record, size_t from, size_t to) {
    for (size_t at = from; at < to; at += kChunk) {
      auto piece = std::span(content).subspan(at, std::min(kChunk, to - at));
      ASSERT_TRUE(record.append_inbound_chunk("f1", at / kChunk, piece));
    }
  };
  append(port(), 0, 40 * kChunk);
  EXPECT_EQ(port().inbound_bytes_received("f1").value(), 40 * kChunk);
  EXPECT_EQ(store::inbox::get(conn(), "f1").value()->bytes_received_count, 1 << 20);
  // The bytes handed over are on file once the hash so far is asked for.
  EXPECT_EQ(port().inbound_full_hash_so_far("f1").value(),
            support::sha256_hex(std::span(content).first(40 * kChunk)));

  // What a crash leaves on disk: the committed rows and the payload file as written.
  store::testing::TempDir crashed;
  sql("VACUUM INTO '" + (crashed / "yarvo.sqlite").string() + "'");
  fs::create_directory(crashed / "payloads");
  fs::copy_file(payload_file("f1"), crashed / "payloads" / "f1.bin");
  ASSERT_EQ(fs::file_size(crashed / "payloads" / "f1.bin"), 40 * kChunk);

  SqliteStore after = open_record(crashed.path(), identity_);
  ASSERT_EQ(after.inbound_bytes_received("f1").value(), 1u << 20);
  append(after, 1 << 20, content.size());
  EXPECT_EQ(after.inbound_bytes_received("f1").value(), content.size());
  EXPECT_EQ(after.inbound_full_hash_so_far("f1").value(), support::sha256_hex(content));
  ASSERT_TRUE(after.finalize_inbound_delivered("f1"));
  EXPECT_EQ(store::inbox::get(conn_of(after), "f1").value()->bytes_received_count,
            static_cast<int64_t>(content.size()));
  EXPECT_EQ(after.read_inbound_plaintext("f1").value(), content);
}

TEST_F(SqliteStorePort, ASecretIsStoredAsOneEncryptedUnitPerChunk) {
  auto content = support::make_content(12);
  ASSERT_TRUE(port().create_inbound(support::offer_for("s1", proto::ItemKind::Secret, content),
                                    "p1", "p1"));
  ASSERT_TRUE(port().append_inbound_chunk("s1", 0, std::span(content).first(5)));
  ASSERT_TRUE(port().append_inbound_chunk("s1", 1, std::span(content).subspan(5)));
  EXPECT_EQ(fs::file_size(payload_file("s1")), (4 + 24 + 5 + 16) + (4 + 24 + 7 + 16u));
  EXPECT_EQ(port().inbound_bytes_received("s1").value(), 12u);
  EXPECT_EQ(port().read_inbound_plaintext("s1").value(), content);

  // A unit changed on disk no longer decrypts: reading and hashing fail, nothing is made up.
  reopen();
  {
    std::fstream f(payload_file("s1"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4 + 24 + 2);
    f.put('\x5a');
  }
  EXPECT_FALSE(port().read_inbound_plaintext("s1"));
  EXPECT_FALSE(port().inbound_full_hash_so_far("s1"));

  // Another machine's key does not unwrap this one's.
  SqliteStore other = open_record(dir_.path(), crypto::Identity::generate());
  auto foreign = other.unwrap_dek_for("s1");
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().detail.find("failed to open sealed payload"), std::string::npos)
      << foreign.error().detail;
}

TEST_F(SqliteStorePort, SavingAFileChecksItsSizeAndHash) {
  auto content = support::make_content(3'000);
  receive("f1", proto::ItemKind::File, content);
  ASSERT_TRUE(port().finalize_inbound_delivered("f1"));
  EXPECT_EQ(store::inbox::get(conn(), "f1").value()->payload_ref, "f1");

  fs::path dest = dir_ / "saved.bin";
  std::ofstream(dest) << "old";
  {
    std::fstream f(payload_file("f1"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1'000);
    f.put(static_cast<char>(content[1'000] ^ 1));
  }
  auto r = port().copy_inbound_file_to("f1", dest.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, store::PayloadError::damaged("f1", 3'000).message());
  std::ifstream in(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

TEST_F(SqliteStorePort, OpeningABurnAfterReadSecretLeavesNothing) {
  auto content = support::make_content(40);
  receive("s1", proto::ItemKind::Secret, content, {.burn_after_read = true});
  ASSERT_TRUE(port().finalize_inbound_delivered("s1"));
  ASSERT_TRUE(fs::exists(payload_file("s1")));
  ASSERT_TRUE(port().mark_inbound_opened("s1"));
  EXPECT_FALSE(fs::exists(payload_file("s1")));
  EXPECT_EQ(wrapped_key("s1"), std::nullopt);
  EXPECT_EQ(port().get_inbound_state("s1").value(), proto::TransferState::Opened);
  EXPECT_TRUE(store::inbox::get(conn(), "s1").value()->is_opened);
  auto rows = audit_rows();
  EXPECT_EQ(rows[rows.size() - 2], "local item.delivered s1 delivered");
  EXPECT_EQ(rows.back(), "local item.opened s1 opened_and_burned");
  EXPECT_EQ(port().read_inbound_plaintext("s1").error().detail,
            "item has no wrapped key \u2014 it may already be burned");
}

TEST_F(SqliteStorePort, AnOpenWhoseAuditRowFailsIsReportedAndStillDone) {
  receive("f1", proto::ItemKind::File, support::make_content(4), {.notify_on_open = true});
  sql("CREATE TRIGGER no_audit BEFORE INSERT ON audit_events BEGIN "
      "SELECT RAISE(ABORT, 'audit is full'); END");
  ::testing::internal::CaptureStderr();
  auto r = port().mark_inbound_opened("f1");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(err,
            "yarvo-daemon: WARNING: item f1 was opened but the audit row could not be written: "
            "audit is full\n");
  EXPECT_EQ(port().get_inbound_state("f1").value(), proto::TransferState::Opened);
  EXPECT_EQ(port().list_open_receipts_for_peer("p1").value(), std::vector<std::string>{"f1"});
  // The delivery's audit row is not optional.
  EXPECT_EQ(port().finalize_inbound_delivered("f1").error().detail, "audit is full");
}

// A retry and a peer's removal are done and reported the same way when their audit row fails.
TEST_F(SqliteStorePort, OtherAuditRowsThatFailAreReportedAndTheOperationDone) {
  std::string queued = queue("p2", proto::TransferState::Delivered);
  sql("CREATE TRIGGER no_audit BEFORE INSERT ON audit_events BEGIN "
      "SELECT RAISE(ABORT, 'audit is full'); END");
  ::testing::internal::CaptureStderr();
  auto retried = port().retry_outbound(queued, "local");
  auto removed = port().remove_peer("p2");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(retried) << retried.error().detail;
  ASSERT_TRUE(removed) << removed.error().detail;
  EXPECT_EQ(err, "yarvo-daemon: WARNING: item " + queued +
                     " was sent again but the audit row could not be written: audit is full\n"
                     "yarvo-daemon: WARNING: peer p2 was removed but the audit row could not be "
                     "written: audit is full\n");
  EXPECT_EQ(store::outbound::get(conn(), queued).value()->last_error,
            "sent again as a new transfer");
  EXPECT_EQ(store::roster::get_peer(conn(), "p2").value(), std::nullopt);
}

TEST_F(SqliteStorePort, InboundDeadlineAndListing) {
  receive("f1", proto::ItemKind::File, support::make_content(4));
  core::ExpiryDeadline d{proto::uuid::new_v4(), 5'000, 1'700'000'000'000};
  ASSERT_TRUE(port().set_inbound_expiry("f1", d));
  EXPECT_EQ(port().get_inbound_expiry("f1").value(), d);
  auto listed = port().list_inbox_items().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].expires_at_millis, d.wall_ms);

  // A removed sender is still shown by its roster name.
  ASSERT_TRUE(store::roster::remove_peer(conn(), "p1"));
  EXPECT_EQ(port().list_inbox_items().value()[0].origin_display_name, "Alice");

  // Two of the three columns are no deadline.
  sql("UPDATE inbox_items SET expiry_session_id = NULL WHERE id = 'f1'");
  EXPECT_EQ(port().get_inbound_expiry("f1").value(), std::nullopt);
}

// ---- Outbound items ------------------------------------------------------------------------

TEST_F(SqliteStorePort, StagedContentIsSealedToThisMachine) {
  auto path = port().stage_outbound_content(proto::as_bytes("hello"));
  ASSERT_TRUE(path) << path.error().detail;
  fs::path staged(*path);
  EXPECT_EQ(staged.parent_path(), dir_ / "outbound-inline");
  EXPECT_EQ(staged.filename().string().size(), 36u);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(staged, std::ios::binary);
  core::Bytes sealed(std::istreambuf_iterator<char>(in), {});
  auto plain = crypto::seal::open(identity_.sealing_identity(), sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), "hello");
  EXPECT_FALSE(fs::exists(dir_ / "payloads"));

  // Staging fails with the system's reason when the directory cannot be made.
  fs::path file_in_the_way = dir_ / "blocker";
  std::ofstream(file_in_the_way) << "x";
  SqliteStore under_file(store::connection::open(dir_ / "yarvo.sqlite").value(),
                         file_in_the_way / "payloads", identity_);
  auto refused = under_file.stage_outbound_content(proto::as_bytes("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail.rfind("could not prepare the inline staging directory: ", 0), 0u)
      << refused.error().detail;
}

// A data directory whose name is not UTF-8: the staged path is handed back byte for byte, so the
// item made from it can still be read (a path with replaced bytes would name no file).
TEST_F(SqliteStorePort, StagedPathUnderANonUtf8DirectoryStillOpens) {
  fs::path odd = dir_ / std::string("data-\xff\xfe");
  fs::create_directories(odd);
  SqliteStore s(store::connection::open(dir_ / "yarvo.sqlite").value(), odd / "payloads",
                identity_);
  auto path = s.stage_outbound_content(proto::as_bytes("inline"));
  ASSERT_TRUE(path) << path.error().detail;
  EXPECT_TRUE(fs::exists(*path));
  std::string id = queue("p2", proto::TransferState::Queued, *path);
  EXPECT_EQ(s.read_outbound_content(id).value(), core::Bytes({'i', 'n', 'l', 'i', 'n', 'e'}));
  ASSERT_TRUE(s.discard_staged_source(id));
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(SqliteStorePort, RemovalThatFailsPartWayChangesNothingAndCanBeRepeated) {
  fs::create_directories(dir_ / "outbound-inline");
  fs::path staged = dir_ / "outbound-inline" / "0190-staged";
  std::ofstream(staged) << "sealed";
  std::string queued = queue("p2", proto::TransferState::Queued, staged.string());
  store::NewInboxItem received;
  received.peer_id = "p2";
  ASSERT_TRUE(store::inbox::insert_with_id(conn(), "in-9", received));
  ASSERT_TRUE(store::receipts::queue(conn(), "in-9", "p2"));
  const auto audit_before = audit_rows();

  // The last step, clearing the peer's opened-notices, fails.
  store::testing::run_sqlite3(dir_ / "yarvo.sqlite",
                              "CREATE TRIGGER stuck BEFORE DELETE ON open_receipts BEGIN "
                              "SELECT RAISE(ABORT, 'injected failure'); END;");
  auto failed = port().remove_peer("p2");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().detail.find("injected failure"), std::string::npos)
      << failed.error().detail;
  EXPECT_TRUE(store::roster::get_peer(conn(), "p2").value());
  EXPECT_EQ(store::outbound::get(conn(), queued).value()->state, proto::TransferState::Queued);
  EXPECT_EQ(store::outbox::list_for_peer(conn(), "p2").value().size(), 1u);
  EXPECT_EQ(store::receipts::list_for_peer(conn(), "p2").value().size(), 1u);
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_EQ(audit_rows(), audit_before);

  store::testing::run_sqlite3(dir_ / "yarvo.sqlite", "DROP TRIGGER stuck;");
  ASSERT_TRUE(port().remove_peer("p2"));
  EXPECT_EQ(store::roster::get_peer(conn(), "p2").value(), std::nullopt);
  EXPECT_EQ(store::outbound::get(conn(), queued).value()->state, proto::TransferState::Failed);
  EXPECT_TRUE(store::outbox::list_for_peer(conn(), "p2").value().empty());
  EXPECT_TRUE(store::receipts::list_for_peer(conn(), "p2").value().empty());
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(audit_rows().back(), "local peer.removed p2 ok");
}

TEST_F(SqliteStorePort, DiscardingTouchesOnlyThisStoresStagedCopies) {
  fs::path users = dir_ / "docs" / "outbound-inline" / "report.txt";
  fs::create_directories(users.parent_path());
  std::ofstream(users) << "mine";
  std::string id = queue("p2", proto::TransferState::Queued, users.string());
  ASSERT_TRUE(port().discard_staged_source(id));
  EXPECT_TRUE(fs::exists(users));
  EXPECT_EQ(port().read_outbound_content(id).value(), core::Bytes({'m', 'i', 'n', 'e'}));
}

TEST_F(SqliteStorePort, SentItemsAndOutboxDeadlines) {
  std::string id = queue("p2", proto::TransferState::Queued);
  auto entry = store::outbox::get_for_item(conn(), id).value().value();
  ASSERT_TRUE(port().record_outbox_attempt(entry.id));
  auto sent = port().list_sent_items().value();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].peer_display_name, "Bob");
  EXPECT_TRUE(sent[0].last_attempt_at_millis);
  auto created = store::outbound::get(conn(), id).value()->created_at_millis;
  EXPECT_EQ(sent[0].queued_at_millis, created);

  core::ExpiryDeadline d{proto::uuid::new_v4(), 10, 20};
  ASSERT_TRUE(port().set_outbox_expiry(id, d));
  EXPECT_EQ(port().get_outbox_expiry(id).value(), d);
  sql("UPDATE outbox_entries SET outbox_expires_at_monotonic = NULL");
  EXPECT_EQ(port().get_outbox_expiry(id).value(), std::nullopt);

  ASSERT_TRUE(port().remove_outbox_entry(entry.id));
  sent = port().list_sent_items().value();
  EXPECT_EQ(sent[0].last_attempt_at_millis, std::nullopt);
  EXPECT_EQ(sent[0].queued_at_millis, created);

  // Retrying names this machine in the audit, whatever actor is passed.
  ASSERT_TRUE(port().retry_outbound(id, "tester"));
  EXPECT_EQ(audit_rows().back(), "local outbox.retry " + id + " ok");
}

// A recipient machine with its own database, to open what this one seals.
class SealedBlobTest : public SqliteStorePort {
 protected:
  void SetUp() override {
    SqliteStorePort::SetUp();
    ASSERT_TRUE(store::roster::insert_peer(conn(), "p3", "Carol", "cc",
                                           recipient_identity_.public_identity().recipient));
    recipient_.emplace(open_record(recipient_dir_.path(), recipient_identity_));
  }
  std::string queue_source(const std::string& source) {
    return queue("p3", proto::TransferState::Queued, source);
  }

  store::testing::TempDir recipient_dir_;
  crypto::Identity recipient_identity_ = crypto::Identity::generate();
  std::optional<SqliteStore> recipient_;
};

TEST_F(SealedBlobTest, CarriesTheContentAsItIsNow) {
  fs::path file = dir_ / "notes.txt";
  std::ofstream(file) << "first";
  std::string id = queue_source(file.string());
  std::ofstream(file, std::ios::trunc) << "second version";

  auto blob = port().build_sealed_blob(id);
  ASSERT_TRUE(blob) << blob.error().detail;
  auto manifest = recipient_->open_sealed_blob(*blob);
  ASSERT_TRUE(manifest) << manifest.error().detail;
  std::string text = "second version";
  EXPECT_EQ(manifest->item_id.text(), id);
  EXPECT_EQ(manifest->origin_peer_id.text(), identity_.fingerprint());
  EXPECT_EQ(manifest->size_bytes, text.size());
  EXPECT_EQ(manifest->hash, support::sha256_hex(proto::as_bytes(text)));
  EXPECT_EQ(manifest->content, core::Bytes(text.begin(), text.end()));

  // Not addressed to this machine.
  auto own = port().open_sealed_blob(*blob);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().detail, crypto::BlobError::wrong_recipient().message());
}

TEST_F(SealedBlobTest, CarriesStagedContentUnsealed) {
  auto content = support::make_content(1'000);
  auto path = port().stage_outbound_content(content);
  ASSERT_TRUE(path);
  store::outbound::NewOutboundItem item;
  item.peer_id = "p3";
  item.kind = proto::ItemKind::Secret;
  item.name = "token";
  item.ttl_secs = 600;
  item.burn_after_read = true;
  item.source = *path;
  std::string id = store::outbound::create_and_enqueue(conn(), item, "local").value();
  EXPECT_EQ(port().read_outbound_content(id).value(), content);

  auto manifest = recipient_->open_sealed_blob(port().build_sealed_blob(id).value());
  ASSERT_TRUE(manifest) << manifest.error().detail;
  EXPECT_EQ(manifest->content, content);
  EXPECT_EQ(manifest->kind, proto::ItemKind::Secret);
  EXPECT_EQ(manifest->ttl_secs, 600u);
  EXPECT_TRUE(manifest->burn_after_read);
}

TEST_F(SealedBlobTest, ContentTooLargeForAReplyOrNeverEndingIsRefusedUnread) {
  // A sparse file: its length is known at once, and reading it would take a while.
  fs::path big = dir_ / "big.bin";
  std::ofstream(big).close();
  fs::resize_file(big, 49ull << 20);
  std::string id = queue_source(big.string());
  auto r = port().build_sealed_blob(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail,
            "item " + id + " is 51380224 bytes \u2014 too large to export as a sealed blob");

  std::string device = queue_source("/dev/zero");
  EXPECT_EQ(port().build_sealed_blob(device).error().detail,
            "could not read the item's source file: the source is not a regular file");
}

TEST_F(SealedBlobTest, Refusals) {
  std::string missing = queue_source((dir_ / "gone").string());
  std::string removed = queue_source((dir_ / "gone").string());
  auto r = port().build_sealed_blob(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "could not read the item's source file: No such file or directory");
  ASSERT_TRUE(store::roster::remove_peer(conn(), "p3"));
  EXPECT_EQ(port().build_sealed_blob(removed).error().detail, "recipient p3 is not in the roster");
  EXPECT_EQ(port().build_sealed_blob("ghost").error().detail, "no outbound item ghost");
}

}  // namespace
}  // namespace yarvo::daemon
