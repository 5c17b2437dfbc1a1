// The presence table's rules as a script of (operation, time, expected result) steps.
#include "daemon/presence.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace yarvo::daemon {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

enum class Op { Seen, Failed, Due20s, Reachable, LastSeen };

struct Step {
  Op op;
  int64_t now;
  int64_t expect;  // bool as 0/1; for LastSeen the value, or -1 for absent
};

void run(const std::vector<Step>& steps) {
  Presence p;
  const std::string peer = "0123456789abcdef";
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << i++);
    switch (s.op) {
      case Op::Seen:
        EXPECT_EQ(p.seen_at(peer, s.now), s.expect == 1);
        break;
      case Op::Failed:
        EXPECT_EQ(p.contact_failed_at(peer, s.now), s.expect == 1);
        break;
      case Op::Due20s:
        EXPECT_EQ(p.contact_is_due_at(peer, 20'000, s.now), s.expect == 1);
        break;
      case Op::Reachable:
        EXPECT_EQ(p.is_reachable_at(peer, s.now), s.expect == 1);
        break;
      case Op::LastSeen:
        EXPECT_EQ(p.last_seen(peer).value_or(-1), s.expect);
        break;
    }
  }
}

TEST(Presence, UnknownPeerCreatesNoEntry) {
  run({{Op::Reachable, 0, 0},
       {Op::LastSeen, 0, -1},
       {Op::Due20s, 0, 1},
       {Op::LastSeen, 0, -1},
       // The first failure creates an entry that is offline and reports no change.
       {Op::Failed, 10, 0},
       {Op::Due20s, 10, 1},
       {Op::LastSeen, 10, -1}});
}

TEST(Presence, ReachabilityWindowIsInclusive) {
  const int64_t t = 1'000'000;
  run({{Op::Seen, t, 1},
       {Op::Seen, t + 1, 0},
       {Op::Reachable, t + 1 + 90'000, 1},
       {Op::Reachable, t + 1 + 90'001, 0},
       {Op::LastSeen, 0, t + 1}});
}

TEST(Presence, OneFailureIsForgivenTheSecondTakesThePeerOffline) {
  const int64_t t = 5'000;
  run({{Op::Seen, t, 1},
       {Op::Failed, t + 1000, 0},
       {Op::Reachable, t + 1000, 1},
       {Op::Failed, t + 2000, 1},
       {Op::Reachable, t + 2000, 0},
       {Op::Failed, t + 3000, 0},
       {Op::Seen, t + 4000, 1},
       {Op::Reachable, t + 4000, 1}});
}

TEST(Presence, LateFirstFailureTakesThePeerOfflineAtOnce) {
  run({{Op::Seen, 0, 1}, {Op::Failed, 90'001, 1}, {Op::Reachable, 90'001, 0}});
}

TEST(Presence, ProbeIsDueAfterIntervalOrClockGoingBack) {
  const int64_t t = 100'000;
  run({{Op::Seen, t, 1},
       {Op::Due20s, t + 19'999, 0},
       {Op::Due20s, t + 20'000, 1},
       {Op::Due20s, t - 1, 1},
       {Op::Reachable, t - 1, 0},
       // A failed peer is due on every round.
       {Op::Failed, t + 1, 0},
       {Op::Due20s, t + 2, 1}});
}

TEST(Presence, ExtremeTimesSaturate) {
  run({{Op::Seen, kMin, 1},
       {Op::Reachable, kMax, 0},
       {Op::Due20s, kMax, 1},
       {Op::Seen, kMax, 0},
       {Op::Reachable, kMin, 0},
       {Op::Due20s, kMin, 1},
       {Op::Failed, kMin, 1}});
}

TEST(Presence, ConcurrentWritersAndReaders) {
  Presence p;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string peer = "peer" + std::to_string(i % 16);
        if ((i + t) % 3 == 0)
          p.contact_failed_at(peer, i);
        else
          p.seen_at(peer, i);
        p.is_reachable_at(peer, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(p.last_seen("peer0").has_value());
}

}  // namespace
}  // namespace yarvo::daemon
