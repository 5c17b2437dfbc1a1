// test-deps: yarvo_test_support
// The provider requests as the IPC server answers them: refusals and their codes, queued jobs and
// the job status read back from the store.
#include <gtest/gtest.h>

#include "daemon/ipc_server.h"
#include "store/test_util.h"
#include "tests/support/memory_store.h"

namespace yarvo::daemon {
namespace {

using proto::IpcRequest;

// The in-memory store with finished jobs of its own making.
class JobStore : public support::MemoryStore {
 public:
  // Looks up `finished` first by exact id and falls back to the in-memory jobs, so a test can
  // place records in any state with any result JSON without running a worker.
  core::StoreResult<std::optional<core::RemoteJobRecord>> get_remote_job(
      std::string_view job_id) override {
    for (const auto& job : finished) {
      if (job.id == job_id) return job;
    }
    return MemoryStore::get_remote_job(job_id);
  }
  std::vector<core::RemoteJobRecord> finished;
};

class ProviderRoutes : public ::testing::Test {
 protected:
  // A real socket is bound in the temp dir because the shared state holds the listener; the
  // requests themselves never go through it.
  void SetUp() override {
    auto listener = ipc_server::bind(tmp_ / "yarvo.sock");
    ASSERT_TRUE(listener);
    // Remote features start off here; tests switch them on through the registry's flag, which the
    // shared state holds too.
    auto registry = std::make_shared<ProviderRegistry>(
        crypto::SecretStore::file_with_passphrase_str(tmp_ / "t.age", "passphrase", 10), false,
        std::nullopt);
    shared_ = std::make_shared<SharedServerState>(
        SharedServerState{std::move(*listener), core::RuntimeStatus{}, registry->flag(), registry});
  }
  // Each answer uses a fresh Worker over the same shared state, store and bus, calls the provider
  // handler directly and compares the whole JSON reply as text.
  std::string answer(IpcRequest::Case request) {
    Worker worker{shared_, &store_, nullptr, core::ExpiryClock(), bus_, tmp_.path(), nullptr};
    return ipc_server::handle_provider_request(worker, proto::RequestId("r"),
                                               IpcRequest{std::move(request)})
        .to_json();
  }

  store::testing::TempDir tmp_;
  JobStore store_;
  std::shared_ptr<EventBus> bus_ = std::make_shared<EventBus>();
  std::shared_ptr<SharedServerState> shared_;
};

// The expected JSON of an error for request "r", with code and message inserted as they are.
std::string err(const std::string& code, const std::string& message) {
  return R"({"request_id":"r","outcome":{"outcome":"err","error":{"code":")" + code +
         R"(","message":")" + message + R"("}}})";
}

// With features off, every request that would contact the provider or queue a job gets the same
// policy refusal and the store sees no write; status and disconnect still answer ok.
TEST_F(ProviderRoutes, SwitchedOffRefusesAsPolicyAndQueuesNothing) {
  const std::string disabled =
      err("item_rejected_by_policy",
          "remote provider features are turned off \u2014 turn them on in Settings, or set "
          "remote_features_enabled = true in config.toml");
  EXPECT_EQ(answer(IpcRequest::GistPublish{"item"}), disabled);
  EXPECT_EQ(answer(IpcRequest::RosterApplyRemote{"o/r/f"}), disabled);
  EXPECT_EQ(answer(IpcRequest::RosterFetch{"o/r/f"}), disabled);
  EXPECT_EQ(answer(IpcRequest::ProviderConnect{"pat"}), disabled);
  EXPECT_EQ(answer(IpcRequest::ProviderConnectPoll{}), disabled);
  EXPECT_EQ(store_.write_count(), 0u);
  // Status reports disabled, not connected, with a null login.
  EXPECT_EQ(answer(IpcRequest::ProviderStatus{}),
            R"({"request_id":"r","outcome":{"outcome":"ok","value":{"result":"provider_status",)"
            R"("value":{"provider":"github","connected":false,"enabled":false,"login":null}}}})");
  EXPECT_EQ(answer(IpcRequest::ProviderDisconnect{}),
            R"({"request_id":"r","outcome":{"outcome":"ok","value":{"result":"ack"}}})");
}

