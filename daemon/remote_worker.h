// The remote-job worker: one thread that runs the queued remote jobs (publishing an item as a
// gist, applying a remote roster) one at a time, oldest first, on a store connection of its own.
// Each finished job gets its result or its one-line error recorded and one changed event for
// "provider" carrying its id, whether or not recording worked. Every failure of a job becomes its
// error; nothing is retried. The switch is read when a job runs, not when it was queued.
//
// Job texts (compact JSON, keys in this order):
//   "gist_publish"  params {"item_id":"…"}  result {"url":"…","id":"…"}
//   "roster_apply"  params {"locator":"…"}  result {"added":N,"peer_count":N,"skipped":N}
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ports.h"
#include "daemon/event_bus.h"
#include "daemon/provider.h"
#include "daemon/sqlite_store.h"

namespace yarvo::daemon::remote_worker {

inline constexpr std::chrono::milliseconds kIdlePause{500};

struct JobOutcome {
  std::optional<std::string> result;
  std::optional<std::string> error;  // exactly one of the two is present
};

// Forever: claim, run, record, announce; 500 ms pause when the queue is empty or unreadable.
[[noreturn]] void run(SqliteStore& store, ProviderRegistry& registry, EventBus& bus);

// One turn of that loop without the pause: false when no job was claimed.
bool run_once(SqliteStore& store, ProviderRegistry& registry, EventBus& bus);

JobOutcome execute(std::string_view kind, std::string_view params, core::Store& store,
                   ProviderRegistry& registry);

// The member `key` of a JSON object text when it is a string; the empty text otherwise.
std::string json_field(std::string_view params, std::string_view key);
// The member `key` of a JSON object text when it is a string / an unsigned integer.
std::optional<std::string> string_member(std::string_view json, std::string_view key);
std::optional<uint64_t> unsigned_member(std::string_view json, std::string_view key);

// The JSON string literal of the text.
std::string quote(std::string_view text);

}  // namespace yarvo::daemon::remote_worker
