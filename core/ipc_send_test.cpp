// test-deps: yarvo_test_support
// The requests about outgoing items through the dispatcher, against the in-memory store and files
// on disk: what is queued, the inline size limits and the order of the checks, strict Base64,
// retries of failed items, and the mapping of each failure to its code and text.
#include "core/ipc_send.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/sha256.h"
#include "core/ipc.h"
#include "core/policy.h"
#include "proto/encoding.h"
#include "tests/support/ipc_requests.h"
#include "tests/support/items.h"
#include "tests/support/memory_store.h"
#include "tests/support/readers.h"
#include "tests/support/size_limits.h"
#include "tests/support/temp_dir.h"

namespace yarvo::core {
namespace {

namespace fs = std::filesystem;
using proto::ErrorCode;
using proto::IpcRequest;
using proto::IpcResult;
using support::Bytes;

// The in-memory store does not seal; this one gives a fixed blob when a test sets one.
class SealingStore : public support::MemoryStore {
 public:
  // Without a blob set, the call goes to the base store, which refuses to seal.
  // ExportSealedAndListFailures checks that refusal's text.
  StoreResult<Bytes> build_sealed_blob(std::string_view item_id) override {
    if (!blob) return MemoryStore::build_sealed_blob(item_id);
    return *blob;
  }
  std::optional<Bytes> blob;
};

// Runs requests through the dispatcher against a store with one authorised peer. Files are written
// to a temporary directory that belongs to each test.
class SendRequests : public ::testing::Test, public support::IpcRequests {
 protected:
  // As with the roster fixture, the base gets references to store_ and source_ before those
  // members are built.
  SendRequests() : IpcRequests(store_, source_) {}
  void SetUp() override {
    // Adds "bob" to the roster, so sends to "bob" pass the roster check and sends to "carol" do
    // not.
    ASSERT_TRUE(store_.add_paired_peer({"bob", "Bob", std::string(64, 'b'), "age1bob"}));
  }

  std::string write_file(const std::string& name, const Bytes& content) {
    std::string path = (dir_ / name).string();
    // The unnamed stream is destroyed at the end of this statement, which closes and flushes the
    // file before its path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    return path;
  }

  proto::IpcOutcome send(const std::string& peer, const std::string& path) {
    // Fixed name notes.txt, ttl 3600, burn_after_read false and notify_on_open true, the flags
    // SendQueuesTheFileAndSentListShowsIt checks.
    return call(IpcRequest::Send{peer, path, "notes.txt", 3600, false, true});
  }
  proto::IpcOutcome send_inline(const std::string& peer, ItemKind kind, std::string base64) {
    // Fixed name note, ttl 60, burn_after_read true and notify_on_open false.
    return call(IpcRequest::SendInline{peer, "note", kind, std::move(base64), 60, true, false});
  }
  std::string sent_id(const proto::IpcOutcome& r) {
    EXPECT_TRUE(r.has_value()) << r.error().message;
    // After recording a failure, this returns an empty id so the calling test can still go on.
    if (!r) return {};
    return std::get<IpcResult::Send>(r->value).item_id;
  }
  std::vector<proto::SentItemView> sent_list() {
    auto r = call(IpcRequest::SentList{});
    EXPECT_TRUE(r.has_value());
    return std::get<std::vector<proto::SentItemView>>(r->value);
  }
  // Checks the code and the full message text. The ASSERT only leaves this helper.
  static void expect_error(const proto::IpcOutcome& r, ErrorCode code, std::string_view text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, code);
    EXPECT_EQ(r.error().message, text);
  }

