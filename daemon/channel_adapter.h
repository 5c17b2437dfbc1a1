// NetChannel: the transfer core's message channel over an authenticated peer connection. One
// message travels as one Noise transport message in one frame; a message over 65,519 bytes is
// refused before anything is written. Messages sent with `send_more` are written together, with
// the next `send` or `recv` at the latest. Every failure is a ChannelError with the transport's
// text. A channel belongs to the one thread that runs its exchange.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "core/ports.h"
#include "net/stream.h"
#include "net/transport.h"

namespace yarvo::daemon {

class NetChannel final : public core::Channel {
 public:
  explicit NetChannel(net::AuthenticatedChannel<net::FdStream> channel)
      : channel_(std::move(channel)) {}

  [[nodiscard]] std::expected<void, core::ChannelError> send(
      std::span<const uint8_t> message) override;
  // Queued behind the connection's other frames; they leave together in one write.
  [[nodiscard]] std::expected<void, core::ChannelError> send_more(
      std::span<const uint8_t> message) override;
  std::expected<core::Bytes, core::ChannelError> recv() override;

  net::AuthenticatedChannel<net::FdStream>& channel() { return channel_; }

 private:
  net::AuthenticatedChannel<net::FdStream> channel_;
};

}  // namespace yarvo::daemon
