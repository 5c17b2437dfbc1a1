/*
 * Measures one daemon run's elapsed time from a steady-clock start and turns a TTL into a deadline
 * that carries both a monotonic and a wall-clock point, tagged with the run's session id. The
 * public compute and check methods read both clocks and defer to the `_at` forms, which tests call
 * with fixed readings. Every sum saturates at the int64 limits instead of wrapping.
 */
#include "core/expiry.h"

#include <limits>

#include "base/clock.h"
#include "proto/uuid.h"

namespace yarvo::core {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  // Overflow of a signed add needs both operands of one sign, so the sign of b gives the direction
  // to clamp.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t to_ms(std::chrono::nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto rest = d - secs;
  // 1.5 s gives 1 s times 1000 plus 500,000,000 ns divided by 1,000,000, so 1000 + 500 = 1500;
  // whole seconds too large to multiply become kMax.
  return saturating_add(secs.count() < kMax / 1000 ? secs.count() * 1000 : kMax,
                        rest.count() / 1'000'000);
}

}  // namespace

ExpiryClock::ExpiryClock() : ExpiryClock(std::chrono::steady_clock::now(), proto::uuid::new_v4()) {}

ExpiryClock::ExpiryClock(std::chrono::steady_clock::time_point start, std::string session_id)
    : start_(start), session_id_(std::move(session_id)) {}

int64_t ExpiryClock::elapsed_ms() const {
  auto d = std::chrono::steady_clock::now() - start_;
  // A start later than now, for example one given to the test constructor, counts as zero elapsed.
  if (d.count() < 0) return 0;
  return to_ms(d);
}

ExpiryDeadline ExpiryClock::deadline_at(int64_t elapsed_ms, int64_t now_wall_ms,
                                        uint32_t ttl_secs) const {
  int64_t ttl_ms = static_cast<int64_t>(ttl_secs) * 1000;  // at most ~4.3e12, no overflow
  return ExpiryDeadline{session_id_, saturating_add(elapsed_ms, ttl_ms),
                        saturating_add(now_wall_ms, ttl_ms)};
}

bool ExpiryClock::is_expired_at(const ExpiryDeadline& deadline, int64_t elapsed_ms,
                                int64_t now_wall_ms) const {
  // Within this run only the monotonic part counts, so changing the wall clock cannot move the
  // deadline.
  if (deadline.session_id == session_id_) return elapsed_ms >= deadline.monotonic_ms;
  // The lead sum saturates, so a now_wall_ms near kMax does not wrap negative and expire every
  // deadline.
  return now_wall_ms >= deadline.wall_ms ||
         saturating_add(now_wall_ms, kMaxWallLeadMs) < deadline.wall_ms;
}

ExpiryDeadline ExpiryClock::compute_deadline(uint32_t ttl_secs) const {
  return deadline_at(elapsed_ms(), base::unix_millis(), ttl_secs);
}

bool ExpiryClock::is_expired(const ExpiryDeadline& deadline) const {
  return is_expired_at(deadline, elapsed_ms(), base::unix_millis());
}

}  // namespace yarvo::core
