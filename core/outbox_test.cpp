// test-deps: yarvo_test_support
// Admission of sends: policy refusals before anything is read or recorded, the recorded item and
// its outbox deadline, and source read failures.
#include "core/outbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "proto/envelope.h"
#include "proto/uuid.h"
#include "tests/support/items.h"
#include "tests/support/memory_store.h"
#include "tests/support/readers.h"
#include "tests/support/size_limits.h"

namespace yarvo::core {
namespace {

using support::Bytes;

// Counts opens, so a test can tell that the source was never touched.
class CountingSource : public OutboundSource {
 public:
  // Counts before delegating, so failed opens are counted too; a count of zero shows the path was
  // never opened.
  std::expected<std::unique_ptr<ContentReader>, base::IoError> open(std::string_view key) override {
    ++opens;
    return inner.open(key);
  }
  support::TestSource inner;
  int opens = 0;
};

// SetUp pairs bob, the only peer in the roster, so any other peer id is refused by the roster
// rule.
class Enqueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.add_paired_peer({"bob", "Bob", std::string(64, 'b'), "age1bob"}));
  }

  // The fields are positional, in SendRequest's order: the name report.pdf, a 600-second time to
  // live, and both burn-after-read and notify-on-open set.
  SendRequest request(std::string peer, std::string path, ItemKind kind = ItemKind::File) {
    return SendRequest{std::move(peer), std::move(path), "report.pdf", 600, true, true, kind};
  }

  support::MemoryStore store_;
  ExpiryClock clock_;
  CountingSource source_;
};

