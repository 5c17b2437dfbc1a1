// NetChannel over a real loopback connection after a real handshake: messages in both directions
// up to the size limit, and every failure carrying the transport's text.
#include "daemon/channel_adapter.h"

#include <gtest/gtest.h>

#include <thread>

#include "crypto/identity.h"
#include "tests/support/loopback_tcp.h"

namespace yarvo::daemon {
namespace {

// Both sides of one connected pair, held in unique_ptr so a test can destroy one side and leave
// the other facing an ended connection.
struct Ends {
  std::unique_ptr<NetChannel> initiator;
  std::unique_ptr<NetChannel> responder;
};

// Builds a loopback TCP pair and runs a real handshake between fresh identities: the initiator
// knows the responder's public key, both accept any key, and the responder runs on its own thread
// because each side's handshake blocks on the other.
Ends connected() {
  auto a = crypto::Identity::generate();
  auto b = crypto::Identity::generate();
  auto b_public = *b.public_identity().sealing_key_x25519_bytes();
  auto [client, server] = test::tcp_pair();
  // Five-second socket timeouts make a stalled handshake or read fail instead of hanging the test.
  test::set_timeouts(client.fd(), std::chrono::seconds(5));
  test::set_timeouts(server.fd(), std::chrono::seconds(5));
  auto a_private = a.sealing_key_x25519_bytes();
  auto b_private = b.sealing_key_x25519_bytes();
  std::optional<net::AuthenticatedChannel<net::FdStream>> responder;
  std::thread t([&, server = std::move(server)]() mutable {
    auto r = net::transport::accept_responder(std::move(server),
                                              std::span<const uint8_t, 32>(b_private.data(), 32),
                                              net::transport::accept_every_key());
    if (r) responder.emplace(std::move(*r));
  });
  auto initiator = net::transport::connect_initiator(
      std::move(client), std::span<const uint8_t, 32>(a_private.data(), 32), b_public,
      net::transport::accept_every_key());
  t.join();
  EXPECT_TRUE(initiator);
  EXPECT_TRUE(responder);
  return {std::make_unique<NetChannel>(std::move(*initiator)),
          std::make_unique<NetChannel>(std::move(*responder))};
}

core::Bytes pattern(size_t n) {
  core::Bytes b(n);
  // A position-dependent pattern, so shifted or reordered bytes show up in the comparison; e.g. i
  // = 9 gives 286, stored as 30.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

TEST(NetChannel, CarriesMessagesBothWaysUpToTheLimit) {
  Ends e = connected();
  // From an empty message up to 65,519 bytes, the largest a single transport message accepts.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{65'519}}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(e.initiator->send(pattern(n)));
    auto got = e.responder->recv();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, pattern(n));
    ASSERT_TRUE(e.responder->send(pattern(n)));
    got = e.initiator->recv();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, pattern(n));
  }
}

TEST(NetChannel, OversizeMessageIsRefusedAndTheChannelGoesOn) {
  Ends e = connected();
  // One byte over the largest accepted size.
  auto refused = e.initiator->send(pattern(65'520));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "channel port error: payload of 65520 bytes is too large for a single transport "
            "message");
  // Nothing was written and no nonce used: the next message arrives intact.
  ASSERT_TRUE(e.initiator->send(pattern(10)));
  EXPECT_EQ(e.responder->recv(), pattern(10));
}

TEST(NetChannel, ReceiveFailuresCarryTheTransportText) {
  struct Case {
    const char* name;
    core::Bytes raw;  // written to the socket as they are; empty: the sender closes
    std::string expected_prefix;
  };
  // Each case breaks the responder's next recv a different way: a closed connection, a frame
  // header declaring more than the framing allows, and a frame of acceptable size whose body is
  // not a valid transport message.
  const Case cases[] = {
      {"closed", {}, "channel port error: framing error: io error: "},
      {"frame over the maximum",
       {0x00, 0x01, 0x00, 0x00},
       "channel port error: framing error: frame length 65536 exceeds the maximum of 65535 bytes"},
      {"not a transport message",
       {0x00, 0x00, 0x00, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
       "channel port error: noise protocol error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e = connected();
    if (c.raw.empty()) {
      // With the initiator destroyed, the responder's read is expected to fail with an io error.
      e.initiator.reset();
    } else {
      // The bytes go through the underlying stream, below the framing and Noise layers.
      ASSERT_TRUE(e.initiator->channel().stream().write_all(c.raw));
    }
    auto got = e.responder->recv();
    ASSERT_FALSE(got);
    // rfind from position 0 matches only at the start, so this is a prefix check; the transport's
    // own detail may follow the prefix.
    EXPECT_EQ(got.error().message().rfind(c.expected_prefix, 0), 0u) << got.error().message();
  }
}

TEST(NetChannel, SendToAClosedPeerFails) {
  Ends e = connected();
  e.responder.reset();
  // The first writes may still land in the socket buffer; a reset connection shows soon after.
  std::expected<void, core::ChannelError> sent;
  // A default-constructed expected<void> holds success, so the loop keeps sending until one send
  // fails or 100 tries, 5 ms apart, are used up.
  for (int i = 0; i < 100 && sent; ++i) {
    sent = e.initiator->send(pattern(65'519));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message().rfind("channel port error: framing error: io error: ", 0), 0u)
      << sent.error().message();
}

}  // namespace
}  // namespace yarvo::daemon
