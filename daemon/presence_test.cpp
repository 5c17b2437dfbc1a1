// The presence table's rules as a script of (operation, time, expected result) steps.
#include "daemon/presence.h"

#include <gtest/gtest.h>

#include <array>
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

// Each change the writers are told of is a real change: per peer, the reports alternate between
// coming online and going offline, so the ups minus the downs is the state left at the end.
TEST(Presence, ConcurrentWritersAndReaders) {
  constexpr int kThreads = 4;
  constexpr int kPeers = 16;
  Presence p;
  std::array<std::array<int, kPeers>, kThreads> ups{}, downs{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&p, &ups, &downs, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string peer = "peer" + std::to_string(i % kPeers);
        if ((i + t) % 3 == 0)
          downs[t][i % kPeers] += p.contact_failed_at(peer, i);
        else
          ups[t][i % kPeers] += p.seen_at(peer, i);
        p.is_reachable_at(peer, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(p.last_seen("peer0").has_value());
  for (int peer = 0; peer < kPeers; ++peer) {
    int up = 0, down = 0;
    for (int t = 0; t < kThreads; ++t) {
      up += ups[t][peer];
      down += downs[t][peer];
    }
    const std::string id = "peer" + std::to_string(peer);
    // A success now reports a change exactly when the peer was left offline.
    const bool online = !p.seen_at(id, 2000);
    EXPECT_EQ(up - down, online ? 1 : 0) << id << ": " << up << " up, " << down << " down";
    EXPECT_GE(up, 1) << id;
  }
}

}  // namespace
}  // namespace yarvo::daemon