// At 100,000 bytes the content exceeds the 64 KiB read buffer of digest_content, so the hash spans
// two reads. The deadline carries the clock's session id and is the elapsed time at queueing plus
// 600 s. It must therefore lie between 600,000 ms and the elapsed time after the call plus 600,000
// ms.
TEST_F(Enqueue, FromPathRecordsTheHashedItemWithItsOutboxDeadline) {
  Bytes content = support::make_content(100'000);
  source_.inner.add("/docs/report.pdf", content);
  auto id = outbox::enqueue_send_from_path(store_, clock_, source_,
                                           request("bob", "/docs/report.pdf"), "local");
  ASSERT_TRUE(id) << id.error().message();

  auto item = store_.get_outbound_item(*id);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(**item, (NewOutboundItem{.peer_id = "bob",
                                     .name = "report.pdf",
                                     .hash_hex = base::sha256_hex(content),
                                     .source = "/docs/report.pdf",
                                     .size_bytes = content.size(),
                                     .ttl_secs = 600,
                                     .burn_after_read = true,
                                     .notify_on_open = true,
                                     .kind = ItemKind::File}));
  // Admission only queues the item: it is Queued, and bob's outbox holds exactly this one entry.
  EXPECT_EQ(**store_.get_outbound_state(*id), TransferState::Queued);
  auto entries = *store_.list_outbox_for_peer("bob");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].item_id, *id);

  auto deadline = *store_.get_outbox_expiry(*id);
  ASSERT_TRUE(deadline);
  EXPECT_EQ(deadline->session_id, clock_.session_id());
  EXPECT_GE(deadline->monotonic_ms, 600'000);
  EXPECT_LE(deadline->monotonic_ms, clock_.elapsed_ms() + 600'000);
}

// The first read returns zero, so the digest loop ends at once and the expected digest is the
// SHA-256 of no bytes.
TEST_F(Enqueue, EmptyFileIsQueued) {
  source_.inner.add("/empty", {});
  auto id =
      outbox::enqueue_send_from_path(store_, clock_, source_, request("bob", "/empty"), "local");
  ASSERT_TRUE(id);
  EXPECT_EQ((*store_.get_outbound_item(*id))->hash_hex,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Both an unpaired id and an empty one are refused by check_roster before the source is opened. So
// neither an open nor a write happens, and the error names the roster rule.
TEST_F(Enqueue, PeerOutsideTheRosterIsRefusedBeforeAnythingIsReadOrRecorded) {
  for (std::string peer : {"carol", ""}) {
    uint64_t writes = store_.write_count();
    auto r =
        outbox::enqueue_send_from_path(store_, clock_, source_, request(peer, "/missing"), "local");
    ASSERT_FALSE(r);
    const auto* p = r.error().get_if<OutboxError::Policy>();
    ASSERT_NE(p, nullptr) << r.error().message();
    EXPECT_TRUE(std::holds_alternative<PolicyError::NotInRoster>(p->error.value));
    EXPECT_EQ(r.error().message(),
              "policy denied this send: peer is not in the roster \u2014 send denied");
    EXPECT_EQ(source_.opens, 0);
    EXPECT_EQ(store_.write_count(), writes);
  }
  // Calling enqueue_send directly skips check_roster. Yet check_send still refuses bob once he is
  // removed, and no sent item is recorded.
  ASSERT_TRUE(store_.remove_peer("bob"));
  auto r = outbox::enqueue_send(
      store_, clock_, support::outbound_item("bob", ItemKind::Message, {1}, "k"), "local");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get_if<OutboxError::Policy>(), nullptr);
  EXPECT_TRUE(store_.list_sent_items()->empty());
}

// Each shared size case is queued or refused as the table says, and each refusal reports the size
// it was given. The final count equals the number of admitted cases, so the refused ones recorded
// nothing.
TEST_F(Enqueue, SizeLimitsOfEachKind) {
  for (const auto& c : support::kSizeLimitCases) {
    source_.inner.add("/c", Bytes(c.size, 7));
    auto r = outbox::enqueue_send_from_path(store_, clock_, source_, request("bob", "/c", c.kind),
                                            "local");
    EXPECT_EQ(r.has_value(), c.allowed) << proto::debug_name(c.kind) << " " << c.size;
    if (r) continue;
    const auto* p = r.error().get_if<OutboxError::Policy>();
    ASSERT_NE(p, nullptr);
    const auto* too_large = std::get_if<PolicyError::TooLarge>(&p->error.value);
    ASSERT_NE(too_large, nullptr);
    EXPECT_EQ(too_large->size, c.size);
  }
  EXPECT_EQ(store_.list_sent_items()->size(), support::kAdmittedSizeCases);
}

// A reader over content in memory that counts what was read from it, and may claim another
// length or not to be a regular file.
class WatchedReader : public ContentReader {
 public:
  // read_total points at a counter owned by the caller, which must outlive the reader.
  WatchedReader(Bytes content, uint64_t claimed_length, bool regular, uint64_t* read_total)
      : inner_(std::move(content)),
        claimed_(claimed_length),
        regular_(regular),
        read_total_(read_total) {}
  // Only bytes actually returned are added, so the total is exactly what digest_content consumed.
  std::expected<size_t, base::IoError> read(std::span<uint8_t> dst) override {
    auto n = inner_.read(dst);
    if (n) *read_total_ += *n;
    return n;
  }
  std::expected<uint64_t, base::IoError> seek(uint64_t offset) override {
    return inner_.seek(offset);
  }
  // Moves the inner reader to its end as a real seek would, but reports the claimed length.
  // enqueue_send_from_path then seeks back to 0, so the size check sees the claimed length while
  // hashing reads the true content.
  std::expected<uint64_t, base::IoError> seek_end() override {
    (void)inner_.seek_end();
    return claimed_;
  }
  bool is_regular_file() const override { return regular_; }

 private:
  support::MemoryReader inner_;
  uint64_t claimed_;
  bool regular_;
  uint64_t* read_total_;
};

// Non-regular sources are refused before their length is asked for. A claimed length over the
// limit is refused by check_size before any read, hence a max_read of 0. In the growing case the
// claim of 100 passes; digest_content then asks for at most 16,384 + 1 = 16,385 bytes and stops
// once the total exceeds the limit. check_send then refuses that size.
TEST_F(Enqueue, SourceThatMayNeverEndOrIsTooLargeIsRefusedWithoutReadingPastTheLimit) {
  struct Case {
    std::string name;
    ItemKind kind;
    size_t size;
    uint64_t claimed;  // the length the reader reports
    bool regular;
    std::string text;   // the refusal
    uint64_t max_read;  // the most the refusal may have read
  };
  const Case cases[] = {
      {"device", ItemKind::File, 100'000, 100'000, false,
       "policy denied this send: /src is not a regular file \u2014 send denied", 0},
      {"device as a message", ItemKind::Message, 10, 10, false,
       "policy denied this send: /src is not a regular file \u2014 send denied", 0},
      {"message over its limit", ItemKind::Message, 1'000'000, 1'000'000, true,
       "policy denied this send: a Message item may not exceed 16384 bytes (1000000 given)", 0},
      {"secret over its limit", ItemKind::Secret, 2'000'000, 2'000'000, true,
       "policy denied this send: a Secret item may not exceed 1048576 bytes (2000000 given)", 0},
      // A file that grows after its length was taken is read no further than the limit.
      {"message that grows", ItemKind::Message, 1'000'000, 100, true,
       "policy denied this send: a Message item may not exceed 16384 bytes (16385 given)", 16'385},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t read_total = 0;
    // Each open returns a fresh WatchedReader over c.size bytes of 7, with the case's claimed
    // length and regular-file flag. Every byte it reads is counted into read_total, and c_ refers
    // to an element of cases, which outlives the loop body.
    class Source : public OutboundSource {
     public:
      Source(const Case& c, uint64_t* total) : c_(c), total_(total) {}
      std::expected<std::unique_ptr<ContentReader>, base::IoError> open(std::string_view) override {
        return std::make_unique<WatchedReader>(Bytes(c_.size, 7), c_.claimed, c_.regular, total_);
      }
      const Case& c_;
      uint64_t* total_;
    } source(c, &read_total);
    // The write count is snapshotted per case, so each refusal must leave it where it was.
    const uint64_t writes = store_.write_count();
    auto r = outbox::enqueue_send_from_path(store_, clock_, source, request("bob", "/src", c.kind),
                                            "local");
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().get_if<OutboxError::Policy>(), nullptr) << r.error().message();
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_LE(read_total, c.max_read);
    EXPECT_EQ(store_.write_count(), writes);
  }
}

TEST_F(Enqueue, NameTooLongForItsOfferIsRefused) {
  // The name is checked by check_name inside enqueue_send, after the file has already been read
  // and hashed. The refusal is therefore shown by the unchanged write count, not by the absence of
  // reads.
  const uint64_t limit = policy::max_name_bytes();
  // The limit is exact: the Offer of an item of this machine with the longest name fills one
  // peer message.
  const proto::Envelope longest{
      proto::kWireProtocolVersion,
      proto::Offer{proto::ItemId(proto::uuid::new_v7()), ItemKind::File, std::string(limit, 'n'),
                   UINT64_MAX, base::sha256_hex({}), UINT32_MAX, true, true}};
  // The Offer uses the largest size and time to live, with both flags set. With a name of exactly
  // the limit it encodes to exactly the peer message maximum.
  EXPECT_EQ(longest.encoded_size(), kMaxPeerMessageBytes);

  source_.inner.add("/n", {1, 2, 3});
  SendRequest fits = request("bob", "/n");
  fits.name = std::string(limit, 'n');
  // A name of exactly the limit is admitted. The write count is taken after this success, before
  // the over-long try.
  EXPECT_TRUE(outbox::enqueue_send_from_path(store_, clock_, source_, fits, "local"));
  const uint64_t writes = store_.write_count();
  SendRequest too_long = fits;
  too_long.name += "n";
  auto r = outbox::enqueue_send_from_path(store_, clock_, source_, too_long, "local");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("policy denied this send: an item name may not "
                                             "exceed {} bytes ({} given)",
                                             limit, limit + 1));
  EXPECT_EQ(store_.write_count(), writes);
}

// Opening fails after the roster check has passed, and the failure surfaces as the Io variant with
// its own prefix. Nothing is listed as sent.
TEST_F(Enqueue, UnreadableSourceIsAnIoErrorAndNothingIsRecorded) {
  auto r = outbox::enqueue_send_from_path(store_, clock_, source_,
                                          request("bob", "/nonexistent/dir/file"), "local");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().get_if<OutboxError::Io>(), nullptr) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("failed to read the source: "));
  EXPECT_TRUE(store_.list_sent_items()->empty());
}

