// The authenticated channel over real loopback TCP: the handshake, the frames on the wire, and
// every refusal with the text callers see.
#include "net/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include "tests/support/loopback_tcp.h"

namespace yarvo::net {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Channel = AuthenticatedChannel<FdStream>;

constexpr char kEof[] = "framing error: io error: failed to fill whole buffer";
constexpr char kDecrypt[] = "noise protocol error: decryption failed";

noise::Key key_from(std::uint8_t seed) {
  noise::Key k;
  for (int i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}

const noise::Key kInitKey = key_from(1);
const noise::Key kRespKey = key_from(100);
const noise::PublicKey kInitPub = noise::x25519_public_key(kInitKey.span());
const noise::PublicKey kRespPub = noise::x25519_public_key(kRespKey.span());

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// An FdStream that keeps a copy of everything written through it and can flip one byte of the
// written stream on its way out.
class TapStream : public Stream {
 public:
  explicit TapStream(FdStream inner, std::size_t flip_at = SIZE_MAX)
      : inner_(std::move(inner)),
        flip_at_(flip_at),
        log_(std::make_shared<Bytes>()),
        counts_(std::make_shared<Counts>()) {}

  // Calls made so far.
  struct Counts {
    std::size_t reads = 0;
    std::size_t writes = 0;
  };
  // Reads hand over at most this many bytes each.
  std::size_t read_limit = SIZE_MAX;

  std::expected<size_t, IoError> read(std::span<uint8_t> dst) override {
    ++counts_->reads;
    return inner_.read(dst.first(std::min(dst.size(), read_limit)));
  }
  std::expected<void, IoError> write_all(std::span<const uint8_t> src) override {
    ++counts_->writes;
    Bytes copy(src.begin(), src.end());
    if (flip_at_ >= log_->size() && flip_at_ < log_->size() + copy.size()) {
      copy[flip_at_ - log_->size()] ^= 0x04;
    }
    log_->insert(log_->end(), copy.begin(), copy.end());
    return inner_.write_all(copy);
  }
  // Shared so that they outlive the stream, which the channel owns.
  std::shared_ptr<Bytes> log() const { return log_; }
  std::shared_ptr<Counts> counts() const { return counts_; }

 private:
  FdStream inner_;
  std::size_t flip_at_;
  std::shared_ptr<Bytes> log_;
  std::shared_ptr<Counts> counts_;
};

// Both ends of a Unix stream socket pair: unlike loopback TCP, a write has reached the other
// end's receive queue when it returns.
std::pair<FdStream, FdStream> unix_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {FdStream(fds[0]), FdStream(fds[1])};
}

template <class S>
using Result = std::expected<AuthenticatedChannel<S>, TransportError>;

// Runs the responder on a thread and the initiator here; returns {initiator, responder}.
template <class S>
std::pair<Result<S>, Result<S>> handshake(S init_stream, S resp_stream, const RemoteKeyCheck& check,
                                          const noise::PublicKey& pinned = kRespPub) {
  std::optional<Result<S>> resp;
  std::thread t([&] {
    resp.emplace(transport::accept_responder(std::move(resp_stream), kRespKey.span(), check));
  });
  auto init = transport::connect_initiator(std::move(init_stream), kInitKey.span(), pinned,
                                           transport::accept_every_key());
  t.join();
  return {std::move(init), std::move(*resp)};
}

std::uint32_t length_at(const Bytes& log, std::size_t at) {
  return (std::uint32_t{log[at]} << 24) | (log[at + 1] << 16) | (log[at + 2] << 8) | log[at + 3];
}

TEST(Transport, HandshakeThenMessagesBothWaysWithExactFrames) {
  auto [a, b] = test::tcp_pair();
  TapStream init_tap(std::move(a)), resp_tap(std::move(b));
  auto init_log = init_tap.log(), resp_log = resp_tap.log();
  std::vector<noise::PublicKey> asked;
  auto [init, resp] = handshake(std::move(init_tap), std::move(resp_tap),
                                [&](std::span<const std::uint8_t, 32> key) {
                                  asked.emplace_back();
                                  std::copy(key.begin(), key.end(), asked.back().begin());
                                  return true;
                                });
  ASSERT_TRUE(init) << init.error().message();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(init->remote_static, kRespPub);
  EXPECT_EQ(resp->remote_static, kInitPub);
  EXPECT_EQ(asked, std::vector{kInitPub});
  // Messages 1 and 3 from the initiator, 2 from the responder: 48, 48 and 64 bytes in frames.
  ASSERT_EQ(init_log->size(), 52u + 68u);
  EXPECT_EQ(length_at(*init_log, 0), 48u);
  EXPECT_EQ(length_at(*init_log, 52), 64u);
  ASSERT_EQ(resp_log->size(), 52u);
  EXPECT_EQ(length_at(*resp_log, 0), 48u);

  for (std::size_t size : {std::size_t{0}, std::size_t{1}, transport::kMaxPlaintextBytes}) {
    SCOPED_TRACE(size);
    const Bytes message = pattern(size);
    const std::size_t at = init_log->size();
    ASSERT_TRUE(init->send(message));
    EXPECT_EQ(init_log->size() - at, 4 + size + 16);
    EXPECT_EQ(length_at(*init_log, at), size + 16);  // 65,535 for the largest
    EXPECT_EQ(resp->recv(), message);
    ASSERT_TRUE(resp->send(message));
    EXPECT_EQ(init->recv(), message);
  }

  const std::size_t before = init_log->size();
  auto refused = init->send(pattern(transport::kMaxPlaintextBytes + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TransportError::Kind::PayloadTooLarge);
  EXPECT_EQ(refused.error().message(),
            "payload of 65520 bytes is too large for a single transport message");
  EXPECT_EQ(init_log->size(), before);
  // The refused message used no nonce: the next one still decrypts.
  ASSERT_TRUE(init->send(pattern(5)));
  EXPECT_EQ(resp->recv(), pattern(5));

  // Releasing a channel closes its stream.
  std::optional<AuthenticatedChannel<TapStream>> released(std::move(*init));
  released.reset();
  // A moved-from channel refuses to send instead of passing plaintext through.
  EXPECT_EQ(init->send(pattern(1)).error().message(),
            "noise protocol error: cipher state has no key");
  auto eof = resp->recv();
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().message(), kEof);
}

TEST(Transport, RejectedInitiatorIsSentNothingAfterTheHandshake) {
  auto [a, b] = test::tcp_pair();
  TapStream resp_tap(std::move(b));
  auto resp_log = resp_tap.log();
  int calls = 0;
  auto [init, resp] = handshake(TapStream(std::move(a)), std::move(resp_tap),
                                [&](std::span<const std::uint8_t, 32>) {
                                  ++calls;
                                  return false;
                                });
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind(), TransportError::Kind::Unauthorized);
  EXPECT_EQ(resp.error().message(),
            "remote peer is not authorized — its static key is not in the roster");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(resp_log->size(), 52u);  // message 2 and nothing after it
  // XK has no fourth message: the initiator finishes and learns of the refusal on first use.
  ASSERT_TRUE(init);
  auto r = init->recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Framing);
  EXPECT_EQ(r.error().message(), kEof);
}

