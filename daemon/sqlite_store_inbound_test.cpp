// test-deps: yarvo_test_support
// SqliteStore's inbound items as they show in the database and the payload files: data keys,
// resumes and the recorded count, secrets stored encrypted, saving, opening and its audit rows.
#include <gtest/gtest.h>

#include <fstream>

#include "base/sha256.h"
#include "core/policy.h"
#include "daemon/sqlite_store.h"
#include "daemon/sqlite_store_test_fixture.h"
#include "proto/ids.h"
#include "proto/uuid.h"
#include "store/inbox.h"
#include "store/outbound.h"
#include "store/payload.h"
#include "store/roster.h"
#include "store/test_util.h"
#include "tests/support/files.h"
#include "tests/support/items.h"

namespace yarvo::daemon {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_EQ(port().inbound_full_hash_so_far("f1").value(), base::sha256_hex(content));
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
  EXPECT_EQ(port().inbound_full_hash_so_far("f1").value(), base::sha256_hex(content));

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
            base::sha256_hex(std::span(content).first(40 * kChunk)));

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
  EXPECT_EQ(after.inbound_full_hash_so_far("f1").value(), base::sha256_hex(content));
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
  EXPECT_EQ(support::read_text(dest), "old");
}

// The temporary copy of a save is named within the 255 bytes a file name may have, whatever the
// length of an id that the receiver accepts.
TEST_F(SqliteStorePort, AFileWithTheLongestAcceptedIdIsSaved) {
  std::string id;
  while (id.size() < proto::kMaxFileNameItemIdBytes) id += "long-Item_id0";
  id.resize(proto::kMaxFileNameItemIdBytes);
  ASSERT_TRUE(core::policy::check_item_id(id));
  auto content = support::make_content(1'000);
  receive(id, proto::ItemKind::File, content);
  ASSERT_TRUE(port().finalize_inbound_delivered(id));

  fs::path out = dir_ / "out";
  fs::create_directory(out);
  auto saved = port().copy_inbound_file_to(id, (out / "saved.bin").string());
  ASSERT_TRUE(saved) << saved.error().detail;
  EXPECT_EQ(*saved, content.size());
  EXPECT_EQ(support::read_bytes(out / "saved.bin"), content);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"saved.bin"});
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

// The note that explains why an item failed is reported the same way when it cannot be written: a
// cancel and a peer's removal still end the item.
TEST_F(SqliteStorePort, ALastErrorThatCannotBeWrittenIsReportedAndTheOperationDone) {
  std::string cancelled = queue("p1", proto::TransferState::Transferring);
  std::string orphaned = queue("p2", proto::TransferState::Queued);
  sql("CREATE TRIGGER no_note BEFORE UPDATE OF last_error ON outbound_items BEGIN "
      "SELECT RAISE(ABORT, 'disk is full'); END");
  ::testing::internal::CaptureStderr();
  auto aborted = port().abort_outbound(cancelled, "local");
  auto removed = port().remove_peer("p2");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(aborted) << aborted.error().detail;
  ASSERT_TRUE(removed) << removed.error().detail;
  EXPECT_EQ(err, "yarvo-daemon: WARNING: item " + cancelled +
                     " was cancelled but its last error could not be written: database error: "
                     "disk is full\n"
                     "yarvo-daemon: WARNING: item " +
                     orphaned +
                     " failed as its peer p2 was removed but its last error could not be "
                     "written: database error: disk is full\n");
  for (const auto& id : {cancelled, orphaned}) {
    EXPECT_EQ(port().get_outbound_state(id).value(), proto::TransferState::Failed) << id;
  }
  EXPECT_EQ(port().list_outbox_for_peer("p1").value().size(), 0u);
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

}  // namespace
}  // namespace yarvo::daemon