  // The directory is declared first, so it exists before any file is written to it.
  support::TempDir dir_;
  SealingStore store_;
  support::TestSource source_;
};

TEST_F(SendRequests, SendQueuesTheFileAndSentListShowsIt) {
  // 40,000 bytes of test content from the shared helper.
  Bytes content = support::make_content(40'000);
  std::string path = write_file("notes.txt", content);
  std::string id = sent_id(send("bob", path));

  auto list = sent_list();
  ASSERT_EQ(list.size(), 1u);
  const auto& v = list[0];
  EXPECT_EQ(v.item_id, id);
  EXPECT_EQ(v.peer_id, "bob");
  EXPECT_EQ(v.peer_display_name, "Bob");
  EXPECT_EQ(v.name, "notes.txt");
  EXPECT_EQ(v.hash_hex, base::sha256_hex(content));
  EXPECT_EQ(v.kind, ItemKind::File);
  EXPECT_EQ(v.state, TransferState::Queued);
  EXPECT_EQ(v.size_bytes, content.size());
  EXPECT_TRUE(v.queued_at_millis.has_value());
  EXPECT_FALSE(v.last_error.has_value());
  // A file send records the given path as its source. Nothing is staged, unlike an inline send.
  auto item = **store_.get_outbound_item(id);
  EXPECT_EQ(item.source, path);
  EXPECT_TRUE(item.notify_on_open);
  EXPECT_FALSE(item.burn_after_read);
  // The queued item has an expiry recorded.
  EXPECT_TRUE(*store_.get_outbox_expiry(id));
}

TEST_F(SendRequests, SendRefusals) {
  std::string path = write_file("a", {1, 2});
  std::string missing = (dir_ / "missing").string();
  // The store's write count is saved here so the test can show that the refused sends below wrote
  // nothing.
  uint64_t writes = store_.write_count();
  // The roster comes before the file, so a missing file to a stranger is still unauthorised.
  for (const auto& p : {path, missing}) {
    expect_error(send("carol", p), ErrorCode::PeerNotAuthorized,
                 "peer is not in the roster \u2014 send denied");
  }
  EXPECT_EQ(store_.write_count(), writes);

  // An authorised send of a missing file fails while reading it. The text after the colon is the
  // system's message, so the test only checks that it is not empty.
  auto r = send("bob", missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Internal);
  EXPECT_TRUE(r.error().message.starts_with("failed to read " + missing + ": "))
      << r.error().message;
  EXPECT_GT(r.error().message.size(), ("failed to read " + missing + ": ").size());

  store_.fail_operation("is_peer_authorized", "db gone");
  // If the policy cannot be evaluated because the store failed, a file send reports only the
  // store's text.
  expect_error(send("bob", path), ErrorCode::Internal, "storage port error: db gone");
  store_.clear_failures();
  store_.fail_operation("create_and_enqueue_outbound", "disk full");
  // A failure to create the item also carries only the store's text.
  expect_error(send("bob", path), ErrorCode::Internal, "storage port error: disk full");
  store_.clear_failures();
  // None of the failed sends above left a queued item.
  EXPECT_TRUE(sent_list().empty());
}

TEST_F(SendRequests, InlineSizeLimitsByKind) {
  for (const auto& c : support::kSizeLimitCases) {
    // Each case's size also seeds its content, so different cases get different bytes.
    Bytes content = support::make_content(c.size, static_cast<uint32_t>(c.size));
    auto r = send_inline("bob", c.kind, proto::to_base64(content));
    SCOPED_TRACE(std::string(proto::debug_name(c.kind)) + " " + std::to_string(c.size));
    if (!c.allowed) {
      // The limit depends on the kind: 1,048,576 bytes for a secret and 16,384 for the other
      // inline kinds.
      uint64_t limit = c.kind == ItemKind::Secret ? 1'048'576 : 16'384;
      expect_error(r, ErrorCode::ItemRejectedByPolicy,
                   fmt::format("a {} item may not exceed {} bytes ({} given)",
                               proto::debug_name(c.kind), limit, c.size));
      continue;
    }
    std::string id = sent_id(r);
    auto item = **store_.get_outbound_item(id);
    EXPECT_EQ(item.kind, c.kind);
    EXPECT_EQ(item.size_bytes, c.size);
    EXPECT_EQ(item.hash_hex, base::sha256_hex(content));
    EXPECT_TRUE(item.burn_after_read);
    EXPECT_EQ(item.ttl_secs, 60u);
    // The staged copy holds exactly the decoded bytes.
    EXPECT_EQ(store_.staged_content(item.source), content);
  }
  // Only the admitted cases are queued.
  EXPECT_EQ(sent_list().size(), support::kAdmittedSizeCases);
}

TEST_F(SendRequests, InlineContentMustBeStrictBase64) {
  // Each text breaks strict padded standard Base64 in one way: a newline, a length that is not a
  // multiple of four, wrong padding, a space, a character outside the alphabet, or the URL-safe
  // alphabet.
  const char* texts[] = {
      "YWJj\n", "YWJ", "YWJjZA", "YWJjZA===", "YR==", "YW Jj", "YWJj!", "YWJjZA=", "=YWJ", "YW-_"};
  uint64_t writes = store_.write_count();
  for (const char* t : texts) {
    auto r = send_inline("bob", ItemKind::Message, t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().code, ErrorCode::Internal) << t;
    EXPECT_TRUE(r.error().message.starts_with("inline content is not valid base64: ")) << t;
  }
  // Bad Base64 is refused before anything is staged.
  EXPECT_EQ(store_.write_count(), writes);
  // A correctly padded text of the same kind is accepted.
  EXPECT_EQ(sent_id(send_inline("bob", ItemKind::Message, "YWJjZA==")).empty(), false);
}

TEST_F(SendRequests, NameTooLongForAnOfferIsRefusedBeforeAnythingIsStagedOrQueued) {
  // The name is one byte over the limit, and inline and file sends are refused with the same text.
  const uint64_t limit = policy::max_name_bytes();
  const std::string text =
      fmt::format("an item name may not exceed {} bytes ({} given)", limit, limit + 1);
  const std::string name(limit + 1, 'n');
  const uint64_t writes = store_.write_count();
  expect_error(
      call(IpcRequest::SendInline{"bob", name, ItemKind::Message, "aGk=", 60, false, false}),
      ErrorCode::ItemRejectedByPolicy, text);
  // The inline send is refused by the name check, which runs before staging, so the store has no
  // new write.
  EXPECT_EQ(store_.write_count(), writes);
  const std::string path = write_file("a.txt", {'a'});
  // The file send is also refused, and nothing is queued.
  expect_error(call(IpcRequest::Send{"bob", path, name, 60, false, false}),
               ErrorCode::ItemRejectedByPolicy, text);
  EXPECT_TRUE(sent_list().empty());
}

TEST_F(SendRequests, InlineChecksSizeBeforeRosterAndStagesBeforeTheRoster) {
  // One byte over the secret limit.
  Bytes big(1'048'577, 1);
  uint64_t writes = store_.write_count();
  // The size check comes before the roster, so the unknown peer does not change the code, and
  // nothing is staged.
  auto r = send_inline("carol", ItemKind::Secret, proto::to_base64(big));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::ItemRejectedByPolicy);
  EXPECT_EQ(store_.write_count(), writes);

  // A secret of allowed size is staged first and then refused by the roster, so a write happens
  // but nothing is queued.
  expect_error(send_inline("carol", ItemKind::Secret, "c2VjcmV0"), ErrorCode::PeerNotAuthorized,
               "peer is not in the roster \u2014 send denied");
  EXPECT_GT(store_.write_count(), writes) << "the content was staged";
  EXPECT_TRUE(sent_list().empty());

  store_.fail_operation("stage_outbound_content", "no space");
  // A staging failure is reported with just the store's text.
  expect_error(send_inline("bob", ItemKind::Secret, "c2VjcmV0"), ErrorCode::Internal,
               "storage port error: no space");
  store_.clear_failures();
  // Other enqueue failures carry the whole outbox error text.
  store_.fail_operation("create_and_enqueue_outbound", "disk full");
  expect_error(send_inline("bob", ItemKind::Secret, "c2VjcmV0"), ErrorCode::Internal,
               "storage error: storage port error: disk full");
  store_.clear_failures();
  store_.fail_operation("is_peer_authorized", "db gone");
  // In the inline path a policy-storage failure is not a refusal, so the whole outbox error text
  // comes back, wrapped twice. A file send reports just the store's text.
  expect_error(send_inline("bob", ItemKind::Secret, "c2VjcmV0"), ErrorCode::Internal,
               "policy denied this send: could not evaluate policy: storage port error: db gone");
}

TEST_F(SendRequests, RetryOfAFailedItemQueuesItAgain) {
  Bytes content = support::make_content(1'000);
  std::string path = write_file("notes.txt", content);
  std::string old_id = sent_id(send("bob", path));
  // A retry needs the Failed or Expired state.
  ASSERT_TRUE(store_.set_outbound_state(old_id, TransferState::Failed));
  // The file is replaced with different content before the retry, so the retry reads and hashes
  // the new file.
  write_file("notes.txt", support::make_content(1'200, 5));  // the current version is sent

  auto r = call(IpcRequest::SentRetry{old_id});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(std::holds_alternative<IpcResult::Ack>(r->value));

  auto list = sent_list();
  ASSERT_EQ(list.size(), 2u);
  // The list is newest first, so the retried copy comes before the original.
  const auto& fresh = list[0];
  const auto& old = list[1];
  EXPECT_EQ(old.item_id, old_id);
  EXPECT_EQ(old.state, TransferState::Failed);
  // The original keeps the Failed state, and its last_error records that it was sent again.
  EXPECT_EQ(old.last_error, "sent again as a new transfer");
  EXPECT_EQ(fresh.state, TransferState::Queued);
  EXPECT_EQ(fresh.peer_id, "bob");
  EXPECT_EQ(fresh.name, "notes.txt");
  EXPECT_EQ(fresh.kind, ItemKind::File);
  EXPECT_EQ(fresh.size_bytes, 1'200u);
  EXPECT_EQ(fresh.hash_hex, base::sha256_hex(support::make_content(1'200, 5)));
  // The retried item keeps the original's notify_on_open flag.
  EXPECT_TRUE((**store_.get_outbound_item(fresh.item_id)).notify_on_open);

  // An expired item may be retried as well.
  ASSERT_TRUE(store_.set_outbound_state(fresh.item_id, TransferState::Expired));
  // Retrying the new item, now set to Expired, is also accepted.
  EXPECT_TRUE(call(IpcRequest::SentRetry{fresh.item_id}));
}

TEST_F(SendRequests, RetryRefusals) {
  std::string path = write_file("notes.txt", {1, 2, 3});
  std::string id = sent_id(send("bob", path));
  // Every state other than Failed or Expired is refused, and the message names that state.
  for (auto s : {TransferState::Queued, TransferState::Offered, TransferState::Delivered,
                 TransferState::Opened}) {
    ASSERT_TRUE(store_.set_outbound_state(id, s));
    expect_error(call(IpcRequest::SentRetry{id}), ErrorCode::IllegalStateTransition,
                 fmt::format("item {} is {} \u2014 only a failed or expired item can be retried",
                             id, proto::debug_name(s)));
  }
  // An unknown id is reported as Internal, not as a state error.
  expect_error(call(IpcRequest::SentRetry{"nope"}), ErrorCode::Internal, "no outbound item nope");

  // The file is gone: the retry fails and the old item is left as it was.
  ASSERT_TRUE(store_.set_outbound_state(id, TransferState::Failed));
  // With the file gone, the read fails. This path is a file, not a copy the store kept, so the
  // failure is reported as a read failure and not as an expired item.
  fs::remove(path);
  auto r = call(IpcRequest::SentRetry{id});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Internal);
  EXPECT_TRUE(r.error().message.starts_with("failed to read " + path + ": "));
  auto list = sent_list();
  ASSERT_EQ(list.size(), 1u);
  // A failed retry leaves no new item and does not change the original.
  EXPECT_FALSE(list[0].last_error.has_value());

  // A failure of the final mark still leaves the new item queued.
  write_file("notes.txt", {4});
  // The new item is queued before retry_outbound runs, so a failure in that last step still leaves
  // two items.
  store_.fail_operation("retry_outbound", "locked");
  expect_error(call(IpcRequest::SentRetry{id}), ErrorCode::Internal, "storage port error: locked");
  store_.clear_failures();
  EXPECT_EQ(sent_list().size(), 2u);

  store_.fail_operation("get_outbound_item", "db gone");
  // A failure to look up the item stops the retry before anything else is done.
  expect_error(call(IpcRequest::SentRetry{id}), ErrorCode::Internal, "storage port error: db gone");
}

TEST_F(SendRequests, ExportSealedAndListFailures) {
  // An inline send, so the item refers to staged content.
  std::string id = sent_id(send_inline("bob", ItemKind::Message, "aGk="));
  // The base in-memory store refuses to seal, and its text is passed through.
  expect_error(call(IpcRequest::ExportSealed{id}), ErrorCode::Internal,
               "storage port error: the in-memory store does not seal blobs");
  store_.blob = Bytes{0, 1, 2, 250, 251, 252, 253};
  auto r = call(IpcRequest::ExportSealed{id});
  ASSERT_TRUE(r);
  // The blob comes back as standard padded Base64 of those seven bytes.
  EXPECT_EQ(std::get<IpcResult::ExportSealed>(r->value).blob_base64, "AAEC+vv8/Q==");
  // Exporting does not change the item's state.
  EXPECT_EQ(**store_.get_outbound_state(id), TransferState::Queued);

  store_.fail_operation("list_sent_items", "db gone");
  // A failure to list sent items is reported as Internal with the store's text.
  expect_error(call(IpcRequest::SentList{}), ErrorCode::Internal, "storage port error: db gone");
}

}  // namespace
}  // namespace yarvo::core