TEST(Transport, WrongPinnedKeyFailsTheResponderOnMessageOne) {
  auto [a, b] = test::tcp_pair();
  TapStream resp_tap(std::move(b));
  auto resp_log = resp_tap.log();
  auto [init, resp] = handshake(TapStream(std::move(a)), std::move(resp_tap),
                                transport::accept_every_key(), kInitPub);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), kDecrypt);
  EXPECT_TRUE(resp_log->empty());
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(), kEof);
}

TEST(Transport, QueuedFramesLeaveTogether) {
  auto [a, b] = unix_pair();
  TapStream init_tap(std::move(a));
  auto log = init_tap.log();
  auto counts = init_tap.counts();
  auto [init, resp] =
      handshake(std::move(init_tap), TapStream(std::move(b)), transport::accept_every_key());
  ASSERT_TRUE(init && resp);

  // Queued frames wait for a flush, then leave in one write.
  std::size_t at = log->size(), writes = counts->writes;
  for (std::size_t size : {10, 20, 30}) ASSERT_TRUE(init->queue(pattern(size)));
  EXPECT_EQ(log->size(), at);
  ASSERT_TRUE(init->flush());
  EXPECT_EQ(counts->writes, writes + 1);
  EXPECT_EQ(log->size() - at, 3 * (4 + 16) + 10 + 20 + 30);
  for (std::size_t size : {10, 20, 30}) EXPECT_EQ(resp->recv(), pattern(size));

  // A full batch leaves without being asked: two frames of the largest size make one.
  at = log->size();
  writes = counts->writes;
  ASSERT_TRUE(init->queue(pattern(transport::kMaxPlaintextBytes)));
  EXPECT_EQ(counts->writes, writes);
  ASSERT_TRUE(init->queue(pattern(transport::kMaxPlaintextBytes)));
  EXPECT_EQ(counts->writes, writes + 1);
  EXPECT_EQ(log->size() - at, 2 * (4 + transport::kMaxFrameBytes));
  EXPECT_EQ(resp->recv(), pattern(transport::kMaxPlaintextBytes));
  EXPECT_EQ(resp->recv(), pattern(transport::kMaxPlaintextBytes));

  // A send, and a receive, first write what was queued, in order.
  ASSERT_TRUE(init->queue(pattern(1)));
  ASSERT_TRUE(init->send(pattern(2)));
  EXPECT_EQ(resp->recv(), pattern(1));
  EXPECT_EQ(resp->recv(), pattern(2));
  ASSERT_TRUE(init->queue(pattern(3)));
  ASSERT_TRUE(resp->send(pattern(4)));
  EXPECT_EQ(init->recv(), pattern(4));
  EXPECT_EQ(resp->recv(), pattern(3));

  // A message too large for a frame is refused without touching what waits in the queue.
  ASSERT_TRUE(init->queue(pattern(5)));
  EXPECT_FALSE(init->queue(pattern(transport::kMaxPlaintextBytes + 1)));
  ASSERT_TRUE(init->flush());
  EXPECT_EQ(resp->recv(), pattern(5));
}

