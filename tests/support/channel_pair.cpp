/*
 * Connects two MemoryChannel ends through one mutex-guarded shared state: each side sends into the
 * other side's queue and receives from its own. A send waits while the peer's queue is at
 * capacity, and recv waits until a message arrives, the link closes or the time-out passes. One
 * condition variable serves all waiters, so each change notifies all. A close, explicit or from a
 * spent send budget, stops both ends, but queued messages stay receivable.
 */
#include "tests/support/channel_pair.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace yarvo::support {

struct MemoryChannel::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<core::Bytes> queue[2];  // queue[i]: messages waiting for side i
  bool closed = false;
  // Empty means no limit; set by break_after_sends and counted down by this side's successful
  // sends.
  std::optional<uint64_t> sends_left[2];
  uint64_t sent[2] = {0, 0};
  std::chrono::milliseconds timeout;
  size_t capacity;
  size_t max_message;
};

MemoryChannel::MemoryChannel(std::shared_ptr<Shared> shared, int side)
    : shared_(std::move(shared)), side_(side) {}

std::expected<void, core::ChannelError> MemoryChannel::send(std::span<const uint8_t> message) {
  std::unique_lock lock(shared_->mu);
  auto& q = shared_->queue[1 - side_];
  // With capacity 0 there is no wait; otherwise the wait fails only if the time-out passes while
  // the peer queue is still full and the link open.
  if (shared_->capacity > 0 && !shared_->cv.wait_for(lock, shared_->timeout, [&] {
        return q.size() < shared_->capacity || shared_->closed;
      })) {
    return std::unexpected(core::ChannelError{"io error: timed out"});
  }
  // Checked after the wait, because a close is also what wakes a blocked sender.
  if (shared_->closed) return std::unexpected(core::ChannelError{"io error: broken pipe"});
  if (message.size() > shared_->max_message) {
    return std::unexpected(core::ChannelError{fmt::format(
        "payload of {} bytes is too large for a single transport message", message.size())});
  }
  auto& left = shared_->sends_left[side_];
  // After break_after_sends(2), two sends count it down to 0, and the third send closes both ends
  // and fails.
  if (left && *left == 0) {
    shared_->closed = true;
    shared_->cv.notify_all();
    return std::unexpected(core::ChannelError{"io error: broken pipe"});
  }
  if (left) --*left;
  q.emplace_back(message.begin(), message.end());
  ++shared_->sent[side_];
  shared_->cv.notify_all();
  return {};
}

std::expected<core::Bytes, core::ChannelError> MemoryChannel::recv() {
  std::unique_lock lock(shared_->mu);
  auto& q = shared_->queue[side_];
  bool ready =
      shared_->cv.wait_for(lock, shared_->timeout, [&] { return !q.empty() || shared_->closed; });
  // Queued messages are returned before the closed flag matters, so data sent before a close stays
  // readable.
  if (!q.empty()) {
    core::Bytes m = std::move(q.front());
    q.pop_front();
    // Wakes a sender waiting for room in this queue.
    shared_->cv.notify_all();
    return m;
  }
  if (!ready) return std::unexpected(core::ChannelError{"io error: timed out"});
  return std::unexpected(core::ChannelError{"io error: failed to fill whole buffer"});
}

void MemoryChannel::close() {
  std::lock_guard lock(shared_->mu);
  shared_->closed = true;
  shared_->cv.notify_all();
}

void MemoryChannel::break_after_sends(uint64_t sends) {
  std::lock_guard lock(shared_->mu);
  shared_->sends_left[side_] = sends;
}

uint64_t MemoryChannel::sent_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->sent[side_];
}

size_t MemoryChannel::pending() const {
  std::lock_guard lock(shared_->mu);
  return shared_->queue[side_].size();
}

ChannelPair make_channel_pair(std::chrono::milliseconds recv_timeout, size_t capacity,
                              size_t max_message) {
  auto shared = std::make_shared<MemoryChannel::Shared>();
  shared->timeout = recv_timeout;
  shared->capacity = capacity;
  shared->max_message = max_message;
  return ChannelPair{std::make_unique<MemoryChannel>(shared, 0),
                     std::make_unique<MemoryChannel>(shared, 1)};
}

}  // namespace yarvo::support
