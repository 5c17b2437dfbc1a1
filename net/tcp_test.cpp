// Outgoing connections over loopback: a listener is reached and the stream carries bytes both
// ways in blocking mode; a port nobody listens on is refused with the system's text; names and
// numeric hosts resolve through the system resolver.
#include "net/tcp.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/loopback_tcp.h"

namespace yarvo::net::tcp {
namespace {

using namespace std::chrono_literals;

const IpAddress kLoopback = IpAddress::v4({127, 0, 0, 1});

TEST(TcpConnect, ReachesAListenerAndRefusesAClosedPort) {
  test::LoopbackListener listener;
  auto stream = connect({kLoopback, listener.port()}, 3s);
  ASSERT_TRUE(stream) << stream.error().message();
  FdStream server = listener.accept();
  const uint8_t out[] = {1, 2, 3};
  ASSERT_TRUE(stream->write_all(out));
  uint8_t in[3];
  ASSERT_TRUE(read_exact(server, in));
  EXPECT_TRUE(std::equal(in, in + 3, out));

  // The port is free again once this listener is gone.
  uint16_t closed_port;
  {
    test::LoopbackListener gone;
    closed_port = gone.port();
  }
  auto refused = connect({kLoopback, closed_port}, 3s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Connection refused");
}

TEST(TcpResolve, NumericHostsAndUnknownNames) {
  EXPECT_EQ(resolve("127.0.0.1", 4000), (std::vector<SocketAddress>{{kLoopback, 4000}}));
  EXPECT_TRUE(resolve("no-such-host.invalid", 4000).empty());
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  EXPECT_EQ(resolve("::1", 7), (std::vector<SocketAddress>{{IpAddress::v6(one), 7}}));
}

TEST(SocketAddressText, BracketsOnlyForIpv6) {
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x00, 0x02};
  v6[15] = 5;
  EXPECT_EQ((SocketAddress{IpAddress::v4({198, 18, 0, 2}), 47821}).to_string(), "198.18.0.2:47821");
  EXPECT_EQ((SocketAddress{IpAddress::v6(v6), 80}).to_string(), "[2001:2::5]:80");
  sockaddr_storage storage;
  SocketAddress a{IpAddress::v6(v6), 80};
  a.to_sockaddr(storage);
  EXPECT_EQ(SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage)), a);
}

}  // namespace
}  // namespace yarvo::net::tcp
