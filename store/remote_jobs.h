// The durable queue of remote-provider jobs. One worker claims the oldest queued job, runs it and
// records its end; the claim is two statements, not a transaction, so the queue supports exactly
// one claimer. A job left "running" by a stopped daemon is never claimed again.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.h"

namespace yarvo::store {

struct RemoteJob {
  std::string id;
  std::string kind;    // "gist_publish" or "roster_apply"
  std::string params;  // JSON text
  std::string state;   // "queued", "running", "done" or "failed" (any text is read as it is)
  int64_t created_at_millis = 0;
  std::optional<int64_t> finished_at_millis;
  std::optional<std::string> result;
  std::optional<std::string> error;

  friend bool operator==(const RemoteJob&, const RemoteJob&) = default;
};

namespace remote_jobs {

// Queues a job under a new UUID version 7; gives its id.
[[nodiscard]] std::expected<std::string, DbError> enqueue(Connection& conn, std::string_view kind,
                                                          std::string_view params);
[[nodiscard]] std::expected<std::optional<RemoteJob>, DbError> get(Connection& conn,
                                                                   std::string_view job_id);
// Marks the oldest queued job "running" and returns it as it was read (its state still reads
// "queued"); none when nothing is queued.
[[nodiscard]] std::expected<std::optional<RemoteJob>, DbError> claim_next(Connection& conn);
// "failed" when an error text is given, otherwise "done".
[[nodiscard]] std::expected<void, DbError> finish(Connection& conn, std::string_view job_id,
                                                  std::optional<std::string_view> result,
                                                  std::optional<std::string_view> error);

// Reads id, kind, params, state, created_at_millis, finished_at_millis, result, error.
[[nodiscard]] std::expected<RemoteJob, DbError> row_to_job(const Row& row);

}  // namespace remote_jobs
}  // namespace yarvo::store
