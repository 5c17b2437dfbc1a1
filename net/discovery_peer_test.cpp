// Turning a resolved service into a peer: addresses lose their scope and duplicates, and
// properties that are not there stay absent. (TXT reading rules are exercised end to end
// against python3-zeroconf in discovery_interop_test.cpp.)
#include <gtest/gtest.h>

#include "net/discovery.h"

namespace yarvo::net {
namespace {

TEST(PeerFromResolved, DropsScopesAndKeepsAbsentPropertiesAbsent) {
  std::array<uint8_t, 16> link_local{0xfe, 0x80};
  link_local[15] = 1;
  ResolvedService svc;
  svc.fullname = "abc._yarvo._tcp.local.";
  svc.host = "abc.local.";
  svc.port = 47821;
  svc.addresses = {{IpAddress::v4({198, 18, 0, 1}), 0},
                   {IpAddress::v6(link_local), 2},
                   {IpAddress::v6(link_local), 3}};
  svc.txt = {"unrelated=1", "fingerprint_x=2"};

  DiscoveredPeer peer = discovery::peer_from_resolved(svc);
  EXPECT_EQ(peer.fullname, svc.fullname);
  EXPECT_EQ(peer.host, svc.host);
  EXPECT_EQ(peer.port, 47821);
  ASSERT_EQ(peer.addresses.size(), 2u);
  EXPECT_EQ(peer.addresses[0].to_string(), "198.18.0.1");
  EXPECT_EQ(peer.addresses[1].to_string(), "fe80::1");
  EXPECT_EQ(peer.fingerprint, std::nullopt);
  EXPECT_EQ(peer.protocol_version, std::nullopt);

  svc.addresses.clear();
  svc.txt.clear();
  EXPECT_TRUE(discovery::peer_from_resolved(svc).addresses.empty());
}

}  // namespace
}  // namespace yarvo::net
