// test-deps: yarvo_test_support
#include "daemon/remote_worker.h"

#include <gtest/gtest.h>

#include "crypto/identity.h"
#include "daemon/sqlite_store_test_access.h"
#include "store/connection.h"
#include "store/remote_jobs.h"
#include "store/test_util.h"
#include "tests/support/fake_http.h"
#include "tests/support/memory_store.h"

namespace yarvo::daemon {
namespace {

namespace fs = std::filesystem;
using test::http_response;

// Only a well-formed object whose `item_id` is a string gives text. Numbers, null, an array, a
// truncated object, non-JSON and an empty object all give the empty text.
TEST(RemoteWorkerJson, FieldIsAStringMemberOrEmpty) {
  struct Case {
    std::string params;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"item_id":"abc"})", "abc"},
      {R"({"other":1,"item_id":"a\"b"})", "a\"b"},
      {R"({"item_id":7})", ""},
      {R"({"item_id":null})", ""},
      {R"(["item_id"])", ""},
      {R"({"item_id":"x")", ""},
      {"not json", ""},
      {R"({})", ""},
  };
  // The second case expects the escaped quote decoded, so `json_field` returns the unescaped text.
  for (const auto& c : cases) EXPECT_EQ(remote_worker::json_field(c.params, "item_id"), c.expected);
  EXPECT_EQ(remote_worker::unsigned_member(R"({"added":2,"peer_count":5})", "peer_count"), 5u);
  // `unsigned_member` takes only a bare non-negative number: -2 and the string "2" both give
  // nothing.
  EXPECT_EQ(remote_worker::unsigned_member(R"({"added":-2})", "added"), std::nullopt);
  EXPECT_EQ(remote_worker::unsigned_member(R"({"added":"2"})", "added"), std::nullopt);
}

TEST(RemoteWorkerJson, QuoteEscapesWhatJsonNeedsAndKeepsTheRest) {
  EXPECT_EQ(remote_worker::quote("plain"), "\"plain\"");
  EXPECT_EQ(remote_worker::quote("q\"b\\n\n\r\t\b\f\x01\x1f"),
            "\"q\\\"b\\\\n\\n\\r\\t\\b\\f\\u0001\\u001f\"");
  EXPECT_EQ(remote_worker::quote("caf\xC3\xA9 \xE2\x80\x94"), "\"caf\xC3\xA9 \xE2\x80\x94\"");
}

// A store whose sealed blobs are made of the item id, for items whose id starts with "item".
class SealingStore : public support::MemoryStore {
 public:
  // Only ids starting with "item" yield a blob, made of the id's own bytes. Any other id, the
  // empty one included, fails with the "no outbound item" text that `execute` reports.
  core::StoreResult<core::Bytes> build_sealed_blob(std::string_view item_id) override {
    if (!item_id.starts_with("item")) {
      return std::unexpected(core::StoreError{"no outbound item " + std::string(item_id)});
    }
    return core::Bytes(item_id.begin(), item_id.end());
  }
};

class RemoteWorkerTest : public ::testing::Test {
 protected:
  // Builds a registry on a passphrase secret file in the temp dir, optionally holding a three-byte
  // token, with every provider endpoint pointed at the fake server.
  ProviderRegistry registry(bool enabled, bool with_token = true) {
    auto store = crypto::SecretStore::file_with_passphrase_str(dir_ / "t.age", "passphrase", 10);
    if (with_token) {
      const uint8_t token[] = {'t', 'o', 'k'};
      EXPECT_TRUE(store.store(token));
    }
    ProviderSeams seams;
    seams.endpoints = {.api_base = github_.url("/api"),
                       .device_code_url = github_.url("/d"),
                       .access_token_url = github_.url("/a")};
    return ProviderRegistry(store, enabled, std::nullopt, seams);
  }

