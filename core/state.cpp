/*
 * Encodes the transfer-state rule as one switch on the source state and wraps it for callers that
 * want an error value. `check` turns a refusal into a `TransitionError` that carries both states,
 * and its `message()` renders them with `proto::debug_name`.
 */
#include "core/state.h"

#include <fmt/format.h>

namespace yarvo::core {

using proto::TransferState;

std::string TransitionError::message() const {
  return fmt::format("illegal transition from {} to {}", proto::debug_name(from),
                     proto::debug_name(to));
}

namespace state {

// Each case lists every target its state may move to, so any pair not named here is refused.
bool is_allowed(TransferState from, TransferState to) {
  using enum TransferState;
  switch (from) {
    case Queued:
      return to == Offered || to == Expired || to == Failed;
    case Offered:
      return to == Accepted || to == Expired || to == Failed;
    case Accepted:
      return to == Transferring || to == Expired || to == Failed;
    case Transferring:
      return to == Delivered || to == Expired || to == Failed;
    case Delivered:
      // Delivered may still expire, but unlike the unfinished states it cannot move to Failed.
      return to == Opened || to == Expired;
    case Opened:
    case Expired:
    case Failed:
      return false;
  }
  // Reached only when `from` holds a value outside the named enumerators; it is refused.
  return false;
}

std::expected<void, TransitionError> check(TransferState from, TransferState to) {
  if (!is_allowed(from, to)) return std::unexpected(TransitionError{from, to});
  return {};
}

}  // namespace state
}  // namespace yarvo::core