// The receiver reads ahead: frames written together come in one read, and frames that arrive in
// pieces of any size, across the end of the read-ahead buffer too, come out whole and in order.
TEST(Transport, FramesAreTakenFromReadsOfAnySize) {
  for (std::size_t limit : {std::size_t{1}, std::size_t{4093}, SIZE_MAX}) {
    SCOPED_TRACE(limit);
    auto [a, b] = unix_pair();
    TapStream resp_tap(std::move(b));
    resp_tap.read_limit = limit;
    auto counts = resp_tap.counts();
    auto [init, resp] =
        handshake(TapStream(std::move(a)), std::move(resp_tap), transport::accept_every_key());
    ASSERT_TRUE(init && resp);

    if (limit == SIZE_MAX) {
      for (std::size_t i = 0; i < 20; ++i) ASSERT_TRUE(init->queue(pattern(i)));
      ASSERT_TRUE(init->flush());
      const std::size_t reads = counts->reads;
      for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(resp->recv(), pattern(i));
      EXPECT_EQ(counts->reads, reads + 1);
    }

    // Sizes that put frame boundaries everywhere in the buffer, more than it holds in all.
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < 9; ++i) {
      sizes.push_back(transport::kMaxPlaintextBytes - 997 * i);
      sizes.push_back(i * 13);
    }
    std::thread sender([&, &init = init] {
      for (std::size_t size : sizes) ASSERT_TRUE(init->queue(pattern(size)));
      ASSERT_TRUE(init->flush());
    });
    for (std::size_t size : sizes) {
      auto m = resp->recv();
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(*m, pattern(size));
    }
    sender.join();
  }
}

TEST(Transport, OneFlippedByteInAnyMessageIsRefused) {
  // Offsets in each side's written stream: the initiator writes frames of 52 and 68 bytes during
  // the handshake, the responder one of 52; transport frames follow.
  struct Case {
    const char* name;
    bool initiator_flips;
    std::size_t at;
    bool handshake_completes;
  };
  const Case cases[] = {
      {"message 1, ephemeral key", true, 4 + 5, false},
      {"message 1, tag", true, 4 + 40, false},
      {"message 2, ephemeral key", false, 4 + 0, false},
      {"message 2, tag", false, 4 + 47, false},
      {"message 3, static key", true, 52 + 4 + 10, false},
      {"message 3, payload tag", true, 52 + 4 + 63, false},
      {"transport, initiator to responder", true, 120 + 4 + 2, true},
      {"transport, responder to initiator", false, 52 + 4 + 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = test::tcp_pair();
    auto [init, resp] = handshake(TapStream(std::move(a), c.initiator_flips ? c.at : SIZE_MAX),
                                  TapStream(std::move(b), c.initiator_flips ? SIZE_MAX : c.at),
                                  transport::accept_every_key());
    if (!c.handshake_completes) {
      // The side that reads the altered message fails on it; the other sees the stream end.
      // After message 3 the initiator is done and never reads, so only the responder fails.
      auto& reader = c.initiator_flips ? resp : init;
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().message(), kDecrypt);
      auto& other = c.initiator_flips ? init : resp;
      if (c.at < 52) {
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().message(), kEof);
      } else {
        EXPECT_TRUE(other);
      }
      continue;
    }
    ASSERT_TRUE(init && resp);
    auto& sender = c.initiator_flips ? init : resp;
    auto& receiver = c.initiator_flips ? resp : init;
    ASSERT_TRUE(sender->send(pattern(40)));
    auto r = receiver->recv();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TransportError::Kind::Noise);
    EXPECT_EQ(r.error().message(), kDecrypt);
  }
}

