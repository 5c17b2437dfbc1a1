// Which peers this daemon has recently reached, in memory only. Written by the threads that talk
// to peers, read by the probe loop and the roster listing. Every operation is one lookup under
// one mutex and never fails; entries are never removed.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace yarvo::daemon {

struct Contact {
  std::optional<int64_t> last_seen_ms;
  uint32_t failures = 0;
  bool online = false;
};

class Presence {
 public:
  static constexpr int64_t kReachableWindowMs = 90'000;

  // Records a success now; true when the peer was not online before.
  bool seen(std::string_view peer);
  bool seen_at(std::string_view peer, int64_t now);
  // Records a failure; true when it changed the online flag.
  bool contact_failed_at(std::string_view peer, int64_t now);
  bool contact_is_due_at(std::string_view peer, int64_t interval, int64_t now) const;
  bool is_reachable_at(std::string_view peer, int64_t now) const;
  std::optional<int64_t> last_seen(std::string_view peer) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
  };
  const Contact* find(std::string_view peer) const;
  Contact& entry(std::string_view peer);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Contact, Hash, std::equal_to<>> contacts_;
};

}  // namespace yarvo::daemon