  store::testing::TempDir dir_;
  // The answer puts a backslash in the id and quotes plus a backslash in the URL. The expected
  // results therefore check that `execute` re-escapes what the client decoded.
  std::string gist_answer_ =
      http_response(201, R"({"id":"g\\1","html_url":"https://gist.example/\"odd\"\\path"})");
  // Every request, whatever its text, gets this same answer.
  test::FakeHttpServer github_{
      [this](const std::string&) -> std::optional<std::string> { return gist_answer_; }};
};

TEST_F(RemoteWorkerTest, JobsEndWithAResultOrOneErrorText) {
  SealingStore store;
  struct Case {
    std::string name;
    bool enabled;
    bool token;
    std::string kind;
    std::string params;
    std::optional<std::string> result;
    std::optional<std::string> error;
  };
  // Non-JSON params give an empty item id, which fails in the store. A switched-off registry or a
  // missing token fails at the client, and an unknown kind fails before the client is asked for.
  const Case cases[] = {
      {"gist", true, true, "gist_publish", R"({"item_id":"item-1"})",
       R"({"url":"https://gist.example/\"odd\"\\path","id":"g\\1"})", std::nullopt},
      {"params not JSON", true, true, "gist_publish", "{", std::nullopt,
       "storage port error: no outbound item "},
      {"empty locator", true, true, "roster_apply", R"({"locator":""})", std::nullopt,
       "remote provider error: locator path must be <owner>/<repo>/<path-in-repo>"},
      {"switched off", false, true, "gist_publish", R"({"item_id":"item-1"})", std::nullopt,
       "remote provider features are turned off \u2014 turn them on in Settings, or set "
       "remote_features_enabled = true in config.toml"},
      {"no token", true, false, "roster_apply", R"({"locator":"o/r/f"})", std::nullopt,
       "no GitHub connection \u2014 run: yarvo provider connect"},
      {"other kind", true, true, "gist_delete", "{}", std::nullopt,
       "unknown remote job kind: gist_delete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the secret file keeps a token stored for one case from carrying over into the next.
    fs::remove(dir_ / "t.age");
    auto r = registry(c.enabled, c.token);
    auto outcome = remote_worker::execute(c.kind, c.params, store, r);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.error, c.error);
  }
  // Only the successful gist case reaches `record_event`, so exactly one audit row exists
  // afterwards.
  auto audit = store.list_audit(10, std::nullopt);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].kind, "gist.published");
  EXPECT_EQ((*audit)[0].outcome, "ok");
}

TEST_F(RemoteWorkerTest, APublishedGistWhoseAuditRowFailsIsReportedAndKept) {
  SealingStore store;
  // The audit write is made to fail. The gist is still reported as published with no error, and
  // the loss appears only as a warning on stderr.
  store.fail_operation("record_provider_event", "audit is full");
  auto r = registry(true);
  ::testing::internal::CaptureStderr();
  auto outcome = remote_worker::execute("gist_publish", R"({"item_id":"item-1"})", store, r);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "yarvo-daemon: WARNING: item item-1 was published as a gist but the audit row could "
            "not be written: audit is full\n");
  EXPECT_EQ(outcome.result, R"({"url":"https://gist.example/\"odd\"\\path","id":"g\\1"})");
  EXPECT_EQ(outcome.error, std::nullopt);
}

TEST_F(RemoteWorkerTest, EachClaimedJobIsRecordedAndAnnouncedOnce) {
  auto conn = store::connection::open(dir_ / "yarvo.sqlite");
  ASSERT_TRUE(conn);
  SqliteStore store(std::move(*conn), dir_ / "payloads", crypto::Identity::generate());
  EventBus bus;
  auto events = bus.subscribe();
  // The switch is off, so the runnable gist job fails at the client with the disabled error
  // instead of reaching the fake server.
  auto r = registry(false);

  EXPECT_FALSE(remote_worker::run_once(store, r, bus));
  // A job left running by an earlier run is never claimed again.
  auto stale = store::remote_jobs::enqueue(conn_of(store), "gist_publish", "{}");
  ASSERT_TRUE(stale);
  ASSERT_TRUE(store::remote_jobs::claim_next(conn_of(store)));
  // These two are queued after the stale job, so the following `run_once` calls take first and
  // then second, and the third call finds nothing.
  auto first = store.enqueue_remote_job("gist_publish", R"({"item_id":"item-1"})");
  auto second = store.enqueue_remote_job("mystery", "{}");
  ASSERT_TRUE(first && second);

  EXPECT_TRUE(remote_worker::run_once(store, r, bus));
  EXPECT_TRUE(remote_worker::run_once(store, r, bus));
  EXPECT_FALSE(remote_worker::run_once(store, r, bus));

  auto job = store.get_remote_job(*first);
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->state, "failed");
  EXPECT_EQ((*job)->error, ProviderError::disabled().message());
  EXPECT_EQ((*job)->result, std::nullopt);
  EXPECT_TRUE((*job)->finished_at_millis.has_value());
  EXPECT_EQ(store.get_remote_job(*second).value()->error, "unknown remote job kind: mystery");
  EXPECT_EQ(store.get_remote_job(*stale).value()->state, "running");

  // Events arrive in claim order, one per finished job, with the job id inside. The stale job
  // produces none.
  for (const auto& id : {*first, *second}) {
    auto event = events.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->to_json(),
              R"({"event":"changed","params":{"resource":"provider","id":")" + id + R"("}})");
  }
  // Nothing else was announced: the next event is one sent now.
  bus.emit(proto::IpcEvent{proto::IpcEvent::Progress{"end", 0, 0}});
  EXPECT_NE(events.next()->to_json().find("progress"), std::string::npos);
}

}  // namespace
}  // namespace yarvo::daemon
