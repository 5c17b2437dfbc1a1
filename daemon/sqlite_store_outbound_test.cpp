// test-deps: yarvo_test_support
// SqliteStore's outbound items as they show in the database and the staging directory: staged
// content, a removal that fails part-way, discarded copies, the sent list and sealed blobs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/sha256.h"
#include "crypto/blob.h"
#include "crypto/seal.h"
#include "daemon/sqlite_store.h"
#include "daemon/sqlite_store_test_fixture.h"
#include "proto/encoding.h"
#include "proto/uuid.h"
#include "store/connection.h"
#include "store/inbox.h"
#include "store/outbound.h"
#include "store/outbox.h"
#include "store/receipts.h"
#include "store/roster.h"
#include "store/test_util.h"
#include "tests/support/files.h"
#include "tests/support/items.h"

namespace yarvo::daemon {
namespace {

namespace fs = std::filesystem;

// Staging seals the content to this machine's own identity and writes it directly under the data
// directory's "outbound-inline" folder, with a 36-character file name and owner-only permissions.
TEST_F(SqliteStorePort, StagedContentIsSealedToThisMachine) {
  auto path = port().stage_outbound_content(proto::as_bytes("hello"));
  ASSERT_TRUE(path) << path.error().detail;
  fs::path staged(*path);
  EXPECT_EQ(staged.parent_path(), dir_ / "outbound-inline");
  EXPECT_EQ(staged.filename().string().size(), 36u);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Only the permission bits are compared. 0600 means the owner alone may read and write the
  // staged copy.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Opening the file with this machine's sealing identity shows that the file holds ciphertext
  // addressed to itself, not the plain text.
  auto plain = crypto::seal::open(identity_.sealing_identity(), support::read_bytes(staged));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), "hello");
  // Staging must not create the payloads directory as a side effect.
  EXPECT_FALSE(fs::exists(dir_ / "payloads"));

  // Staging fails with the system's reason when the directory cannot be made.
  fs::path file_in_the_way = dir_ / "blocker";
  // Because "blocker" is a plain file, no directory beneath it can ever be created.
  std::ofstream(file_in_the_way) << "x";
  // A second store on the same database places its payloads directory under that file, so it
  // cannot prepare its staging directory.
  SqliteStore under_file(store::connection::open(dir_ / "yarvo.sqlite").value(),
                         file_in_the_way / "payloads", identity_);
  auto refused = under_file.stage_outbound_content(proto::as_bytes("x"));
  ASSERT_FALSE(refused);
  // rfind with position 0 tests for a prefix. The system's own reason follows the colon and
  // varies, so only the fixed prefix is checked.
  EXPECT_EQ(refused.error().detail.rfind("could not prepare the inline staging directory: ", 0), 0u)
      << refused.error().detail;
}

