// Fan-out of pushed events to subscribed local clients. Publishing never waits: each subscriber
// has a bounded queue of 256 events; when it is full a progress event is dropped for that
// subscriber only, and a change event that does not fit ends that subscription.
//
// The bus is a template over the event type so that its queueing rules can be tested on their
// own; the daemon uses it with the IPC event (`EventBus`). `is_progress(const Event&)` (found by
// argument-dependent lookup) tells which events may be dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "proto/ipc_reply.h"

namespace yarvo::daemon {

namespace detail {

template <class Event>
struct EventQueue {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Event> events;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

inline constexpr size_t kSubscriberQueueCapacity = 256;

// The receiving end of one subscription, owned by that subscriber's stream thread.
template <class Event>
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<detail::EventQueue<Event>> q) : q_(std::move(q)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  EventReceiver(const EventReceiver&) = delete;
  ~EventReceiver() {
    if (q_) {
      std::lock_guard lock(q_->mu);
      q_->receiver_gone = true;
      q_->events.clear();
    }
  }

  // Waits without a time limit; nothing once the queue is empty and the bus dropped us.
  std::optional<Event> next() {
    std::unique_lock lock(q_->mu);
    q_->ready.wait(lock, [&] { return !q_->events.empty() || q_->sender_gone; });
    if (q_->events.empty()) return std::nullopt;
    Event e = std::move(q_->events.front());
    q_->events.pop_front();
    return e;
  }

 private:
  std::shared_ptr<detail::EventQueue<Event>> q_;
};

template <class Event>
class BasicEventBus {
 public:
  BasicEventBus() = default;
  BasicEventBus(const BasicEventBus&) = delete;
  ~BasicEventBus() {
    for (auto& q : subscribers_) drop(*q);
  }

  EventReceiver<Event> subscribe() {
    auto q = std::make_shared<detail::EventQueue<Event>>();
    std::lock_guard lock(mu_);
    subscribers_.push_back(q);
    return EventReceiver<Event>(std::move(q));
  }

  void emit(Event event) {
    const bool droppable = is_progress(event);
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<detail::EventQueue<Event>>> kept;
    kept.reserve(subscribers_.size());
    for (auto& q : subscribers_) {
      std::unique_lock qlock(q->mu);
      if (q->receiver_gone) continue;
      if (q->events.size() < kSubscriberQueueCapacity) {
        q->events.push_back(event);
        qlock.unlock();
        q->ready.notify_one();
      } else if (!droppable) {
        qlock.unlock();
        drop(*q);
        continue;
      }
      kept.push_back(std::move(q));
    }
    subscribers_ = std::move(kept);
  }

  size_t subscriber_count() const {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }

 private:
  static void drop(detail::EventQueue<Event>& q) {
    {
      std::lock_guard lock(q.mu);
      q.sender_gone = true;
    }
    q.ready.notify_all();
  }

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<detail::EventQueue<Event>>> subscribers_;
};

}  // namespace yarvo::daemon

namespace yarvo::proto {

// Transfer progress may be dropped for a slow subscriber; a change event may not.
inline bool is_progress(const IpcEvent& event) {
  return std::holds_alternative<IpcEvent::Progress>(event.value);
}

}  // namespace yarvo::proto

namespace yarvo::daemon {

// The daemon's one bus of IPC events, shared by every thread that publishes.
using EventBus = BasicEventBus<proto::IpcEvent>;
using IpcEventReceiver = EventReceiver<proto::IpcEvent>;

}  // namespace yarvo::daemon
