// The transfer-state rule over every pair of states.
#include "core/state.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace yarvo::core {
namespace {

using proto::TransferState;
using enum proto::TransferState;

// The set names the 14 allowed pairs. Every ordered pair of states is checked against it through
// both `is_allowed` and `check`, and a refusal must carry exactly the pair that was asked.
TEST(StateRule, AllowsExactlyTheListedChanges) {
  const std::set<std::pair<TransferState, TransferState>> allowed = {
      {Queued, Offered},         {Offered, Accepted},  {Accepted, Transferring},
      {Transferring, Delivered}, {Delivered, Opened},  {Queued, Expired},
      {Offered, Expired},        {Accepted, Expired},  {Transferring, Expired},
      {Queued, Failed},          {Offered, Failed},    {Accepted, Failed},
      {Transferring, Failed},    {Delivered, Expired},
  };
  int count = 0;
  for (auto from : proto::kAllTransferStates) {
    for (auto to : proto::kAllTransferStates) {
      bool expected = allowed.contains({from, to});
      EXPECT_EQ(state::is_allowed(from, to), expected)
          << proto::debug_name(from) << " -> " << proto::debug_name(to);
      auto checked = state::check(from, to);
      EXPECT_EQ(checked.has_value(), expected);
      if (!checked) {
        EXPECT_EQ(checked.error(), (TransitionError{from, to}));
      }
      // Adds one per allowed pair met in the loop, so reaching 14 also shows every state in the
      // set occurs in `kAllTransferStates`.
      count += expected;
    }
  }
  EXPECT_EQ(count, 14);
}

// Covers a backward move, a same-state move and Delivered to Failed; the last is refused even
// though Delivered may expire.
TEST(StateRule, RefusalTexts) {
  EXPECT_EQ(state::check(Delivered, Transferring).error().message(),
            "illegal transition from Delivered to Transferring");
  // A same-state change is refused and reported like any other.
  EXPECT_EQ(state::check(Transferring, Transferring).error().message(),
            "illegal transition from Transferring to Transferring");
  EXPECT_EQ(state::check(Delivered, Failed).error().message(),
            "illegal transition from Delivered to Failed");
}

}  // namespace
}  // namespace yarvo::core
