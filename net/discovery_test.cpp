// test-labels: netns
// test-deps: yarvo_test_netns
// Discovery between responders in network namespaces made for the test.
#include "net/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <string>

#include "tests/netns.h"

namespace yarvo::net {
namespace {

using Clock = std::chrono::steady_clock;
using test::NetnsLab;

constexpr auto kWait = std::chrono::seconds(6);
const std::string kFpA = "0123456789abcdef";
const std::string kFpB = "fedcba9876543210";

std::string fullname(const std::string& instance) { return instance + "._yarvo._tcp.local."; }

// The addresses of one interface of the calling thread's namespace.
std::set<IpAddress> interface_addresses(const std::string& ifname) {
  std::set<IpAddress> out;
  ifaddrs* list;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || ifname != a->ifa_name) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      out.insert(IpAddress::v4(b));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      out.insert(IpAddress::v6(b));
    }
  }
  freeifaddrs(list);
  return out;
}

std::string describe(const std::vector<IpAddress>& addrs) {
  std::string s;
  for (const auto& a : addrs) s += a.to_string() + " ";
  return s;
}

// Reads events until `name` is reported resolved in a state `good` accepts; the last resolution
// of `name` seen otherwise.
template <typename Pred>
std::optional<DiscoveredPeer> await_peer(BrowseEvents& events, const std::string& name, Pred good,
                                         Clock::time_point deadline) {
  std::optional<DiscoveredPeer> last;
  while (auto e = events.recv_until(deadline)) {
    auto* svc = std::get_if<ResolvedService>(&*e);
    if (svc == nullptr || svc->fullname != name) continue;
    last = discovery::peer_from_resolved(*svc);
    if (good(*last)) return last;
  }
  return last;
}

bool await_removal(BrowseEvents& events, const std::string& name, Clock::time_point deadline) {
  while (auto e = events.recv_until(deadline)) {
    auto* gone = std::get_if<ServiceRemoved>(&*e);
    if (gone != nullptr && gone->fullname == name) {
      EXPECT_EQ(gone->service_type, "_yarvo._tcp.local.");
      return true;
    }
  }
  return false;
}

struct Node {
  std::optional<Discovery> discovery;
  std::optional<BrowseEvents> events;
};

// Starts a responder inside `host` that browses; an empty node on failure (reported).
Node start(const NetnsLab& lab, int host) {
  auto in = lab.enter(host);
  EXPECT_TRUE(in) << in.error();
  if (!in) return {};
  auto d = Discovery::create();
  EXPECT_TRUE(d) << d.error().message();
  if (!d) return {};
  auto events = d->browse();
  EXPECT_TRUE(events) << events.error().message();
  if (!events) return {};
  return {std::move(*d), std::move(*events)};
}

TEST(Discovery, TwoHostsResolveEachOtherWithEveryAddress) {
  auto lab = NetnsLab::create(2);
  ASSERT_TRUE(lab) << lab.error();
  ASSERT_EQ(lab->sh(0, "ip addr add 198.18.1.1/24 dev eth0"), 0);
  std::set<IpAddress> want[2];
  for (int i = 0; i < 2; ++i) {
    auto in = lab->enter(i);
    ASSERT_TRUE(in);
    want[i] = interface_addresses("eth0");
  }
  ASSERT_EQ(want[0].size(), 3u);  // two IPv4 and the IPv6 link-local address

  Node a = start(*lab, 0);
  Node b = start(*lab, 1);
  ASSERT_TRUE(a.events && b.events);
  // Probing takes about a second: advertise both at once.
  auto adv_a =
      std::async(std::launch::async, [&] { return a.discovery->advertise(kFpA, kFpA, 2, 47821); });
  auto adv_b =
      std::async(std::launch::async, [&] { return b.discovery->advertise(kFpB, kFpB, 2, 40000); });
  auto ra = adv_a.get();
  auto rb = adv_b.get();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();

  struct Expect {
    Node* browser;
    std::string fp;
    uint16_t port;
    const std::set<IpAddress>* addrs;
  };
  for (const Expect& x : {Expect{&a, kFpB, 40000, &want[1]}, Expect{&b, kFpA, 47821, &want[0]}}) {
    SCOPED_TRACE(x.fp);
    auto peer = await_peer(
        *x.browser->events, fullname(x.fp),
        [&](const DiscoveredPeer& p) {
          return std::set<IpAddress>(p.addresses.begin(), p.addresses.end()) == *x.addrs;
        },
        Clock::now() + kWait);
    ASSERT_TRUE(peer) << "never resolved";
    EXPECT_EQ(std::set<IpAddress>(peer->addresses.begin(), peer->addresses.end()), *x.addrs)
        << describe(peer->addresses);
    EXPECT_EQ(peer->addresses.size(), x.addrs->size());
    EXPECT_EQ(peer->fullname, fullname(x.fp));
    EXPECT_EQ(peer->host, x.fp + ".local.");
    EXPECT_EQ(peer->port, x.port);
    EXPECT_EQ(peer->fingerprint, x.fp);
    EXPECT_EQ(peer->protocol_version, "2");
  }

  b.discovery.reset();  // withdraws with goodbye packets
  EXPECT_TRUE(await_removal(*a.events, fullname(kFpB), Clock::now() + kWait));
  // The stream of a destroyed responder ends: reading it to the end does not block.
  while (b.events->recv()) {
  }
  EXPECT_TRUE(b.events->ended());
}

