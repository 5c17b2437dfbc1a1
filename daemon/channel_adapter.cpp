/*
 * Adapts the authenticated connection to the transfer core's Channel port: each call forwards to
 * the connection and turns any error into a ChannelError carrying the connection's error message
 * text.
 */
#include "daemon/channel_adapter.h"

namespace yarvo::daemon {

std::expected<void, core::ChannelError> NetChannel::send(std::span<const uint8_t> message) {
  auto sent = channel_.send(message);
  if (!sent) return std::unexpected(core::ChannelError{sent.error().message()});
  return {};
}

std::expected<void, core::ChannelError> NetChannel::send_more(std::span<const uint8_t> message) {
  auto queued = channel_.queue(message);
  if (!queued) return std::unexpected(core::ChannelError{queued.error().message()});
  return {};
}

std::expected<core::Bytes, core::ChannelError> NetChannel::recv() {
  auto message = channel_.recv();
  if (!message) return std::unexpected(core::ChannelError{message.error().message()});
  // Moves the received bytes out of the result instead of copying them.
  return std::move(*message);
}

}  // namespace yarvo::daemon
