// The remote-job queue: enqueue, claiming the oldest queued job, finishing as done or failed.
#include "store/remote_jobs.h"

#include <gtest/gtest.h>

#include "store/test_util.h"

namespace yarvo::store {
namespace {

using testing::one;

class RemoteJobsTest : public testing::StoreTest {};

// `before` bounds created_at_millis from below. The last check shows that an unknown id reads as
// an empty optional, not as an error.
TEST_F(RemoteJobsTest, EnqueuedJobReadsBackQueued) {
  int64_t before = time::now_millis();
  auto id = remote_jobs::enqueue(conn(), "gist_publish", R"({"item_id":"i1"})");
  ASSERT_TRUE(id) << id.error().message();
  auto job = remote_jobs::get(conn(), *id).value();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->kind, "gist_publish");
  EXPECT_EQ(job->params, R"({"item_id":"i1"})");
  EXPECT_EQ(job->state, "queued");
  EXPECT_GE(job->created_at_millis, before);
  EXPECT_EQ(job->finished_at_millis, std::nullopt);
  EXPECT_EQ(job->result, std::nullopt);
  EXPECT_EQ(job->error, std::nullopt);
  EXPECT_EQ(remote_jobs::get(conn(), "nope").value(), std::nullopt);
}

TEST_F(RemoteJobsTest, ClaimTakesTheOldestQueuedJobOnce) {
  // Claiming from an empty queue succeeds and yields none.
  EXPECT_EQ(remote_jobs::claim_next(conn()).value(), std::nullopt);
  // Rows are inserted directly with chosen times. 'older' (10) must win over 'newer' (20) even
  // though it comes second. 'done' (1) and 'running' (2) are older still, but they must be skipped
  // because they are not queued.
  sql("INSERT INTO remote_jobs (id, kind, params, state, created_at_millis) VALUES "
      "('newer', 'roster_apply', '{}', 'queued', 20), ('older', 'gist_publish', '{}', 'queued', "
      "10), ('done', 'gist_publish', '{}', 'done', 1), ('running', 'gist_publish', '{}', "
      "'running', 2)");
  auto first = remote_jobs::claim_next(conn()).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "older");
  EXPECT_EQ(first->state, "queued");  // as read, before it was marked
  EXPECT_EQ(one(conn(), "SELECT state FROM remote_jobs WHERE id = 'older'"), "running");
  // 'older' is now running, so the second claim takes 'newer'. The third finds nothing, which
  // shows the pre-existing 'running' row is never claimed.
  EXPECT_EQ(remote_jobs::claim_next(conn()).value()->id, "newer");
  EXPECT_EQ(remote_jobs::claim_next(conn()).value(), std::nullopt);
}

TEST_F(RemoteJobsTest, FinishStoresDoneOrFailed) {
  // Each case gives the arguments and the expected state, result and error, joined by '|' with
  // NULL for an absent column. Any error text makes the state "failed", and a result passed
  // alongside it is still stored.
  struct Case {
    std::optional<std::string_view> result, error;
    const char* stored;
  } cases[] = {
      {"https://gist/1", std::nullopt, "done|https://gist/1|NULL"},
      {std::nullopt, std::nullopt, "done|NULL|NULL"},
      {std::nullopt, "boom", "failed|NULL|boom"},
      {"partial", "boom", "failed|partial|boom"},
  };
  for (const auto& c : cases) {
    auto id = remote_jobs::enqueue(conn(), "gist_publish", "{}").value();
    // Taken after enqueue, so the finish time must be at or after it; value_or(0) makes a missing
    // finish time fail the check.
    int64_t before = time::now_millis();
    ASSERT_TRUE(remote_jobs::finish(conn(), id, c.result, c.error));
    EXPECT_EQ(one(conn(), "SELECT state, result, error FROM remote_jobs WHERE id = '" + id + "'"),
              c.stored);
    EXPECT_GE(remote_jobs::get(conn(), id).value()->finished_at_millis.value_or(0), before);
  }
  // Finishing an id that names no job is expected to succeed rather than fail.
  EXPECT_TRUE(remote_jobs::finish(conn(), "nope", std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace yarvo::store
