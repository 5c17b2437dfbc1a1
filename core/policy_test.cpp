// test-deps: yarvo_test_support
// Admission policy: roster membership first, then the size limits of secrets and messages.
#include "core/policy.h"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "tests/support/memory_store.h"
#include "tests/support/size_limits.h"

namespace yarvo::core {
namespace {

TEST(Policy, SizeLimitsAtAndAroundEachLimit) {
  // Copies the shared table of size cases so the extra cases can be appended.
  std::vector<support::SizeCase> cases(std::begin(support::kSizeLimitCases),
                                       std::end(support::kSizeLimitCases));
  // Declared sizes no content in a test could have.
  cases.push_back({ItemKind::Secret, UINT64_MAX, false});
  // Files have no limit, so even the largest declared size is allowed.
  cases.push_back({ItemKind::File, UINT64_MAX, true});
  for (const auto& c : cases) {
    auto r = policy::check_size(c.kind, c.size);
    EXPECT_EQ(r.has_value(), c.allowed) << proto::debug_name(c.kind) << " " << c.size;
    // Every refused case must carry TooLarge with the case's kind and size and that kind's limit.
    // ASSERT stops the test if a different alternative shows up.
    if (!r) {
      const auto* too = std::get_if<PolicyError::TooLarge>(&r.error().value);
      ASSERT_NE(too, nullptr);
      EXPECT_EQ(too->kind, c.kind);
      EXPECT_EQ(too->size, c.size);
      EXPECT_EQ(too->limit, *policy::size_limit(c.kind));
    }
  }
  // These sizes are one byte past each limit: 1'048'577 for secrets and 16'385 for messages. The
  // checks pin the exact formatted text.
  EXPECT_EQ(policy::check_size(ItemKind::Secret, 1'048'577).error().message(),
            "a Secret item may not exceed 1048576 bytes (1048577 given)");
  EXPECT_EQ(policy::check_size(ItemKind::Message, 16'385).error().message(),
            "a Message item may not exceed 16384 bytes (16385 given)");
}

TEST(Policy, RosterRuleComesFirst) {
  support::MemoryStore store;
  // Oversized and unknown peer: the roster refusal wins.
  auto r = policy::check_send(store, "stranger", ItemKind::Message, 1'000'000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<PolicyError::NotInRoster>(r.error().value));
  EXPECT_EQ(r.error().message(), "peer is not in the roster \u2014 send denied");

  // Once the peer is paired, 16'384 sits exactly at the limit and is allowed, while 16'385 is
  // refused as TooLarge.
  ASSERT_TRUE(store.add_paired_peer({"peer1", "Peer", std::string(64, 'a'), "age1x"}));
  EXPECT_TRUE(policy::check_send(store, "peer1", ItemKind::Message, 16'384));
  auto big = policy::check_send(store, "peer1", ItemKind::Message, 16'385);
  ASSERT_FALSE(big);
  EXPECT_TRUE(std::holds_alternative<PolicyError::TooLarge>(big.error().value));
}

TEST(Policy, StoreFailureOfTheRosterCheck) {
  support::MemoryStore store;
  // The Storage text wraps the StoreError's own message, so both prefixes appear in the result.
  store.fail_operation("is_peer_authorized", "database is locked");
  auto r = policy::check_roster(store, "peer1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "could not evaluate policy: storage port error: database is locked");
}

}  // namespace
}  // namespace yarvo::core
