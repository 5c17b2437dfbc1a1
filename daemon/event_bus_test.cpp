// The event bus's queueing rules: progress may be lost, change events never silently.
#include "daemon/event_bus.h"

#include <gtest/gtest.h>

#include <thread>

namespace yarvo::daemon {
namespace {

struct TestEvent {
  bool progress;
  int n;
};
bool is_progress(const TestEvent& e) { return e.progress; }

using Bus = BasicEventBus<TestEvent>;

TEST(EventBus, EverySubscriberSeesEveryChangeInOrder) {
  Bus bus;
  // An event with no subscriber goes nowhere: later subscribers start after it.
  bus.emit({false, -1});
  EXPECT_EQ(bus.subscriber_count(), 0u);
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  for (int i = 0; i < 10; ++i) bus.emit({false, i});
  for (auto* r : {&a, &b}) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r->next()->n, i);
  }
}

TEST(EventBus, FullQueueLosesProgressThenDropsOnChange) {
  Bus bus;
  auto slow = bus.subscribe();
  auto fast = bus.subscribe();
  for (size_t i = 0; i < kSubscriberQueueCapacity; ++i) bus.emit({true, static_cast<int>(i)});
  for (size_t i = 0; i < kSubscriberQueueCapacity; ++i) fast.next();
  bus.emit({true, 1000});  // lost for the slow one only
  EXPECT_EQ(bus.subscriber_count(), 2u);
  EXPECT_EQ(fast.next()->n, 1000);
  bus.emit({false, 2000});  // does not fit: the slow subscription ends
  EXPECT_EQ(bus.subscriber_count(), 1u);
  EXPECT_EQ(fast.next()->n, 2000);
  // The removed subscriber still drains what it had queued, then sees the end.
  for (size_t i = 0; i < kSubscriberQueueCapacity; ++i) EXPECT_EQ(slow.next()->n, int(i));
  EXPECT_FALSE(slow.next());
}

TEST(EventBus, GoneReceiverIsRemovedAtNextEmit) {
  Bus bus;
  { auto r = bus.subscribe(); }
  EXPECT_EQ(bus.subscriber_count(), 1u);
  bus.emit({true, 0});
  EXPECT_EQ(bus.subscriber_count(), 0u);
}

TEST(EventBus, WaitingReceiverWakesOnEmit) {
  Bus bus;
  auto r = bus.subscribe();
  std::thread t([&] { EXPECT_EQ(r.next()->n, 7); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bus.emit({false, 7});
  t.join();
}

}  // namespace
}  // namespace yarvo::daemon