// A data directory whose name is not UTF-8: the staged path is handed back byte for byte, so the
// item made from it can still be read (a path with replaced bytes would name no file).
TEST_F(SqliteStorePort, StagedPathUnderANonUtf8DirectoryStillOpens) {
  fs::path odd = dir_ / std::string("data-\xff\xfe");
  fs::create_directories(odd);
  // The payloads directory sits inside the odd directory, so every staged path carries those raw
  // bytes.
  SqliteStore s(store::connection::open(dir_ / "yarvo.sqlite").value(), odd / "payloads",
                identity_);
  auto path = s.stage_outbound_content(proto::as_bytes("inline"));
  ASSERT_TRUE(path) << path.error().detail;
  EXPECT_TRUE(fs::exists(*path));
  // The returned path is stored unchanged as the item's source.
  std::string id = queue("p2", proto::TransferState::Queued, *path);
  // Reading back the six bytes shows that the stored path still names the real staged file.
  EXPECT_EQ(s.read_outbound_content(id).value(), core::Bytes({'i', 'n', 'l', 'i', 'n', 'e'}));
  // The file lies inside this store's staging directory, so discarding it removes it from disk.
  ASSERT_TRUE(s.discard_staged_source(id));
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(SqliteStorePort, RemovalThatFailsPartWayChangesNothingAndCanBeRepeated) {
  fs::create_directories(dir_ / "outbound-inline");
  // A file placed inside the staging directory counts as a staged copy, so a successful removal is
  // expected to delete it.
  fs::path staged = dir_ / "outbound-inline" / "0190-staged";
  std::ofstream(staged) << "sealed";
  // Peer p2 gets a queued delivery, an inbox item and a queued receipt, so remove_peer has rows to
  // clear in every table it touches.
  std::string queued = queue("p2", proto::TransferState::Queued, staged.string());
  store::NewInboxItem received;
  received.peer_id = "p2";
  ASSERT_TRUE(store::inbox::insert_with_id(conn(), "in-9", received));
  ASSERT_TRUE(store::receipts::queue(conn(), "in-9", "p2"));
  // This snapshot lets the test check later that a failed removal wrote no audit row.
  const auto audit_before = audit_rows();

  // The last step, clearing the peer's opened-notices, fails.
  store::testing::run_sqlite3(dir_ / "yarvo.sqlite",
                              "CREATE TRIGGER stuck BEFORE DELETE ON open_receipts BEGIN "
                              "SELECT RAISE(ABORT, 'injected failure'); END;");
  auto failed = port().remove_peer("p2");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().detail.find("injected failure"), std::string::npos)
      << failed.error().detail;
  // Every earlier change is undone. The peer is still active, the item is still Queued, and the
  // outbox entry and receipt remain.
  EXPECT_TRUE(store::roster::get_peer(conn(), "p2").value());
  EXPECT_EQ(store::outbound::get(conn(), queued).value()->state, proto::TransferState::Queued);
  EXPECT_EQ(store::outbox::list_for_peer(conn(), "p2").value().size(), 1u);
  EXPECT_EQ(store::receipts::list_for_peer(conn(), "p2").value().size(), 1u);
  // The file survives because staged copies are deleted only after the commit.
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_EQ(audit_rows(), audit_before);

  // Once the trigger is dropped, the same call succeeds without any other preparation.
  store::testing::run_sqlite3(dir_ / "yarvo.sqlite", "DROP TRIGGER stuck;");
  ASSERT_TRUE(port().remove_peer("p2"));
  EXPECT_EQ(store::roster::get_peer(conn(), "p2").value(), std::nullopt);
  // The removal turns the unfinished item to Failed.
  EXPECT_EQ(store::outbound::get(conn(), queued).value()->state, proto::TransferState::Failed);
  EXPECT_TRUE(store::outbox::list_for_peer(conn(), "p2").value().empty());
  EXPECT_TRUE(store::receipts::list_for_peer(conn(), "p2").value().empty());
  EXPECT_FALSE(fs::exists(staged));
  // The audit row is written after the commit and names the local actor.
  EXPECT_EQ(audit_rows().back(), "local peer.removed p2 ok");
}

TEST_F(SqliteStorePort, DiscardingTouchesOnlyThisStoresStagedCopies) {
  // The path contains a folder named "outbound-inline" but lies outside the store's staging
  // directory, so it must not count as staged.
  fs::path users = dir_ / "docs" / "outbound-inline" / "report.txt";
  fs::create_directories(users.parent_path());
  std::ofstream(users) << "mine";
  std::string id = queue("p2", proto::TransferState::Queued, users.string());
  ASSERT_TRUE(port().discard_staged_source(id));
  // Because the user's own file is not a staged copy, discarding leaves it in place and it still
  // reads back.
  EXPECT_TRUE(fs::exists(users));
  EXPECT_EQ(port().read_outbound_content(id).value(), core::Bytes({'m', 'i', 'n', 'e'}));
}

TEST_F(SqliteStorePort, SentItemsAndOutboxDeadlines) {
  std::string id = queue("p2", proto::TransferState::Queued);
  // The item's outbox entry is looked up so that an attempt can be recorded against its entry id.
  auto entry = store::outbox::get_for_item(conn(), id).value().value();
  ASSERT_TRUE(port().record_outbox_attempt(entry.id));
  // The sent list reports the recipient's display name and the time of the last attempt.
  auto sent = port().list_sent_items().value();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].peer_display_name, "Bob");
  EXPECT_TRUE(sent[0].last_attempt_at_millis);
  auto created = store::outbound::get(conn(), id).value()->created_at_millis;
  // The queued time comes from the item's creation time, not from the outbox entry.
  EXPECT_EQ(sent[0].queued_at_millis, created);

  core::ExpiryDeadline d{proto::uuid::new_v4(), 10, 20};
  // A deadline that is set reads back equal to the one stored.
  ASSERT_TRUE(port().set_outbox_expiry(id, d));
  EXPECT_EQ(port().get_outbox_expiry(id).value(), d);
  // With the monotonic expiry column cleared, no deadline is reported at all.
  sql("UPDATE outbox_entries SET outbox_expires_at_monotonic = NULL");
  EXPECT_EQ(port().get_outbox_expiry(id).value(), std::nullopt);

  // After the outbox entry is removed, the item stays in the sent list without a last attempt, and
  // its queued time is unchanged.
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
  // Registers p3 with the recipient's sealing key, so blobs built for p3 are sealed to the
  // recipient. It then opens a second store for the recipient in its own directory.
  void SetUp() override {
    SqliteStorePort::SetUp();
    ASSERT_TRUE(store::roster::insert_peer(conn(), "p3", "Carol", "cc",
                                           recipient_identity_.public_identity().recipient));
    recipient_.emplace(open_record(recipient_dir_.path(), recipient_identity_));
  }
  std::string queue_source(const std::string& source) {
    // Queues an item for p3 whose source is the given path.
    return queue("p3", proto::TransferState::Queued, source);
  }

  store::testing::TempDir recipient_dir_;
  crypto::Identity recipient_identity_ = crypto::Identity::generate();
  // Optional because the store can only be opened in SetUp, after the directory and identity
  // exist.
  std::optional<SqliteStore> recipient_;
};

