#include "net/transport.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace yarvo::net {

std::string TransportError::message() const {
  switch (kind_) {
    case Kind::Noise:
      return fmt::format("noise protocol error: {}", detail_);
    case Kind::Framing:
      return fmt::format("framing error: {}", detail_);
    case Kind::Io:
      return fmt::format("io error: {}", detail_);
    case Kind::Unauthorized:
      return "remote peer is not authorized — its static key is not in the roster";
    case Kind::NoRemoteStatic:
      return "handshake completed without a usable remote static key";
    case Kind::PayloadTooLarge:
      return fmt::format("payload of {} bytes is too large for a single transport message",
                         length_);
  }
  return "unknown transport error";
}

namespace transport {

RemoteKeyCheck accept_every_key() {
  return [](std::span<const std::uint8_t, noise::kKeyLen>) { return true; };
}

namespace detail {
namespace {

using noise::HandshakeState;

// Parsed for every handshake; the name is a constant, so a refusal is a broken build.
noise::Protocol protocol() {
  auto parsed = noise::parse_protocol_name(noise::kProtocolName);
  if (!parsed) {
    std::fputs("hardcoded noise pattern is valid\n", stderr);
    std::abort();
  }
  return std::move(*parsed);
}

// One zero-filled buffer per handshake: outgoing messages are built in it and the (ignored)
// payloads of incoming ones are decrypted into it.
using MessageBuffer = std::vector<std::uint8_t>;

std::expected<void, TransportError> write_message(HandshakeState& hs, Writer& stream,
                                                  MessageBuffer& buf) {
  auto n = hs.write_message({}, buf);
  if (!n) return std::unexpected(TransportError::noise(n.error()));
  auto w = framing::write_frame_with_max(stream, std::span(buf).first(*n), kMaxPeerFrameBytes);
  if (!w) return std::unexpected(TransportError::framing(w.error()));
  return {};
}

std::expected<void, TransportError> read_message(HandshakeState& hs, Reader& stream,
                                                 MessageBuffer& buf) {
  auto frame = framing::read_frame_with_max(stream, kMaxPeerFrameBytes);
  if (!frame) return std::unexpected(TransportError::framing(frame.error()));
  auto n = hs.read_message(*frame, buf);
  if (!n) return std::unexpected(TransportError::noise(n.error()));
  return {};
}

// The stream as a handshake under a deadline sees it: each read first waits for readable bytes
// for no longer than what is left, and nothing is read or written once the deadline has passed.
class LimitedStream final : public Stream {
 public:
  LimitedStream(Stream& inner, const Limit& limit) : inner_(inner), limit_(limit) {}

  std::expected<size_t, IoError> read(std::span<uint8_t> dst) override {
    if (!limit_.deadline) return inner_.read(dst);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *limit_.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
      if (limit_.fd < 0) break;
      pollfd p{limit_.fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
    return inner_.read(dst);
  }

  std::expected<void, IoError> write_all(std::span<const uint8_t> src) override {
    if (limit_.deadline && std::chrono::steady_clock::now() >= *limit_.deadline) {
      return std::unexpected(IoError::from_errno(ETIMEDOUT));
    }
    return inner_.write_all(src);
  }

 private:
  Stream& inner_;
  Limit limit_;
};

}  // namespace

std::expected<HandshakeState, TransportError> initiator_handshake(
    Stream& inner, std::span<const std::uint8_t, noise::kKeyLen> local_private,
    std::span<const std::uint8_t, noise::kKeyLen> remote_public, const Limit& limit) {
  LimitedStream stream(inner, limit);
  noise::PublicKey pinned;
  std::copy(remote_public.begin(), remote_public.end(), pinned.begin());
  auto hs = HandshakeState::create(protocol(), noise::Role::Initiator, {},
                                   {.local_static_private = local_private,
                                    .remote_static_public = pinned,
                                    .fixed_ephemeral_private = std::nullopt});
  if (!hs) return std::unexpected(TransportError::noise(hs.error()));
  MessageBuffer buf(kMaxFrameBytes);
  if (auto r = write_message(*hs, stream, buf); !r) return std::unexpected(r.error());  // e, es
  if (auto r = read_message(*hs, stream, buf); !r) return std::unexpected(r.error());   // e, ee
  if (auto r = write_message(*hs, stream, buf); !r) return std::unexpected(r.error());  // s, se
  return std::move(*hs);
}

std::expected<HandshakeState, TransportError> responder_handshake(
    Stream& inner, std::span<const std::uint8_t, noise::kKeyLen> local_private,
    const Limit& limit) {
  LimitedStream stream(inner, limit);
  auto hs = HandshakeState::create(protocol(), noise::Role::Responder, {},
                                   {.local_static_private = local_private,
                                    .remote_static_public = std::nullopt,
                                    .fixed_ephemeral_private = std::nullopt});
  if (!hs) return std::unexpected(TransportError::noise(hs.error()));
  MessageBuffer buf(kMaxFrameBytes);
  if (auto r = read_message(*hs, stream, buf); !r) return std::unexpected(r.error());
  if (auto r = write_message(*hs, stream, buf); !r) return std::unexpected(r.error());
  if (auto r = read_message(*hs, stream, buf); !r) return std::unexpected(r.error());
  return std::move(*hs);
}

std::expected<std::pair<noise::PublicKey, noise::TransportState>, TransportError> finish(
    HandshakeState&& handshake, const RemoteKeyCheck& check) {
  const std::optional<noise::PublicKey> remote = handshake.remote_static();
  if (!remote) return std::unexpected(TransportError::no_remote_static());
  if (!check(*remote)) return std::unexpected(TransportError::unauthorized());
  auto state = std::move(handshake).into_transport();
  if (!state) return std::unexpected(TransportError::noise(state.error()));
  return std::pair{*remote, std::move(*state)};
}

std::expected<void, TransportError> send(noise::TransportState& state, Writer& stream,
                                         std::span<const std::uint8_t> plaintext,
                                         std::vector<std::uint8_t>& frame) {
  if (plaintext.size() > kMaxPlaintextBytes) {
    return std::unexpected(TransportError::payload_too_large(plaintext.size()));
  }
  // The ciphertext is written straight behind its length, so the frame leaves in one write: a
  // separate 4-byte write would go out as its own segment and wake the reader for it alone.
  const std::size_t length = plaintext.size() + noise::kTagLen;
  frame.resize(4 + length);
  frame[0] = 0;
  frame[1] = 0;
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  auto n = state.encrypt(plaintext, std::span(frame).subspan(4));
  if (!n) return std::unexpected(TransportError::noise(n.error()));
  auto w = stream.write_all(frame);
  if (!w) return std::unexpected(TransportError::framing(FramingError::from_io(w.error())));
  return {};
}

std::expected<std::vector<std::uint8_t>, TransportError> recv(noise::TransportState& state,
                                                              Reader& stream) {
  auto frame = framing::read_frame_with_max(stream, kMaxPeerFrameBytes);
  if (!frame) return std::unexpected(TransportError::framing(frame.error()));
  // Decrypted in place: the frame's buffer becomes the plaintext.
  auto n = state.decrypt(*frame, *frame);
  if (!n) return std::unexpected(TransportError::noise(n.error()));
  frame->resize(*n);
  return std::move(*frame);
}

}  // namespace detail
}  // namespace transport
}  // namespace yarvo::net
