/*
 * Stores remote jobs in the remote_jobs table and moves them through states. enqueue inserts a job
 * as 'queued' under a new id, claim_next takes the oldest queued job and marks it 'running', and
 * finish records 'done' or 'failed' with the finish time, result and error. get and claim_next
 * both read through kSelect and row_to_job, so the column order in the two must agree.
 */
#include "store/remote_jobs.h"

#include "proto/uuid.h"
#include "store/time.h"

namespace yarvo::store::remote_jobs {
namespace {

// The trailing space lets callers append a WHERE clause directly.
constexpr std::string_view kSelect =
    "SELECT id, kind, params, state, created_at_millis, finished_at_millis, result, error FROM "
    "remote_jobs ";

}  // namespace

// Column indexes follow kSelect's order. The first column that fails to read ends the conversion
// with its error, and columns 5 to 7 may be NULL.
std::expected<RemoteJob, DbError> row_to_job(const Row& row) {
  auto id = row.text(0);
  if (!id) return std::unexpected(id.error());
  auto kind = row.text(1);
  if (!kind) return std::unexpected(kind.error());
  auto params = row.text(2);
  if (!params) return std::unexpected(params.error());
  auto state = row.text(3);
  if (!state) return std::unexpected(state.error());
  auto created = row.integer(4);
  if (!created) return std::unexpected(created.error());
  auto finished = row.optional_integer(5);
  if (!finished) return std::unexpected(finished.error());
  auto result = row.optional_text(6);
  if (!result) return std::unexpected(result.error());
  auto error = row.optional_text(7);
  if (!error) return std::unexpected(error.error());
  return RemoteJob{std::move(*id), std::move(*kind), std::move(*params), std::move(*state),
                   *created,       *finished,        std::move(*result), std::move(*error)};
}

std::expected<std::string, DbError> enqueue(Connection& conn, std::string_view kind,
                                            std::string_view params) {
  // The id is made here, not by the database, so the caller gets it back without a second query.
  std::string id = proto::uuid::new_v7();
  int64_t now = time::now_millis();
  auto inserted = conn.execute(
      "INSERT INTO remote_jobs (id, kind, params, state, created_at_millis) VALUES (?1, ?2, ?3, "
      "'queued', ?4)",
      id, kind, params, now);
  if (!inserted) return std::unexpected(inserted.error());
  return id;
}

std::expected<std::optional<RemoteJob>, DbError> get(Connection& conn, std::string_view job_id) {
  auto stmt = conn.prepare_bound(std::string(kSelect) + "WHERE id = ?1", job_id);
  if (!stmt) return std::unexpected(stmt.error());
  return read_first_row(*stmt, row_to_job);
}

std::expected<std::optional<RemoteJob>, DbError> claim_next(Connection& conn) {
  std::optional<RemoteJob> job;
  {
    // Scoped, so the select statement is destroyed before the update runs on the same connection.
    auto stmt = conn.prepare(std::string(kSelect) +
                             "WHERE state = 'queued' ORDER BY created_at_millis LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    auto first = read_first_row(*stmt, row_to_job);
    if (!first) return std::unexpected(first.error());
    job = std::move(*first);
  }
  // With no queued job the result is an empty optional, not an error.
  if (!job) return job;
  auto marked = conn.execute("UPDATE remote_jobs SET state = 'running' WHERE id = ?1", job->id);
  if (!marked) return std::unexpected(marked.error());
  // The returned job still carries the state it was read with, 'queued', although its row now says
  // 'running'.
  return job;
}

std::expected<void, DbError> finish(Connection& conn, std::string_view job_id,
                                    std::optional<std::string_view> result,
                                    std::optional<std::string_view> error) {
  // Any error marks the job failed, even when a result is also given. Absent values are bound as
  // NULL.
  std::string_view state = error ? "failed" : "done";
  int64_t now = time::now_millis();
  auto updated = conn.execute(
      "UPDATE remote_jobs SET state = ?2, finished_at_millis = ?3, result = ?4, error = ?5 WHERE "
      "id = ?1",
      job_id, state, now, result, error);
  if (!updated) return std::unexpected(updated.error());
  return {};
}

}  // namespace yarvo::store::remote_jobs