TEST(Discovery, TwoRespondersOnOneHostBothResolve) {
  auto lab = NetnsLab::create(1);  // loopback only
  ASSERT_TRUE(lab) << lab.error();
  Node a = start(*lab, 0);
  Node b = start(*lab, 0);
  ASSERT_TRUE(a.events && b.events);
  auto adv_a =
      std::async(std::launch::async, [&] { return a.discovery->advertise(kFpA, kFpA, 2, 1000); });
  auto rb = b.discovery->advertise(kFpB, kFpB, 2, 2000);
  auto ra = adv_a.get();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  auto has_loopback = [](const DiscoveredPeer& p) {
    for (const auto& ip : p.addresses)
      if (ip.to_string() == "127.0.0.1") return true;
    return false;
  };
  auto pa = await_peer(*a.events, fullname(kFpB), has_loopback, Clock::now() + kWait);
  ASSERT_TRUE(pa && has_loopback(*pa)) << (pa ? describe(pa->addresses) : "never resolved");
  EXPECT_EQ(pa->port, 2000);
  auto pb = await_peer(*b.events, fullname(kFpA), has_loopback, Clock::now() + kWait);
  ASSERT_TRUE(pb && has_loopback(*pb)) << (pb ? describe(pb->addresses) : "never resolved");
  EXPECT_EQ(pb->port, 1000);
}

// A refused name and a collision with another host's instance are errors after which the
// responder still browses, and the loser's records are gone again.
TEST(Discovery, AdvertiseErrorsLeaveTheResponderUsable) {
  auto lab = NetnsLab::create(2);
  ASSERT_TRUE(lab) << lab.error();
  std::set<IpAddress> want;
  {
    auto in = lab->enter(0);
    ASSERT_TRUE(in);
    want = interface_addresses("eth0");
  }
  Node a = start(*lab, 0);
  Node b = start(*lab, 1);
  ASSERT_TRUE(a.events && b.events);
  auto ra = a.discovery->advertise(kFpA, kFpA, 2, 1000);
  ASSERT_TRUE(ra) << ra.error().message();

  struct Refusal {
    std::string instance;
    std::string message;
  };
  for (const Refusal& r : {Refusal{std::string(64, 'a'), "mdns error: Invalid service name"},
                           Refusal{"", "mdns error: Invalid service name"},
                           Refusal{kFpA, "mdns error: Local name collision"}}) {
    auto got = b.discovery->advertise(r.instance, r.instance, 2, 2000);
    ASSERT_FALSE(got) << r.instance;
    EXPECT_EQ(got.error().message(), r.message) << r.instance;
  }

  // Still free to advertise under its own name. This also outlasts the probing that the
  // losing records had started, so any of them left behind would be established by now.
  auto rb = b.discovery->advertise(kFpB, kFpB, 2, 2000);
  EXPECT_TRUE(rb) << rb.error().message();

  // Host 1 sees host 0's instance with host 0's addresses only, and nothing changes that.
  auto only_host0 = [&](const DiscoveredPeer& p) {
    return p.port == 1000 && std::set<IpAddress>(p.addresses.begin(), p.addresses.end()) == want;
  };
  auto peer = await_peer(*b.events, fullname(kFpA), only_host0, Clock::now() + kWait);
  ASSERT_TRUE(peer) << "never resolved";
  EXPECT_TRUE(only_host0(*peer)) << peer->port << " " << describe(peer->addresses);
  while (auto e = b.events->recv_until(Clock::now() + std::chrono::milliseconds(300))) {
    auto* svc = std::get_if<ResolvedService>(&*e);
    if (svc == nullptr || svc->fullname != fullname(kFpA)) continue;
    auto later = discovery::peer_from_resolved(*svc);
    EXPECT_TRUE(only_host0(later)) << later.port << " " << describe(later.addresses);
  }
}

TEST(Discovery, CreateFailsWhenTheMdnsPortIsTaken) {
  auto lab = NetnsLab::create(1);
  ASSERT_TRUE(lab) << lab.error();
  auto in = lab->enter(0);
  ASSERT_TRUE(in);
  // Sockets without SO_REUSEADDR hold port 5353 for themselves.
  int fd4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(5353);
  ASSERT_EQ(bind(fd4, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int fd6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  sa6.sin6_port = htons(5353);
  ASSERT_EQ(bind(fd6, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6), 0);

  auto d = Discovery::create();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "mdns error: No suitable network protocol available");
  close(fd4);
  close(fd6);
}

}  // namespace
}  // namespace yarvo::net
