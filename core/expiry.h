// The expiry clock of one daemon run. Within the run a deadline is judged by the monotonic
// clock, so changes of the system clock do not shorten or stretch a time to live; a deadline
// made by an earlier run (another session id) is judged by the wall clock, and one that lies
// implausibly far ahead (more than 400 days) is taken as expired.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/ports.h"

namespace yarvo::core {

inline constexpr int64_t kMaxWallLeadMs = 400LL * 24 * 60 * 60 * 1000;  // 34,560,000,000

class ExpiryClock {
 public:
  // Starts now, with a new random session id.
  ExpiryClock();
  // A clock with a given start and session id (a copy of a running clock, or a test).
  ExpiryClock(std::chrono::steady_clock::time_point start, std::string session_id);

  const std::string& session_id() const { return session_id_; }

  ExpiryDeadline compute_deadline(uint32_t ttl_secs) const;
  bool is_expired(const ExpiryDeadline& deadline) const;

  // The same two rules at given readings of the clocks: `elapsed_ms` since this clock's start and
  // `now_wall_ms` Unix milliseconds.
  ExpiryDeadline deadline_at(int64_t elapsed_ms, int64_t now_wall_ms, uint32_t ttl_secs) const;
  bool is_expired_at(const ExpiryDeadline& deadline, int64_t elapsed_ms, int64_t now_wall_ms) const;

  int64_t elapsed_ms() const;

 private:
  std::chrono::steady_clock::time_point start_;
  std::string session_id_;
};

}  // namespace yarvo::core