TEST_F(SealedBlobTest, CarriesTheContentAsItIsNow) {
  fs::path file = dir_ / "notes.txt";
  std::ofstream(file) << "first";
  std::string id = queue_source(file.string());
  // The file is rewritten after queuing, so the blob must reflect its state at build time, not at
  // queue time.
  std::ofstream(file, std::ios::trunc) << "second version";

  auto blob = port().build_sealed_blob(id);
  ASSERT_TRUE(blob) << blob.error().detail;
  auto manifest = recipient_->open_sealed_blob(*blob);
  ASSERT_TRUE(manifest) << manifest.error().detail;
  std::string text = "second version";
  EXPECT_EQ(manifest->item_id.text(), id);
  // The origin is this machine's fingerprint.
  EXPECT_EQ(manifest->origin_peer_id.text(), identity_.fingerprint());
  EXPECT_EQ(manifest->size_bytes, text.size());
  // The hash is the hex SHA-256 of the current content, and the size is its 14 bytes.
  EXPECT_EQ(manifest->hash, base::sha256_hex(proto::as_bytes(text)));
  EXPECT_EQ(manifest->content, core::Bytes(text.begin(), text.end()));

  // Not addressed to this machine.
  auto own = port().open_sealed_blob(*blob);
  ASSERT_FALSE(own);
  // The sender cannot open its own blob, because the blob is sealed only to p3's key.
  EXPECT_EQ(own.error().detail, crypto::BlobError::wrong_recipient().message());
}

TEST_F(SealedBlobTest, CarriesStagedContentUnsealed) {
  auto content = support::make_content(1'000);
  // The staged copy is sealed to this machine, so building the blob must first unseal it.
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
  // Reading outbound content unseals the staged copy, giving back the original 1,000 bytes.
  EXPECT_EQ(port().read_outbound_content(id).value(), content);

  auto manifest = recipient_->open_sealed_blob(port().build_sealed_blob(id).value());
  ASSERT_TRUE(manifest) << manifest.error().detail;
  // The recipient sees the plain content along with the item's kind, TTL and burn flag.
  EXPECT_EQ(manifest->content, content);
  EXPECT_EQ(manifest->kind, proto::ItemKind::Secret);
  EXPECT_EQ(manifest->ttl_secs, 600u);
  EXPECT_TRUE(manifest->burn_after_read);
}

TEST_F(SealedBlobTest, ContentTooLargeForAReplyOrNeverEndingIsRefusedUnread) {
  // A sparse file: its length is known at once, and reading it would take a while.
  fs::path big = dir_ / "big.bin";
  // Resizing an empty file to 49 << 20 = 51,380,224 bytes writes no data, and that number appears
  // in the expected message.
  std::ofstream(big).close();
  fs::resize_file(big, 49ull << 20);
  std::string id = queue_source(big.string());
  auto r = port().build_sealed_blob(id);
  ASSERT_FALSE(r);
  // The refusal is based on the file's length alone, so the test ends without reading 49 MiB.
  EXPECT_EQ(r.error().detail,
            "item " + id + " is 51380224 bytes \u2014 too large to export as a sealed blob");

  // A character device that never ends is refused as not a regular file, before any read.
  std::string device = queue_source("/dev/zero");
  EXPECT_EQ(port().build_sealed_blob(device).error().detail,
            "could not read the item's source file: the source is not a regular file");
}

TEST_F(SealedBlobTest, Refusals) {
  std::string missing = queue_source((dir_ / "gone").string());
  // Two items share one missing source, so each refusal below can be reached separately.
  std::string removed = queue_source((dir_ / "gone").string());
  auto r = port().build_sealed_blob(missing);
  ASSERT_FALSE(r);
  // The missing file surfaces as the system's ENOENT text.
  EXPECT_EQ(r.error().detail, "could not read the item's source file: No such file or directory");
  // Removing p3 directly in the roster table leaves its items queued. Building a blob then finds
  // no recipient.
  ASSERT_TRUE(store::roster::remove_peer(conn(), "p3"));
  EXPECT_EQ(port().build_sealed_blob(removed).error().detail, "recipient p3 is not in the roster");
  // An unknown item id is reported as such.
  EXPECT_EQ(port().build_sealed_blob("ghost").error().detail, "no outbound item ghost");
}

}  // namespace
}  // namespace yarvo::daemon
