// The event bus's queueing rules: progress may be lost, change events never silently.
#include "daemon/event_bus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/files.h"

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

// Whether thread `tid` of this process is asleep in the kernel (state S of its stat line).
bool thread_sleeps(pid_t tid) {
  const std::string stat = support::read_text("/proc/self/task/" + std::to_string(tid) + "/stat");
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] == 'S';
}

TEST(EventBus, WaitingReceiverWakesOnEmit) {
  std::optional<Bus> bus(std::in_place);
  auto r = bus->subscribe();
  std::atomic<pid_t> receiver{0};
  std::promise<std::optional<TestEvent>> received;
  auto result = received.get_future();
  std::thread t([&] {
    receiver = gettid();
    received.set_value(r.next());
  });
  // Emit only once the receiver sleeps in next(): an event queued before it waits shows nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool asleep = false;
  while (!asleep && std::chrono::steady_clock::now() < deadline) {
    const pid_t tid = receiver.load();
    asleep = tid != 0 && thread_sleeps(tid);
    if (!asleep) std::this_thread::yield();
  }
  EXPECT_TRUE(asleep) << "the receiver never went to sleep in next()";
  bus->emit({false, 7});
  EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the emit did not wake the waiting receiver";
  // Ending the bus wakes a receiver whose wake-up was lost, so that the thread can be joined.
  bus.reset();
  t.join();
  const std::optional<TestEvent> event = result.get();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->n, 7);
}

}  // namespace
}  // namespace yarvo::daemon
