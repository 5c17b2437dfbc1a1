// test-labels: interop
// The authenticated channel against an independent Noise implementation (Debian's
// python3-dissononce, net/testdata/noise_peer.py) over loopback TCP, in both roles.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <string>

#include "net/transport.h"
#include "proto/encoding.h"
#include "tests/support/loopback_tcp.h"

namespace yarvo::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The peer runs as a child process whose standard output is read back through popen; the script
// path is built at compile time from the source-directory macro.
const std::string kPeer = "/usr/bin/python3 " YARVO_SOURCE_DIR "/net/testdata/noise_peer.py";

// Fresh random keys for each test: `theirs` is handed to the peer in hex, and both public keys are
// derived so each side can be checked against what the other reports.
struct Keys {
  noise::Key ours, theirs;
  noise::PublicKey our_pub, their_pub;
  Keys() {
    randombytes_buf(ours.data(), 32);
    randombytes_buf(theirs.data(), 32);
    our_pub = noise::x25519_public_key(ours.span());
    their_pub = noise::x25519_public_key(theirs.span());
  }
};

// Returns one line of the peer's output without its newline, or an empty string at end of output,
// which then fails the caller's comparison.
std::string read_line(FILE* f) {
  char line[256] = {};
  if (std::fgets(line, sizeof line, f) == nullptr) return {};
  std::string s(line);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The peer sends its 65,519-byte message, answers each message reversed, and stops at an empty
// one.
void exchange(AuthenticatedChannel<FdStream>& channel) {
  // Bytes i mod 251, which the peer's own first message must match; 65,519 plaintext bytes plus
  // the 16-byte tag fill a 65,535-byte frame.
  Bytes first(transport::kMaxPlaintextBytes);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i % 251);
  EXPECT_EQ(channel.recv(), first);

  Bytes largest(transport::kMaxPlaintextBytes);
  randombytes_buf(largest.data(), largest.size());
  // Each reply must be the message reversed; the one-byte zero message is its own reverse.
  for (const Bytes& message : {Bytes{'h', 'e', 'l', 'l', 'o'}, largest, Bytes{0x00}}) {
    ASSERT_TRUE(channel.send(message));
    auto back = channel.recv();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, Bytes(message.rbegin(), message.rend()));
  }
  // The empty message tells the peer to stop.
  ASSERT_TRUE(channel.send({}));
}

// Once stopped, the peer prints the static key it saw for us, and pclose waits for it to exit with
// status 0.
void finish_peer(FILE* peer, const noise::PublicKey& our_pub) {
  EXPECT_EQ(read_line(peer), "remote " + proto::to_hex(our_pub));
  EXPECT_EQ(pclose(peer), 0);
}

TEST(TransportInterop, OursInitiatesTheirsResponds) {
  ASSERT_GE(sodium_init(), 0);
  Keys k;
  FILE* peer = popen((kPeer + " responder " + proto::to_hex(k.theirs.span())).c_str(), "r");
  ASSERT_NE(peer, nullptr);
  const std::string port_line = read_line(peer);
  // rfind at position 0 is a prefix test; the port number starts at offset 5.
  ASSERT_EQ(port_line.rfind("port ", 0), 0u) << port_line;
  FdStream stream =
      test::connect_loopback(static_cast<std::uint16_t>(std::stoi(port_line.substr(5))));
  test::set_timeouts(stream.fd(), std::chrono::seconds(20));

  auto channel = transport::connect_initiator(std::move(stream), k.ours.span(), k.their_pub,
                                              transport::accept_every_key());
  ASSERT_TRUE(channel) << channel.error().message();
  EXPECT_EQ(channel->remote_static, k.their_pub);
  exchange(*channel);
  finish_peer(peer, k.our_pub);
}

TEST(TransportInterop, TheirsInitiatesOursResponds) {
  ASSERT_GE(sodium_init(), 0);
  Keys k;
  test::LoopbackListener listener;
  // The peer is given the port to connect to, its private key and our public key to pin.
  FILE* peer = popen((kPeer + " initiator " + std::to_string(listener.port()) + " " +
                      proto::to_hex(k.theirs.span()) + " " + proto::to_hex(k.our_pub))
                         .c_str(),
                     "r");
  ASSERT_NE(peer, nullptr);
  FdStream stream = listener.accept();
  test::set_timeouts(stream.fd(), std::chrono::seconds(20));

  int checks = 0;
  auto channel = transport::accept_responder(
      std::move(stream), k.ours.span(), [&](std::span<const std::uint8_t, 32> key) {
        ++checks;
        return std::equal(key.begin(), key.end(), k.their_pub.begin());
      });
  ASSERT_TRUE(channel) << channel.error().message();
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(channel->remote_static, k.their_pub);
  exchange(*channel);
  finish_peer(peer, k.our_pub);
}

}  // namespace
}  // namespace yarvo::net
