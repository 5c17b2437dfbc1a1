// The transfer-state rule: which state of an item may follow which. The rule is pure; applying it
// to a stored item is `transfer::transition_inbound` / `transfer::transition_outbound`.
#pragma once

#include <expected>
#include <string>

#include "proto/states.h"

namespace yarvo::core {

// A refused state change.
struct TransitionError {
  proto::TransferState from;
  proto::TransferState to;
  std::string message() const;  // "illegal transition from {} to {}"
  bool operator==(const TransitionError&) const = default;
};

namespace state {

// True exactly for the changes of the forward path, the ends of unfinished items in Expired or
// Failed, and Delivered to Expired. A change to the same state is never allowed.
bool is_allowed(proto::TransferState from, proto::TransferState to);

[[nodiscard]] std::expected<void, TransitionError> check(proto::TransferState from,
                                                         proto::TransferState to);

}  // namespace state
}  // namespace yarvo::core
