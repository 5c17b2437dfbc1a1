// The authenticated channel between two daemons: a Noise XK handshake over a connected byte
// stream, then one Noise transport message per frame of at most 65,535 bytes. A sender may queue
// frames so that several leave in one write; a receiver reads ahead, so that one read can bring
// several frames.
//
// The initiator pins the responder's static key; the responder learns the initiator's key in the
// last handshake message and asks the caller's check whether to accept it. Every operation blocks
// under the read and write timeouts the caller put on the stream; a handshake may also be given a
// deadline, which bounds it as a whole however the peer paces its bytes (a peer that sends one
// byte just inside each read timeout would otherwise hold the handshake for as long as it likes).
// A failed handshake closes the stream without sending anything more; releasing a channel closes
// the stream and then wipes its keys.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/framing.h"
#include "net/noise.h"
#include "net/stream.h"

namespace yarvo::net {

class TransportError {
 public:
  enum class Kind { Noise, Framing, Io, Unauthorized, NoRemoteStatic, PayloadTooLarge };

  static TransportError noise(const noise::NoiseError& e) { return {Kind::Noise, e.message()}; }
  static TransportError framing(const FramingError& e) {
    TransportError t{Kind::Framing, e.message()};
    t.framing_ = e;
    return t;
  }
  static TransportError io(const IoError& e) { return {Kind::Io, e.message()}; }
  static TransportError unauthorized() { return {Kind::Unauthorized, {}}; }
  static TransportError no_remote_static() { return {Kind::NoRemoteStatic, {}}; }
  static TransportError payload_too_large(std::uint64_t length) {
    TransportError t{Kind::PayloadTooLarge, {}};
    t.length_ = length;
    return t;
  }

  Kind kind() const { return kind_; }
  // The wrapped frame error, for Kind::Framing.
  const FramingError& framing_error() const { return framing_; }
  std::string message() const;

 private:
  TransportError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;  // the wrapped error's text
  FramingError framing_;
  std::uint64_t length_ = 0;
};

// Answers whether a remote static key (X25519, 32 bytes) may use the channel. Called at most once
// per handshake, on the handshake's thread; it may block.
using RemoteKeyCheck = std::function<bool(std::span<const std::uint8_t, noise::kKeyLen>)>;

namespace transport {

inline constexpr std::size_t kMaxFrameBytes = kMaxPeerFrameBytes;                   // 65,535
inline constexpr std::size_t kMaxPlaintextBytes = kMaxFrameBytes - noise::kTagLen;  // 65,519
// Queued frames are written once this many bytes have gathered.
inline constexpr std::size_t kSendBatchBytes = 128 * 1024;
// How far a receiver reads ahead; it holds at least one frame of the largest size.
inline constexpr std::size_t kReadAheadBytes = 256 * 1024;

// The initiator's check: XK has already bound the handshake to the pinned responder key.
RemoteKeyCheck accept_every_key();

// The moment a handshake must be done by. Past it, the wait for the next byte ends with a timeout
// error (ETIMEDOUT, wrapped like any other read failure). Before it, each read still ends after
// the socket's own read timeout, as it would without a deadline.
using Deadline = std::chrono::steady_clock::time_point;

// The stream-independent halves of the channel; the templates below only own the stream.
namespace detail {
struct ChannelKey {
  explicit ChannelKey() = default;
};
// A handshake's time limit: the deadline, and the descriptor to wait on for readable bytes (-1
// for a stream without one, which is then checked only between reads).
struct Limit {
  std::optional<Deadline> deadline;
  int fd = -1;
};
template <class S>
Limit limit_for(const S& stream, std::optional<Deadline> deadline) {
  if constexpr (requires { stream.fd(); }) {
    return {deadline, stream.fd()};
  } else {
    return {deadline, -1};
  }
}
[[nodiscard]] std::expected<noise::HandshakeState, TransportError> initiator_handshake(
    Stream& stream, std::span<const std::uint8_t, noise::kKeyLen> local_private,
    std::span<const std::uint8_t, noise::kKeyLen> remote_public, const Limit& limit = {});
[[nodiscard]] std::expected<noise::HandshakeState, TransportError> responder_handshake(
    Stream& stream, std::span<const std::uint8_t, noise::kKeyLen> local_private,
    const Limit& limit = {});
[[nodiscard]] std::expected<std::pair<noise::PublicKey, noise::TransportState>, TransportError>
finish(noise::HandshakeState&& handshake, const RemoteKeyCheck& check);

// Encrypted frames that wait to be written together. Its memory is taken at the first send, and
// never zero-filled: every byte written to the stream was encrypted into it first.
struct Outgoing {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};
// Bytes read ahead of the next frame: one read takes whatever the socket holds, several frames at
// a time when they are there, and each frame is decrypted where it lies.
struct Incoming {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t begin = 0;  // the next frame's first byte
  std::size_t end = 0;    // one past the last byte read
};
[[nodiscard]] std::expected<void, TransportError> queue(noise::TransportState& state,
                                                        Writer& stream,
                                                        std::span<const std::uint8_t> plaintext,
                                                        Outgoing& out);
[[nodiscard]] std::expected<void, TransportError> flush(Writer& stream, Outgoing& out);
std::expected<std::vector<std::uint8_t>, TransportError> recv(noise::TransportState& state,
                                                              Reader& stream, Incoming& in);
}  // namespace detail

}  // namespace transport

template <std::derived_from<Stream> S>
class AuthenticatedChannel {
 public:
  // The peer's static public key as the handshake established it.
  noise::PublicKey remote_static;