// The other side of a connection, driven by hand through the handshake state machine.
struct HandPeer {
  FdStream stream;
  std::optional<noise::HandshakeState> hs;
  Bytes buf = Bytes(65535);

  explicit HandPeer(FdStream s) : stream(std::move(s)) {
    hs.emplace(
        noise::HandshakeState::create(noise::parse_protocol_name(noise::kProtocolName).value(),
                                      noise::Role::Initiator, {},
                                      {.local_static_private = kInitKey.span(),
                                       .remote_static_public = kRespPub,
                                       .fixed_ephemeral_private = std::nullopt})
            .value());
  }
  void write(const Bytes& payload) {
    auto n = hs->write_message(payload, buf);
    ASSERT_TRUE(n);
    ASSERT_TRUE(framing::write_frame_with_max(stream, std::span(buf).first(*n), 65535));
  }
  void read() {
    auto frame = framing::read_frame_with_max(stream, 65535);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(hs->read_message(*frame, buf));
  }
  void raw(const Bytes& bytes) { ASSERT_TRUE(stream.write_all(bytes)); }
};

TEST(Transport, PeerHandshakePayloadsAreIgnoredAndBadFramesRefused) {
  auto [a, b] = test::tcp_pair();
  std::optional<Result<FdStream>> resp;
  std::thread t([&, s = std::move(b)]() mutable {
    resp.emplace(
        transport::accept_responder(std::move(s), kRespKey.span(), transport::accept_every_key()));
  });
  HandPeer peer(std::move(a));
  peer.write(pattern(100));
  peer.read();
  peer.write(pattern(3000));
  t.join();
  ASSERT_TRUE(*resp) << resp->error().message();
  EXPECT_EQ((*resp)->remote_static, kInitPub);

  auto state = std::move(*peer.hs).into_transport().value();
  Bytes ct(16 + 3);
  ASSERT_TRUE(state.encrypt(pattern(3), ct));
  ASSERT_TRUE(framing::write_frame_with_max(peer.stream, ct, 65535));
  EXPECT_EQ((*resp)->recv(), pattern(3));

  // Frames over the limit are refused from the length alone; frames too short for a tag and
  // frames cut short fail as the texts say.
  struct Case {
    Bytes wire;
    const char* text;
  };
  const Case cases[] = {
      {{0x00, 0x01, 0x00, 0x00},
       "framing error: frame length 65536 exceeds the maximum of 65535 bytes"},
      {{0x00, 0x00, 0x00, 0x00}, "noise protocol error: message too short"},
      {{0x00, 0x00, 0x00, 0x0f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       "noise protocol error: message too short"},
  };
  for (const Case& c : cases) {
    peer.raw(c.wire);
    auto r = (*resp)->recv();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  peer.raw({0x00, 0x00, 0x01, 0x00, 1, 2, 3});
  peer.stream.close();
  auto r = (*resp)->recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kEof);
}

TEST(Transport, OversizedHandshakeFrameIsRefusedUnread) {
  auto [a, b] = test::tcp_pair();
  std::optional<Result<FdStream>> resp;
  std::thread t([&, s = std::move(b)]() mutable {
    resp.emplace(
        transport::accept_responder(std::move(s), kRespKey.span(), transport::accept_every_key()));
  });
  ASSERT_TRUE(a.write_all(Bytes{0x00, 0x01, 0x00, 0x00}));
  t.join();
  ASSERT_FALSE(*resp);
  EXPECT_EQ(resp->error().kind(), TransportError::Kind::Framing);
  EXPECT_TRUE(resp->error().framing_error().is_too_large());
  EXPECT_EQ(resp->error().message(),
            "framing error: frame length 65536 exceeds the maximum of 65535 bytes");
}

TEST(Transport, PeerClosingMidHandshakeEndsItWithEndOfInput) {
  // What a peer sends before it closes: nothing, part of a length, part of message 1.
  const Bytes sent_before_close[] = {{}, {0x00, 0x00}, {0x00, 0x00, 0x00, 0x30, 1, 2, 3}};
  for (const Bytes& sent : sent_before_close) {
    SCOPED_TRACE(sent.size());
    auto [a, b] = test::tcp_pair();
    ASSERT_TRUE(a.write_all(sent));
    a.close();
    auto resp =
        transport::accept_responder(std::move(b), kRespKey.span(), transport::accept_every_key());
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), kEof);
    EXPECT_TRUE(resp.error().framing_error().io.is_eof());
  }
  // A responder that reads message 1 and hangs up leaves the initiator waiting for message 2.
  auto [a, b] = test::tcp_pair();
  std::thread t([s = std::move(b)]() mutable {
    ASSERT_TRUE(framing::read_frame_with_max(s, 65535));
    s.close();
  });
  auto init = transport::connect_initiator(std::move(a), kInitKey.span(), kRespPub,
                                           transport::accept_every_key());
  t.join();
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(), kEof);
}