// A failure inside the policy check stays a Policy error holding PolicyError::Storage, because
// check_send is what asks the store. Only failures in the store's own writes become the Store
// variant.
TEST_F(Enqueue, StoreFailures) {
  auto item = support::outbound_item("bob", ItemKind::Message, {1, 2, 3}, "k");
  store_.fail_operation("is_peer_authorized", "disk on fire");
  auto r = outbox::enqueue_send(store_, clock_, item, "local");
  ASSERT_FALSE(r);
  const auto* p = r.error().get_if<OutboxError::Policy>();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(std::holds_alternative<PolicyError::Storage>(p->error.value));

  store_.clear_failures();
  store_.fail_operation("create_and_enqueue_outbound", "disk full");
  r = outbox::enqueue_send(store_, clock_, item, "local");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: storage port error: disk full");

  // A failure after the item was recorded leaves it queued, without an outbox deadline.
  store_.clear_failures();
  store_.fail_operation("set_outbox_expiry", "locked");
  r = outbox::enqueue_send(store_, clock_, item, "local");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get_if<OutboxError::Store>(), nullptr);
  // Failures are cleared before listing, so that inspecting the outbox reads from the store
  // normally.
  store_.clear_failures();
  auto entries = *store_.list_outbox_for_peer("bob");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(*store_.get_outbox_expiry(entries[0].item_id));
}

}  // namespace
}  // namespace yarvo::core