  AuthenticatedChannel(AuthenticatedChannel&&) = default;
  AuthenticatedChannel& operator=(AuthenticatedChannel&&) = default;

  // Encrypts one message into one frame and writes it, behind any queued before it. Over
  // kMaxPlaintextBytes nothing is written and no nonce is used.
  [[nodiscard]] std::expected<void, TransportError> send(std::span<const std::uint8_t> plaintext) {
    if (auto r = queue(plaintext); !r) return r;
    return flush();
  }
  // Encrypts one message into one frame that waits for more: queued frames are written together
  // once kSendBatchBytes have gathered, or by the next send, flush or recv. For a caller that has
  // the next message at hand; one that waits for anything else first must flush.
  [[nodiscard]] std::expected<void, TransportError> queue(std::span<const std::uint8_t> plaintext) {
    return transport::detail::queue(transport_, stream_, plaintext, outgoing_);
  }
  // Writes every queued frame.
  [[nodiscard]] std::expected<void, TransportError> flush() {
    return transport::detail::flush(stream_, outgoing_);
  }
  // Writes any queued frames, then reads one frame and decrypts it. After any error the channel
  // is unusable.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, TransportError> recv() {
    if (auto r = flush(); !r) return std::unexpected(std::move(r.error()));
    return transport::detail::recv(transport_, stream_, incoming_);
  }

  // The stream, for the caller to change its timeouts.
  S& stream() { return stream_; }

  // Only transport::finish_handshake makes channels.
  AuthenticatedChannel(transport::detail::ChannelKey, noise::PublicKey remote,
                       noise::TransportState transport, S stream)
      : remote_static(remote), transport_(std::move(transport)), stream_(std::move(stream)) {}

 private:
  // Members are destroyed in reverse order: the stream is closed before the keys are wiped.
  noise::TransportState transport_;
  S stream_;
  transport::detail::Outgoing outgoing_;
  transport::detail::Incoming incoming_;
};

namespace transport {

// The last step of both roles: takes the remote static key, asks the check, switches to
// transport mode. On failure the stream is closed.
template <std::derived_from<Stream> S>
[[nodiscard]] std::expected<AuthenticatedChannel<S>, TransportError> finish_handshake(
    noise::HandshakeState handshake, S stream, const RemoteKeyCheck& check) {
  auto done = detail::finish(std::move(handshake), check);
  if (!done) return std::unexpected(std::move(done.error()));
  return AuthenticatedChannel<S>(detail::ChannelKey{}, done->first, std::move(done->second),
                                 std::move(stream));
}

// Runs the handshake as initiator, pinned to the responder's static key, done by `deadline` if one
// is given. Takes the stream; on failure it is closed.
template <std::derived_from<Stream> S>
[[nodiscard]] std::expected<AuthenticatedChannel<S>, TransportError> connect_initiator(
    S stream, std::span<const std::uint8_t, noise::kKeyLen> local_private,
    std::span<const std::uint8_t, noise::kKeyLen> remote_public, const RemoteKeyCheck& check,
    std::optional<Deadline> deadline = std::nullopt) {
  auto handshake = detail::initiator_handshake(stream, local_private, remote_public,
                                               detail::limit_for(stream, deadline));
  if (!handshake) return std::unexpected(std::move(handshake.error()));
  return finish_handshake(std::move(*handshake), std::move(stream), check);
}

// Runs the handshake as responder, done by `deadline` if one is given, and accepts the initiator
// only if `check` does. Takes the stream; on failure it is closed.
template <std::derived_from<Stream> S>
[[nodiscard]] std::expected<AuthenticatedChannel<S>, TransportError> accept_responder(
    S stream, std::span<const std::uint8_t, noise::kKeyLen> local_private,
    const RemoteKeyCheck& check, std::optional<Deadline> deadline = std::nullopt) {
  auto handshake =
      detail::responder_handshake(stream, local_private, detail::limit_for(stream, deadline));
  if (!handshake) return std::unexpected(std::move(handshake.error()));
  return finish_handshake(std::move(*handshake), std::move(stream), check);
}

}  // namespace transport
}  // namespace yarvo::net
