/*
 * Keeps an in-memory table of peers keyed by id, each with the time of its last success, a count
 * of failures since then and an online flag. Each public method takes the mutex, looks up one
 * entry (the writers create it if absent) and derives its answer from those three fields through
 * within_window and saturating_diff. A peer counts as reachable while its last success is within
 * kReachableWindowMs and it has failed at most once since.
 */
#include "daemon/presence.h"

#include <sodium.h>

#include <chrono>
#include <limits>

namespace yarvo::daemon {
namespace {

// now - then, saturating at the 64-bit bounds.
int64_t saturating_diff(int64_t now, int64_t then) {
  int64_t out;
  // On overflow the true difference lies outside int64: a negative `then` means it exceeded the
  // maximum, otherwise it fell below the minimum.
  if (__builtin_sub_overflow(now, then, &out)) {
    return then < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

bool within_window(const Contact& c, int64_t now) {
  // A second failure takes the peer offline even inside the window; a single failure alone is
  // forgiven.
  if (!c.last_seen_ms || c.failures > 1) return false;
  int64_t d = saturating_diff(now, *c.last_seen_ms);
  // A last success in the future, as after the clock goes back, gives a negative d and counts as
  // unreachable; d of exactly 90000 still passes.
  return d >= 0 && d <= Presence::kReachableWindowMs;
}

// A per-process random seed, so that peer ids chosen by others cannot force collisions.
uint64_t hash_seed() {
  // Filled once, on first use; a static local is initialised only once even when callers race.
  static const uint64_t seed = [] {
    uint64_t s;
    randombytes_buf(&s, sizeof s);
    return s;
  }();
  return seed;
}

}  // namespace

size_t Presence::Hash::operator()(std::string_view s) const {
  return std::hash<std::string_view>{}(s) ^ hash_seed();
}

const Contact* Presence::find(std::string_view peer) const {
  auto it = contacts_.find(peer);
  return it == contacts_.end() ? nullptr : &it->second;
}

Contact& Presence::entry(std::string_view peer) {
  auto it = contacts_.find(peer);
  // An unknown peer gets a default entry: never seen, no failures, offline.
  if (it == contacts_.end()) it = contacts_.emplace(std::string(peer), Contact{}).first;
  return it->second;
}

bool Presence::seen(std::string_view peer) { return seen_at(peer, base::unix_millis()); }

bool Presence::seen_at(std::string_view peer, int64_t now) {
  std::lock_guard lock(mu_);
  Contact& c = entry(peer);
  bool was_online = c.online;
  c.last_seen_ms = now;
  c.failures = 0;
  c.online = true;
  return !was_online;
}

bool Presence::contact_failed_at(std::string_view peer, int64_t now) {
  std::lock_guard lock(mu_);
  Contact& c = entry(peer);
  // Stops at the uint32 maximum instead of wrapping to zero, which would read as no failures.
  if (c.failures < std::numeric_limits<uint32_t>::max()) ++c.failures;
  bool online = within_window(c, now);
  bool changed = online != c.online;
  c.online = online;
  return changed;
}

bool Presence::contact_is_due_at(std::string_view peer, int64_t interval, int64_t now) const {
  std::lock_guard lock(mu_);
  const Contact* c = find(peer);
  if (c == nullptr || c->failures != 0 || !c->last_seen_ms) return true;
  // With interval 20000 and a last success at 100000, now 119999 is not due and 120000 is; any now
  // before 100000 is due at once.
  return saturating_diff(now, *c->last_seen_ms) >= interval || now < *c->last_seen_ms;
}

bool Presence::is_reachable_at(std::string_view peer, int64_t now) const {
  std::lock_guard lock(mu_);
  const Contact* c = find(peer);
  return c != nullptr && within_window(*c, now);
}

std::optional<int64_t> Presence::last_seen(std::string_view peer) const {
  std::lock_guard lock(mu_);
  const Contact* c = find(peer);
  return c == nullptr ? std::nullopt : c->last_seen_ms;
}

}  // namespace yarvo::daemon
