/*
 * Runs queued remote jobs. `run` loops over `run_once`, which claims the next job from the
 * `SqliteStore` and hands its kind and params to `execute`. It then records the resulting
 * `JobOutcome` with `finish_remote_job` and emits one provider changed event carrying the job id.
 * `execute` dispatches on the kind to gist publishing or roster applying through the registry's
 * client, and turns each failure into error text. The JSON helpers read one member out of a params
 * text and quote strings for the result text.
 */
#include "daemon/remote_worker.h"

#include <fmt/format.h>

#include <thread>

#include "core/remote.h"
#include "daemon/log.h"
#include "proto/json.h"
#include "store/remote_jobs.h"

namespace yarvo::daemon::remote_worker {

namespace {

namespace json = proto::json;

// Reads the member `key` with `read` when the text is one well-formed object; the last of
// duplicate keys wins.
template <class T, class Read>
std::optional<T> member(std::string_view text, std::string_view key, json::Type type, Read read) {
  json::Reader reader(text);
  // Anything other than an object, such as an array or plain text, yields nothing, not an empty
  // value.
  if (!reader.begin_object("an object")) return std::nullopt;
  std::optional<T> found;
  for (;;) {
    auto next = reader.next_key();
    // An error from `next_key` aborts the whole read, while an empty inner value marks the end of
    // the object.
    if (!next) return std::nullopt;
    if (!*next) break;
    auto peeked = reader.peek();
    if (!peeked) return std::nullopt;
    if (**next == key && *peeked == type) {
      auto value = read(reader);
      if (!value) return std::nullopt;
      found = std::move(*value);
    } else {
      // A matching key whose value has the wrong type clears any earlier find, so
      // `{"k":"a","k":1}` read as a string gives nothing. Other keys keep `found` unchanged.
      found = (**next == key) ? std::nullopt : std::move(found);
      if (!reader.skip_value()) return std::nullopt;
    }
  }
  // A failed `finish` discards a value already found, so a well-formed member inside a broken text
  // still yields nothing.
  if (!reader.finish()) return std::nullopt;
  return found;
}

proto::IpcEvent provider_changed(const std::string& job_id) {
  proto::IpcEvent event{proto::IpcEvent::Changed{proto::IpcResource::Provider, std::nullopt}};
  std::get<proto::IpcEvent::Changed>(event.value).id.emplace(job_id);
  return event;
}

JobOutcome failed(std::string text) { return {std::nullopt, std::move(text)}; }

}  // namespace

std::optional<std::string> string_member(std::string_view text, std::string_view key) {
  return member<std::string>(text, key, json::Type::String,
                             [](json::Reader& r) { return r.read_string("a string"); });
}

std::optional<uint64_t> unsigned_member(std::string_view text, std::string_view key) {
  return member<uint64_t>(text, key, json::Type::Number,
                          [](json::Reader& r) { return r.read_integer<uint64_t>("u64"); });
}

std::string json_field(std::string_view params, std::string_view key) {
  return string_member(params, key).value_or("");
}

std::string quote(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

JobOutcome execute(std::string_view kind, std::string_view params, core::Store& store,
                   ProviderRegistry& registry) {
  const bool gist = kind == "gist_publish";
  // The kind is checked before the client is asked for, so an unknown kind fails the same way
  // whether remote features are on or off.
  if (!gist && kind != "roster_apply") {
    return failed(fmt::format("unknown remote job kind: {}", kind));
  }
  // Missing or non-string params give the empty argument, and it is still passed on. With non-JSON
  // params the store then fails with "no outbound item ".
  const std::string argument = json_field(params, gist ? "item_id" : "locator");
  auto client = registry.client();
  if (!client) return failed(client.error().message());

  if (gist) {
    auto published = core::remote::publish_item_as_snippet(*client, store, argument);
    if (!published) return failed(published.error().message());
    // The result of `record_event` is not checked, so a failed audit row leaves the job's result
    // unchanged.
    provider::record_event(store, "gist.published", "ok",
                           fmt::format("item {} was published as a gist", argument));
    // The doubled braces are `fmt` escapes for literal braces. Strings go through `quote`, so
    // quotes and backslashes in the URL or id are re-escaped, while the counts at 96 are printed
    // bare.
    return {fmt::format(R"({{"url":{},"id":{}}})", quote(published->url), quote(published->id)),
            std::nullopt};
  }
  auto summary = core::remote::apply_roster(*client, store, provider::parse_locator(argument));
  if (!summary) return failed(summary.error().message());
  provider::record_event(store, "roster.fetched", "applied", "a remote roster was applied");
  return {fmt::format(R"({{"added":{},"peer_count":{},"skipped":{}}})", summary->added,
                      summary->peer_count, summary->skipped_existing),
          std::nullopt};
}

bool run_once(SqliteStore& store, ProviderRegistry& registry, EventBus& bus) {
  auto claimed = store.claim_next_remote_job();
  // A queue read error is logged and treated like an empty queue, so `run` pauses rather than
  // spinning.
  if (!claimed) {
    log::diagnostic(
        fmt::format("remote worker could not read its job queue: {}", claimed.error().message()));
    return false;
  }
  if (!*claimed) return false;
  const store::RemoteJob& job = **claimed;
  JobOutcome outcome = execute(job.kind, job.params, store, registry);
  auto finished = store.finish_remote_job(job.id, outcome.result, outcome.error);
  if (!finished) {
    log::diagnostic(fmt::format("remote worker could not record job {} completion: {}", job.id,
                                finished.error().message()));
  }
  // The event is sent even when recording failed, and true is returned, so the loop claims the
  // next job without pausing.
  bus.emit(provider_changed(job.id));
  return true;
}

void run(SqliteStore& store, ProviderRegistry& registry, EventBus& bus) {
  for (;;) {
    // The pause happens only when no job was claimed. After a job, the next claim follows at once.
    if (!run_once(store, registry, bus)) std::this_thread::sleep_for(kIdlePause);
  }
}

}  // namespace yarvo::daemon::remote_worker
