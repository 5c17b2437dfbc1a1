// Outgoing connections over loopback: a listener is reached and the stream carries bytes both
// ways in blocking mode; a port nobody listens on is refused with the system's text; names and
// numeric hosts resolve through the system resolver.
#include "net/tcp.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/loopback_tcp.h"
#include "tests/support/offline.h"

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

TEST(TcpConnect, AnAttemptThatWaitsStopsOnceCancelled) {
  // A listener whose queue of one connection is full: the kernel drops further SYNs, so an
  // attempt waits until its time limit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FdStream listener(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const SocketAddress to{kLoopback, ntohs(addr.sin_port)};
  auto queued = connect(to, 10s);
  ASSERT_TRUE(queued) << queued.error().message();

  int asked = 0;
  auto cancelled = connect(to, 10min, [&] { return ++asked == 3; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code.value(), ECANCELED);
  EXPECT_EQ(asked, 3);
}

TEST(TcpResolve, NumericHostsAndUnknownNames) {
  EXPECT_EQ(resolve("127.0.0.1", 4000), (std::vector<SocketAddress>{{kLoopback, 4000}}));
  if (!test::run_offline([] { EXPECT_TRUE(resolve("no-such-host.invalid", 4000).empty()); })) {
    GTEST_SKIP() << "an unknown name is looked up only in a private network namespace (needs root)";
  }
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
