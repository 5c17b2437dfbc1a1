// A connected pair of in-memory `Channel`s, as two machines see one authenticated connection.
// Either end can break the connection at once or after a number of further sends; messages
// already sent stay readable, then `recv` fails like a closed connection. `recv` gives up after
// a time-out so that a test waiting for an answer that never comes does not hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/ports.h"

namespace yarvo::support {

inline constexpr size_t kTransportMessageLimit = 65'519;

class MemoryChannel : public core::Channel {
 public:
  struct Shared;
  MemoryChannel(std::shared_ptr<Shared> shared, int side);

  [[nodiscard]] std::expected<void, core::ChannelError> send(
      std::span<const uint8_t> message) override;
  std::expected<core::Bytes, core::ChannelError> recv() override;

  // Closes the connection for both ends.
  void close();
  // After `sends` more successful sends from this end, the connection closes.
  void break_after_sends(uint64_t sends);
  // Number of messages this end has sent.
  uint64_t sent_count() const;
  // Messages sent by the other end and not yet received here.
  size_t pending() const;

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

struct ChannelPair {
  std::unique_ptr<MemoryChannel> a;
  std::unique_ptr<MemoryChannel> b;
};

// `capacity` bounds the messages in flight per direction, like a socket buffer: a send waits
// while the other end has that many unread (0: unbounded, so a test can queue answers ahead).
ChannelPair make_channel_pair(std::chrono::milliseconds recv_timeout = std::chrono::seconds(10),
                              size_t capacity = 0, size_t max_message = kTransportMessageLimit);

}  // namespace yarvo::support