// The locator is checked before any job is written: three bad locators fail as Internal with their
// exact texts, and only the valid one, with an "@v1.2" ref, queues a job.
TEST_F(ProviderRoutes, LocatorNotNamingOneFileIsRefusedBeforeQueueing) {
  shared_->provider->flag()->store(true);
  const std::string not_one_file =
      "remote provider error: locator must name one file: owner and repository are plain names "
      "(letters, digits, '-', '_', '.'), no path segment is empty, '.' or '..', and neither path "
      "nor ref holds '?', '#', '%', '&', ';', a backslash, white space or a control character";
  const std::string shape =
      "remote provider error: locator path must be <owner>/<repo>/<path-in-repo>";
  const std::pair<std::string, std::string> cases[] = {
      {"o/r/../../../user#", not_one_file},
      {"o/r/x@main&ref=evil", not_one_file},
      {"o/r", shape},
  };
  for (const auto& [locator, text] : cases) {
    EXPECT_EQ(answer(IpcRequest::RosterApplyRemote{locator}), err("internal", text)) << locator;
  }
  EXPECT_EQ(store_.write_count(), 0u);
  // The single accepted locator accounts for the one store write.
  EXPECT_NE(answer(IpcRequest::RosterApplyRemote{"o/r/roster.json@v1.2"}).find("job_id"),
            std::string::npos);
  EXPECT_EQ(store_.write_count(), 1u);
}

// A failed audit write does not fail the disconnect; the handler reports it on stderr as one
// warning line and still acks.
TEST_F(ProviderRoutes, AnAuditRowThatCannotBeWrittenIsReportedAndTheRequestDone) {
  store_.fail_operation("record_provider_event", "audit is full");
  ::testing::internal::CaptureStderr();
  auto answered = answer(IpcRequest::ProviderDisconnect{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "yarvo-daemon: WARNING: the GitHub account was disconnected but the audit row could "
            "not be written: audit is full\n");
  EXPECT_EQ(answered, R"({"request_id":"r","outcome":{"outcome":"ok","value":{"result":"ack"}}})");
}

// With features on, a poll with no connect in progress is Internal, and an unknown job id is
// ItemNotFound.
TEST_F(ProviderRoutes, QueuedJobsAndTheirStatus) {
  shared_->provider->flag()->store(true);
  EXPECT_EQ(answer(IpcRequest::ProviderConnectPoll{}),
            err("internal", "no device authorization is in progress"));
  EXPECT_EQ(answer(IpcRequest::RemoteJobStatus{"nope"}),
            err("item_not_found", "no such remote job"));

  const std::string queued = answer(IpcRequest::GistPublish{"item-1"});
  const std::string prefix =
      R"({"request_id":"r","outcome":{"outcome":"ok","value":{"result":"remote_job","value":{"job_id":")";
  ASSERT_TRUE(queued.starts_with(prefix)) << queued;
  // The job id is the text between the prefix and the next quote.
  const std::string id =
      queued.substr(prefix.size(), queued.find('"', prefix.size()) - prefix.size());
  // A job just queued reads back with phase "queued".
  EXPECT_NE(answer(IpcRequest::RemoteJobStatus{id}).find(R"("phase":"queued")"), std::string::npos);

  // Four records in the field order id, kind, state, two numbers, result JSON and error: a roster
  // result with numeric counts, a gist result with a url, a roster result whose "added" is a
  // string, and a failed job with no result.
  store_.finished = {
      {"roster", "roster_apply", "done", 1, 2, R"({"added":2,"peer_count":5,"skipped":3})",
       std::nullopt},
      {"gist", "gist_publish", "done", 1, 2, R"({"url":"https://g/1","id":"1"})", std::nullopt},
      {"broken", "roster_apply", "done", 1, 2, R"({"added":"2","peer_count":5})", std::nullopt},
      {"failed", "gist_publish", "failed", 1, 2, std::nullopt, "no outbound item x"},
  };
  struct Case {
    std::string id;
    std::string view;
  };
  // Only "roster" gets a summary and only "gist" gets a url. "broken" keeps both null, and
  // "failed" carries its error text.
  const Case cases[] = {
      {"roster", R"({"job_id":"roster","phase":"done","result_url":null,)"
                 R"x("result_summary":"imported 2 of 5 peer(s)","error":null})x"},
      {"gist", R"({"job_id":"gist","phase":"done","result_url":"https://g/1",)"
               R"("result_summary":null,"error":null})"},
      {"broken", R"({"job_id":"broken","phase":"done","result_url":null,)"
                 R"("result_summary":null,"error":null})"},
      {"failed", R"({"job_id":"failed","phase":"failed","result_url":null,)"
                 R"("result_summary":null,"error":"no outbound item x"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(IpcRequest::RemoteJobStatus{c.id}),
              R"({"request_id":"r","outcome":{"outcome":"ok","value":{"result":)"
              R"("remote_job_status","value":)" +
                  c.view + "}}}");
  }
}

}  // namespace
}  // namespace yarvo::daemon