TEST(Transport, SilentPeerRunsIntoTheCallersTimeout) {
  // A deadline far off does not stretch the socket's read timeout: the silent peer is given up on
  // after the read timeout, with the same error as without a deadline.
  using namespace std::chrono_literals;
  for (bool initiator : {true, false}) {
    for (bool with_deadline : {false, true}) {
      SCOPED_TRACE(initiator ? "initiator" : "responder");
      SCOPED_TRACE(with_deadline ? "deadline in 10 s" : "no deadline");
      auto [a, b] = test::tcp_pair();
      test::set_timeouts(a.fd(), 150ms);
      const auto start = std::chrono::steady_clock::now();
      std::optional<transport::Deadline> deadline;
      if (with_deadline) deadline = start + 10s;
      // The silent side keeps `b` open and never writes.
      auto result = initiator
                        ? transport::connect_initiator(std::move(a), kInitKey.span(), kRespPub,
                                                       transport::accept_every_key(), deadline)
                        : transport::accept_responder(std::move(a), kRespKey.span(),
                                                      transport::accept_every_key(), deadline);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), TransportError::Kind::Framing);
      EXPECT_TRUE(result.error().framing_error().io.is_timeout());
      EXPECT_EQ(result.error().message(),
                "framing error: io error: Resource temporarily unavailable");
      EXPECT_GE(took, 100ms);
      EXPECT_LT(took, 5s);
    }
  }
}

TEST(Transport, DeadlineEndsAHandshakeFedOneByteAtATime) {
  using namespace std::chrono_literals;
  for (bool initiator : {true, false}) {
    SCOPED_TRACE(initiator ? "initiator" : "responder");
    auto [a, b] = test::tcp_pair();
    // Each byte comes well inside the read timeout; only the deadline can end the handshake.
    test::set_timeouts(a.fd(), 5s);
    std::thread drip([s = std::move(b), initiator]() mutable {
      if (initiator) {
        ASSERT_TRUE(framing::read_frame_with_max(s, 65535));  // message 1
      }
      const std::uint8_t header[] = {0x00, 0x00, 0xff, 0xff};
      if (!s.write_all(header)) return;
      for (int i = 0; i < 200; ++i) {
        const std::uint8_t byte = 0x5a;
        if (!s.write_all(std::span(&byte, 1))) return;
        std::this_thread::sleep_for(50ms);
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    auto result = initiator ? transport::connect_initiator(std::move(a), kInitKey.span(), kRespPub,
                                                           transport::accept_every_key(), deadline)
                            : transport::accept_responder(std::move(a), kRespKey.span(),
                                                          transport::accept_every_key(), deadline);
    drip.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().framing_error().io.is_timeout());
    EXPECT_EQ(result.error().message(), "framing error: io error: Connection timed out");
  }
}

TEST(Transport, EveryErrorHasItsText) {
  EXPECT_EQ(TransportError::io(IoError::from_errno(ECONNRESET)).message(),
            "io error: Connection reset by peer");
  EXPECT_EQ(TransportError::no_remote_static().message(),
            "handshake completed without a usable remote static key");
  EXPECT_EQ(TransportError::noise(noise::NoiseError::Kind::Decrypt).message(), kDecrypt);
}

}  // namespace
}  // namespace yarvo::net
