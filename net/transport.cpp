#include "net/transport.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The socket's own read timeout (SO_RCVTIMEO); none when it is not set or `fd` is no socket.
std::optional<std::chrono::milliseconds> read_timeout_of(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return std::nullopt;
  const auto timeout = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  if (timeout <= timeout.zero()) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(timeout);
}

// The stream as a handshake under a deadline sees it: each read first waits for readable bytes
// for no longer than what is left, and nothing is read or written once the deadline has passed.
// The wait also keeps the socket's read timeout: it is what a read would have waited had it not
// waited here, so a peer that sends nothing for that long ends the handshake with the same
// timeout error (EAGAIN) as without a deadline, however much of the deadline is left.
class LimitedStream final : public Stream {
 public:
  LimitedStream(Stream& inner, const Limit& limit)
      : inner_(inner),
        limit_(limit),
        read_timeout_(limit.deadline ? read_timeout_of(limit.fd) : std::nullopt) {}

  std::expected<size_t, IoError> read(std::span<uint8_t> dst) override {
    if (!limit_.deadline) return inner_.read(dst);
    using std::chrono::steady_clock;
    const std::optional<Deadline> idle_until =
        read_timeout_ ? std::optional(steady_clock::now() + *read_timeout_) : std::nullopt;
    for (;;) {
      const auto now = steady_clock::now();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit_.deadline - now);
      if (left.count() <= 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
      if (limit_.fd < 0) break;
      auto wait = std::min<std::chrono::milliseconds>(left, std::chrono::seconds(60));
      if (idle_until) {
        const auto idle_left = std::chrono::ceil<std::chrono::milliseconds>(*idle_until - now);
        if (idle_left.count() <= 0) return std::unexpected(IoError::from_errno(EAGAIN));
        wait = std::min(wait, idle_left);
      }
      pollfd p{limit_.fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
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
  std::optional<std::chrono::milliseconds> read_timeout_;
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

std::expected<void, TransportError> queue(noise::TransportState& state, Writer& stream,
                                          std::span<const std::uint8_t> plaintext, Outgoing& out) {
  if (plaintext.size() > kMaxPlaintextBytes) {
    return std::unexpected(TransportError::payload_too_large(plaintext.size()));
  }
  // Room for a full batch and one more frame of the largest size behind it.
  constexpr std::size_t kCapacity = kSendBatchBytes + 4 + kMaxFrameBytes;
  if (!out.data) out.data = std::make_unique_for_overwrite<std::uint8_t[]>(kCapacity);
  // The ciphertext lies straight behind its length, so a frame never leaves in two writes: a
  // separate 4-byte write would go out as its own segment and wake the reader for it alone.
  const std::size_t length = plaintext.size() + noise::kTagLen;
  std::uint8_t* frame = out.data.get() + out.size;
  frame[0] = 0;
  frame[1] = 0;
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  auto n = state.encrypt(plaintext, std::span(frame + 4, length));
  if (!n) return std::unexpected(TransportError::noise(n.error()));
  out.size += 4 + length;
  if (out.size >= kSendBatchBytes) return flush(stream, out);
  return {};
}

std::expected<void, TransportError> flush(Writer& stream, Outgoing& out) {
  if (out.size == 0) return {};
  auto w = stream.write_all(std::span(out.data.get(), out.size));
  out.size = 0;
  if (!w) return std::unexpected(TransportError::framing(FramingError::from_io(w.error())));
  return {};
}

namespace {

// Reads until at least `wanted` bytes (at most kReadAheadBytes) lie from `in.begin` on, first
// moving what is there to the buffer's start when the rest would not fit behind it.
std::expected<void, TransportError> fill(Reader& stream, Incoming& in, std::size_t wanted) {
  if (!in.data) in.data = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAheadBytes);
  if (kReadAheadBytes - in.begin < wanted) {
    std::memmove(in.data.get(), in.data.get() + in.begin, in.end - in.begin);
    in.end -= in.begin;
    in.begin = 0;
  }
  while (in.end - in.begin < wanted) {
    auto n = stream.read(std::span(in.data.get() + in.end, kReadAheadBytes - in.end));
    if (!n && n.error().is_interrupted()) continue;
    if (!n) return std::unexpected(TransportError::framing(FramingError::from_io(n.error())));
    if (*n == 0)
      return std::unexpected(TransportError::framing(FramingError::from_io(IoError::eof())));
    in.end += *n;
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, TransportError> recv(noise::TransportState& state,
                                                              Reader& stream, Incoming& in) {
  if (auto r = fill(stream, in, 4); !r) return std::unexpected(std::move(r.error()));
  const std::uint8_t* header = in.data.get() + in.begin;
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // A frame is taken off the stream whole even when it is refused, its length alone included.
  if (length > kMaxFrameBytes) {
    in.begin += 4;
    return std::unexpected(
        TransportError::framing(FramingError::too_large(length, kMaxFrameBytes)));
  }
  if (auto r = fill(stream, in, 4 + length); !r) return std::unexpected(std::move(r.error()));
  std::span<std::uint8_t> ciphertext(in.data.get() + in.begin + 4, length);
  in.begin += 4 + length;
  auto n = state.decrypt(ciphertext, ciphertext);
  if (!n) return std::unexpected(TransportError::noise(n.error()));
  // The plaintext is copied out before the next read can overwrite it.
  std::vector<std::uint8_t> message(ciphertext.begin(), ciphertext.begin() + *n);
  if (in.begin == in.end) in.begin = in.end = 0;
  return message;
}

}  // namespace detail
}  // namespace transport
}  // namespace yarvo::net
