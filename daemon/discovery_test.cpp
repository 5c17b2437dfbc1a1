// test-deps: yarvo_test_support
// Discovery and delivery in one process: which advertised addresses are tried and in what order,
// the texts of failed attempts, a handshake over loopback and the time limit that ends a slow
// one, the bounded table of discovered peers, and a delivery to a peer that is not in the roster.
#include "daemon/discovery.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "core/outbox.h"
#include "crypto/identity.h"
#include "daemon/channel_adapter.h"
#include "daemon/sqlite_store_test_access.h"
#include "net/transport.h"
#include "proto/encoding.h"
#include "store/connection.h"
#include "store/roster.h"
#include "store/test_util.h"
#include "tests/support/items.h"
#include "tests/support/loopback_tcp.h"
#include "tests/support/offline.h"
#include "tests/support/readers.h"

namespace yarvo::net {
// Addresses in failure messages as text.
void PrintTo(const SocketAddress& address, std::ostream* os) { *os << address.to_string(); }
}  // namespace yarvo::net

namespace yarvo::daemon::discovery {
namespace {

using namespace std::chrono_literals;
using net::IpAddress;
using net::SocketAddress;

IpAddress v6(std::initializer_list<uint8_t> head, uint8_t last) {
  std::array<uint8_t, 16> b{};
  std::copy(head.begin(), head.end(), b.begin());
  b[15] = last;
  return IpAddress::v6(b);
}

const IpAddress kLoopback = IpAddress::v4({127, 0, 0, 1});

TEST(UsablePeerAddress, LoopbackLinkLocalAndUnspecifiedAreLeftOut) {
  struct Case {
    IpAddress ip;
    bool usable;
  } cases[] = {
      {IpAddress::v4({127, 0, 0, 1}), false},
      {IpAddress::v4({127, 9, 9, 9}), false},
      {IpAddress::v4({169, 254, 1, 2}), false},
      {IpAddress::v4({0, 0, 0, 0}), false},
      {IpAddress::v4({169, 253, 1, 2}), true},
      {IpAddress::v4({198, 18, 0, 2}), true},
      {IpAddress::v4({224, 0, 0, 251}), true},
      {IpAddress::v4({255, 255, 255, 255}), true},
      {v6({}, 0), false},
      {v6({}, 1), false},
      {v6({0xfe, 0x80}, 5), false},
      {v6({0xfe, 0xbf}, 5), false},
      {v6({0xfe, 0xc0}, 5), true},
      {v6({0x20, 0x01, 0x00, 0x02}, 1), true},
      {v6({}, 2), true},
      {v6({0xff, 0x02}, 0xfb), true},
  };
  for (const Case& c : cases) EXPECT_EQ(usable_peer_address(c.ip), c.usable) << c.ip.to_string();
}

TEST(CandidateAddresses, UsableOnesWithThePortIpv4First) {
  net::DiscoveredPeer peer;
  peer.port = 47821;
  const IpAddress first_v6 = v6({0x20, 0x01, 0x00, 0x02}, 1);
  const IpAddress second_v6 = v6({0x20, 0x01, 0x00, 0x02}, 2);
  peer.addresses = {first_v6,  IpAddress::v4({198, 18, 0, 2}), kLoopback, v6({0xfe, 0x80}, 9),
                    second_v6, IpAddress::v4({198, 18, 0, 3})};
  EXPECT_EQ(candidate_addresses(peer), (std::vector<SocketAddress>{
                                           {IpAddress::v4({198, 18, 0, 2}), 47821},
                                           {IpAddress::v4({198, 18, 0, 3}), 47821},
                                           {first_v6, 47821},
                                           {second_v6, 47821},
                                       }));
}

TEST(CandidateAddresses, AtMostEightOfEachFamily) {
  net::DiscoveredPeer peer;
  peer.port = 1;
  for (uint8_t i = 1; i <= 30; ++i) {
    peer.addresses.push_back(v6({0x20, 0x01, 0x00, 0x02}, i));
    peer.addresses.push_back(IpAddress::v4({198, 18, 1, i}));
  }
  auto candidates = candidate_addresses(peer);
  ASSERT_EQ(candidates.size(), 16u);
  for (uint8_t i = 0; i < 8; ++i) {
    EXPECT_EQ(candidates[i].ip, IpAddress::v4({198, 18, 1, static_cast<uint8_t>(i + 1)}));
    EXPECT_EQ(candidates[8 + i].ip, v6({0x20, 0x01, 0x00, 0x02}, static_cast<uint8_t>(i + 1)));
  }
}

TEST(ResolvePeerHost, TrailingDotsAreDropped) {
  net::DiscoveredPeer peer;
  peer.port = 9;
  for (const char* host : {"127.0.0.1", "127.0.0.1.", "127.0.0.1..."}) {
    peer.host = host;
    EXPECT_EQ(resolve_peer_host(peer), (std::vector<SocketAddress>{{kLoopback, 9}})) << host;
  }
  peer.host = "no-such-host.invalid.";
  if (!test::run_offline([&] { EXPECT_TRUE(resolve_peer_host(peer).empty()); })) {
    GTEST_SKIP() << "an unknown name is looked up only in a private network namespace (needs root)";
  }
}

// A Noise responder on loopback with a key of its own.
class Responder {
 public:
  Responder() : identity_(crypto::Identity::generate()) {}
  uint16_t port() const { return listener_.port(); }
  std::array<uint8_t, 32> public_key() const {
    return identity_.public_identity().sealing_key_x25519_bytes().value();
  }
  // Accepts one connection and runs the handshake on it; whether it completed.
  std::thread serve_one(std::atomic<bool>& done) {
    return std::thread([this, &done] {
      auto secret = identity_.sealing_key_x25519_bytes();
      auto channel = net::transport::accept_responder(
          listener_.accept(), std::span<const uint8_t, 32>(secret.data(), 32),
          net::transport::accept_every_key());
      done = channel.has_value();
    });
  }
  test::LoopbackListener& listener() { return listener_; }
  const crypto::Identity& identity() const { return identity_; }

 private:
  crypto::Identity identity_;
  test::LoopbackListener listener_;
};

class OpenChannel : public ::testing::Test {
 protected:
  std::span<const uint8_t, 32> private_key() {
    return std::span<const uint8_t, 32>(secret_.data(), 32);
  }
  crypto::Identity self_ = crypto::Identity::generate();
  crypto::SecretBytes secret_ = self_.sealing_key_x25519_bytes();
};

TEST_F(OpenChannel, NoUsableAddressIsOneTextWithTheHostAsAdvertised) {
  net::DiscoveredPeer peer;
  peer.host = "no-such-host.invalid.";
  peer.port = 47821;
  peer.addresses = {kLoopback, IpAddress::v4({169, 254, 1, 2})};
  std::optional<std::expected<Channel, std::vector<std::string>>> channel;
  if (!test::run_offline([&] {
        channel = open_authenticated_channel(
            peer, private_key(), self_.public_identity().sealing_key_x25519_bytes().value());
      })) {
    GTEST_SKIP() << "an unknown name is looked up only in a private network namespace (needs root)";
  }
  ASSERT_FALSE(*channel);
  EXPECT_EQ(channel->error(),
            std::vector<std::string>{"no-such-host.invalid. advertised no usable address"});
}

TEST_F(OpenChannel, ResolvedHostIsTriedOnceWithTheErrorOfEachAttempt) {
  uint16_t closed_port;
  {
    test::LoopbackListener gone;
    closed_port = gone.port();
  }
  net::DiscoveredPeer peer;
  peer.host = "127.0.0.1.";
  peer.port = closed_port;
  peer.addresses = {kLoopback};  // unusable as advertised, reached through the host name
  auto channel = open_authenticated_channel(
      peer, private_key(), self_.public_identity().sealing_key_x25519_bytes().value());
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error(), std::vector<std::string>{"127.0.0.1:" + std::to_string(closed_port) +
                                                      " (Connection refused)"});
}

TEST_F(OpenChannel, HandshakeWithThePinnedKeyAndAWrongKeyRefused) {
  Responder responder;
  net::DiscoveredPeer peer;
  peer.host = "127.0.0.1.";
  peer.port = responder.port();

  std::atomic<bool> done = false;
  std::thread server = responder.serve_one(done);
  auto channel = open_authenticated_channel(peer, private_key(), responder.public_key());
  ASSERT_TRUE(channel) << channel.error().front();
  EXPECT_EQ(channel->remote_static, responder.public_key());
  server.join();
  EXPECT_TRUE(done);

  // Pinned to another key, the responder cannot read the first message.
  std::thread refused = responder.serve_one(done);
  auto wrong = open_authenticated_channel(
      peer, private_key(),
      crypto::Identity::generate().public_identity().sealing_key_x25519_bytes().value());
  refused.join();
  EXPECT_FALSE(done);
  ASSERT_FALSE(wrong);
  ASSERT_EQ(wrong.error().size(), 1u);
  EXPECT_TRUE(wrong.error()[0].starts_with("127.0.0.1:" + std::to_string(responder.port()) + " ("))
      << wrong.error()[0];
}

TEST_F(OpenChannel, HandshakeAnsweredOneByteAtATimeIsCutOffAtItsDeadline) {
  // The responder answers with a frame header for a full frame, then one byte every 50 ms, each
  // well inside the read timeout: the attempt ends when the handshake's time is up, long before
  // the frame could be complete.
  test::LoopbackListener listener;
  std::atomic<int> sent = 0;
  std::thread server([&] {
    net::FdStream s = listener.accept();
    test::set_timeouts(s.fd(), 10s);
    uint8_t first[64];
    (void)s.read(first);
    const uint8_t header[] = {0x00, 0x00, 0xff, 0xff};
    if (!s.write_all(header)) return;
    for (; sent < 200; ++sent) {
      const uint8_t byte = 0x5a;
      if (!s.write_all(std::span(&byte, 1))) break;
      uint8_t probe;
      if (auto r = ::recv(s.fd(), &probe, 1, MSG_DONTWAIT); r == 0) break;  // closed by the peer
      std::this_thread::sleep_for(50ms);
    }
  });
  net::DiscoveredPeer peer;
  peer.host = "127.0.0.1";
  peer.port = listener.port();
  ConnectTimeouts timeouts;
  timeouts.handshake_total = 300ms;
  auto channel = open_authenticated_channel(
      peer, private_key(), self_.public_identity().sealing_key_x25519_bytes().value(), timeouts);
  server.join();
  ASSERT_FALSE(channel);
  EXPECT_LT(sent, 200);
}

TEST(DiscoveredPeersTable, FullTableLetsRosterPeersInAndKeepsStrangersOut) {
  auto peer = [](const std::string& fingerprint, uint16_t port = 1) {
    net::DiscoveredPeer p;
    p.fullname = fingerprint + "._yarvo._tcp.local.";
    p.fingerprint = fingerprint;
    p.port = port;
    return p;
  };
  DiscoveredPeers table(3);
  const std::unordered_set<std::string> roster = {"roster-1", "roster-2", "roster-3"};
  EXPECT_FALSE(table.record(net::DiscoveredPeer{}, roster));  // no fingerprint
  for (const char* s : {"stranger-1", "stranger-2", "roster-1"}) {
    EXPECT_FALSE(table.full_without(peer(s)));
    EXPECT_TRUE(table.record(peer(s), {}));
  }
  // Full: an entry already there is replaced; a newcomer needs the roster.
  EXPECT_FALSE(table.full_without(peer("stranger-1")));
  EXPECT_TRUE(table.record(peer("stranger-1", 2), {}));
  EXPECT_TRUE(table.full_without(peer("stranger-3")));
  EXPECT_FALSE(table.record(peer("stranger-3"), roster));
  // A roster peer takes a stranger's place, twice; then only roster peers are left.
  EXPECT_TRUE(table.record(peer("roster-2"), roster));
  EXPECT_TRUE(table.record(peer("roster-3"), roster));
  EXPECT_FALSE(table.record(peer("roster-4"), roster));
  std::set<std::string> held;
  for (const auto& p : table.snapshot()) held.insert(p.fingerprint);
  EXPECT_EQ(held, (std::set<std::string>{"roster-1", "roster-2", "roster-3"}));
  // Strangers keep trying and stay out, also under a roster peer's name.
  EXPECT_FALSE(table.record(peer("stranger-1", 3), roster));
  net::DiscoveredPeer posing = peer("stranger-1");
  posing.fullname = "roster-2._yarvo._tcp.local.";
  EXPECT_FALSE(table.record(posing, roster));
  EXPECT_EQ(table.remove_named("roster-2._yarvo._tcp.local."),
            std::vector<std::string>{"roster-2"});
  EXPECT_TRUE(table.remove_named("stranger-1._yarvo._tcp.local.").empty());
  EXPECT_FALSE(table.route("stranger-1"));
}

// One fingerprint, several services: each keeps its own addresses, a removed one takes only its
// own away, and the address that last worked goes first while a service advertises it.
TEST(DiscoveredPeersTable, ServicesOfOneFingerprintKeepTheirOwnAddresses) {
  const std::string fp = "0123456789abcdef";
  auto service = [&](const std::string& name, std::vector<uint8_t> last_octets) {
    net::DiscoveredPeer p;
    p.fullname = name + "._yarvo._tcp.local.";
    p.host = name + ".local.";
    p.fingerprint = fp;
    p.port = 47821;
    for (uint8_t o : last_octets) p.addresses.push_back(IpAddress::v4({198, 18, 0, o}));
    return p;
  };
  auto at = [](uint8_t o) { return SocketAddress{IpAddress::v4({198, 18, 0, o}), 47821}; };
  std::vector<uint8_t> thirty;
  for (uint8_t o = 100; o < 130; ++o) thirty.push_back(o);
  std::vector<uint8_t> seven_of_thirty(thirty.begin(), thirty.begin() + 7);
  std::vector<uint8_t> eight_of_thirty(thirty.begin(), thirty.begin() + 8);

  DiscoveredPeers table;
  struct Step {
    std::string what;
    std::function<void()> act;
    std::vector<uint8_t> candidates;  // last octets, in the order they are tried
  };
  std::vector<uint8_t> spoofed_then_genuine = {99, 2};
  std::vector<uint8_t> genuine_then_thirty = {2};
  genuine_then_thirty.insert(genuine_then_thirty.end(), seven_of_thirty.begin(),
                             seven_of_thirty.end());
  const std::vector<Step> steps = {
      {"the genuine service", [&] { table.record(service("genuine", {2}), {}); }, {2}},
      {"a second service, a dead address", [&] { table.record(service("spoof", {99}), {}); },
       spoofed_then_genuine},
      {"the genuine address worked", [&] { table.reached(fp, at(2)); }, {2, 99}},
      {"the second resolves again", [&] { table.record(service("spoof", {99}), {}); }, {2, 99}},
      {"the second is removed", [&] { table.remove_named("spoof._yarvo._tcp.local."); }, {2}},
      {"thirty dead addresses", [&] { table.record(service("thirty", thirty), {}); },
       genuine_then_thirty},
      {"four more services",
       [&] {
         for (uint8_t o : {91, 92, 93, 94}) {
           table.record(service("more-" + std::to_string(o), {o}), {});
         }
       },
       {2, 94, 93, 92}},  // the oldest that did not work made room
      {"the genuine one is removed",
       [&] {
         for (const char* name : {"genuine", "more-91", "more-92", "more-93"}) {
           table.remove_named(std::string(name) + "._yarvo._tcp.local.");
         }
       },
       {94}},
      {"the last one is removed: kept as where the peer was",
       [&] { table.remove_named("more-94._yarvo._tcp.local."); },
       {94}},
      {"the genuine service again", [&] { table.record(service("genuine", {2}), {}); }, {2}},
      {"thirty again, capped",
       [&] {
         table.remove_named("genuine._yarvo._tcp.local.");
         table.record(service("thirty", thirty), {});
       },
       eight_of_thirty},
  };
  for (const Step& step : steps) {
    step.act();
    auto route = table.route(fp);
    ASSERT_TRUE(route) << step.what;
    std::vector<SocketAddress> expected;
    for (uint8_t o : step.candidates) expected.push_back(at(o));
    EXPECT_EQ(candidate_addresses(*route), expected) << step.what;
  }
}

TEST(InFlightSet, OneEntryPerFingerprintUntilRemoved) {
  InFlight set;
  EXPECT_TRUE(set.add("a"));
  EXPECT_FALSE(set.add("a"));
  EXPECT_TRUE(set.add("b"));
  set.remove("a");
  EXPECT_TRUE(set.add("a"));
}

// A store factory that counts its calls and holds each caller until the test lets them go; then
// it fails, so that a delivery thread ends.
struct GatedFactory {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool released = false;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  StoreFactory factory() const {
    return [gate = gate]() -> std::expected<StorePair, std::string> {
      std::unique_lock lock(gate->mu);
      ++gate->calls;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->released; });
      return std::unexpected(std::string("let go by the test"));
    };
  }
  // Waits for the first call; the number of calls then.
  int wait_for_a_call() const {
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, 10s, [&] { return gate->calls >= 1; });
    return gate->calls;
  }
  void release() const {
    {
      std::lock_guard lock(gate->mu);
      gate->released = true;
    }
    gate->cv.notify_all();
  }
  int calls() const {
    std::lock_guard lock(gate->mu);
    return gate->calls;
  }
};

TEST(SpawnDrain, OneDeliveryThreadPerPeerAtATime) {
  GatedFactory gated;
  // The delivery thread waits in the store factory until the test lets it go, then ends.
  PeerLink link{core::ExpiryClock(), std::make_shared<Presence>(), [](proto::IpcEvent) {},
                gated.factory(), StaticKeypair{}};
  auto in_flight = std::make_shared<InFlight>();
  net::DiscoveredPeer peer;
  spawn_drain(peer, link, in_flight);  // no fingerprint: nothing
  peer.fingerprint = "0123456789abcdef";
  spawn_drain(peer, link, in_flight);
  spawn_drain(peer, link, in_flight);
  const int calls = gated.wait_for_a_call();
  gated.release();
  ASSERT_GE(calls, 1);
  // Once the thread ended, the peer may get a new one.
  bool free_again = false;
  for (int i = 0; i < 500 && !free_again; ++i) {
    free_again = in_flight->add("0123456789abcdef");
    if (!free_again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(free_again);
  EXPECT_EQ(gated.calls(), 1);
}

// A peer that reads each offer and hangs up without an answer, as a receiver does that holds the
// offer for its user: every round ends with one item awaiting the decision (in backoff after
// that) and the others deferred, so with ten items queued the delivery thread runs its 8 rounds,
// each on a connection of its own, and stops.
TEST(HandleReappearedPeer, HeldOfferGivesEightRoundsAndEightSummaries) {
  store::testing::TempDir dir;
  const crypto::Identity self = crypto::Identity::generate();
  const crypto::Identity other = crypto::Identity::generate();
  auto open = [&] {
    auto conn = store::connection::open(dir.path() / "yarvo.sqlite");
    EXPECT_TRUE(conn);
    return SqliteStore(std::move(*conn), dir.path() / "payloads", self);
  };
  SqliteStore store = open();
  const std::string fp = other.fingerprint();
  ASSERT_TRUE(store::roster::insert_peer(conn_of(store), fp, "Other",
                                         proto::to_hex(other.signing_public_key()),
                                         other.public_identity().recipient));
  const core::ExpiryClock clock;
  support::TestSource source;
  for (uint8_t i = 0; i < 10; ++i) {
    auto id = core::outbox::enqueue_send(
        store, clock, support::outbound_item(fp, core::ItemKind::Message, {i}, "src"), "local");
    ASSERT_TRUE(id) << id.error().message();
    source.add(*id, {i});
  }

  test::LoopbackListener listener;
  test::set_timeouts(listener.fd(), 200ms);  // accept gives up now and then to look at `stop`
  std::atomic<bool> stop = false;
  std::atomic<int> connections = 0;
  std::atomic<int> offers = 0;
  std::thread peer_thread([&] {
    auto secret = other.sealing_key_x25519_bytes();
    while (!stop) {
      int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections;
      net::FdStream stream(fd);
      test::set_timeouts(fd, 5s);
      auto channel = net::transport::accept_responder(
          std::move(stream), std::span<const uint8_t, 32>(secret.data(), 32),
          net::transport::accept_every_key());
      if (!channel) continue;
      NetChannel net_channel(std::move(*channel));
      if (auto m = net_channel.recv(); m) ++offers;
    }
  });

  std::vector<proto::IpcEvent> events;
  std::mutex events_mu;
  PeerLink link{clock,
                std::make_shared<Presence>(),
                [&](proto::IpcEvent e) {
                  std::lock_guard lock(events_mu);
                  events.push_back(std::move(e));
                },
                {},
                store.static_keypair()};
  net::DiscoveredPeer peer;
  peer.fingerprint = fp;
  peer.host = "127.0.0.1.";  // reached through the host name: loopback is not a usable address
  peer.port = listener.port();

  ::testing::internal::CaptureStdout();
  handle_reappeared_peer(peer, link, store, source,
                         other.public_identity().sealing_key_x25519_bytes().value());
  const std::string out = ::testing::internal::GetCapturedStdout();
  stop = true;
  peer_thread.join();

  const std::string summary = "yarvo-daemon: drained outbox to " + fp +
                              ": 0 delivered, 0 dropped, 1 failed, 9 deferred (backoff)\n";
  std::string eight;
  for (int i = 0; i < kMaxDrainRounds; ++i) eight += summary;
  EXPECT_EQ(out, eight);
  EXPECT_EQ(offers, kMaxDrainRounds);
  // One more connection before the first round: the peer answered before the sources were read.
  EXPECT_EQ(connections, kMaxDrainRounds + 1);
  EXPECT_TRUE(link.presence->is_reachable_at(fp, base::unix_millis()));
  std::lock_guard lock(events_mu);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<proto::IpcEvent::Changed>(events.front().value).resource,
            proto::IpcResource::Peer);
  EXPECT_EQ(events.size(), 1u + 8u * 10u);  // the peer online, then each item's change per round
}

// A store of its own in a temporary directory, for this machine's identity.
struct TestStore {
  store::testing::TempDir dir;
  crypto::Identity self = crypto::Identity::generate();
  SqliteStore store = open();

  SqliteStore open() {
    auto conn = store::connection::open(dir.path() / "yarvo.sqlite");
    EXPECT_TRUE(conn);
    return SqliteStore(std::move(*conn), dir.path() / "payloads", self);
  }
  void add_peer(const crypto::Identity& peer) {
    ASSERT_TRUE(store::roster::insert_peer(conn_of(store), peer.fingerprint(), "Peer",
                                           proto::to_hex(peer.signing_public_key()),
                                           peer.public_identity().recipient));
  }
};

long entries_in(const char* dir) {
  return std::distance(std::filesystem::directory_iterator(dir),
                       std::filesystem::directory_iterator());
}

// Items dropped because their sources changed, found after the peer answered once, are announced
// with the summary line and their change events also when the connection that should carry the
// rest then fails.
TEST(HandleReappearedPeer, ItemsDroppedBeforeAFailedConnectionAreAnnounced) {
  TestStore ts;
  const crypto::Identity other = crypto::Identity::generate();
  ts.add_peer(other);
  const std::string fp = other.fingerprint();
  const core::ExpiryClock clock;
  auto id = core::outbox::enqueue_send(
      ts.store, clock, support::outbound_item(fp, core::ItemKind::File, {1, 2, 3}, "src"), "local");
  ASSERT_TRUE(id) << id.error().message();
  support::TestSource source;
  source.add(*id, {9, 9, 9});  // changed since it was queued

  // The peer answers one connection and is gone before the next.
  std::optional<test::LoopbackListener> listener(std::in_place);
  const uint16_t port = listener->port();
  std::thread peer_thread([&] {
    net::FdStream stream = listener->accept();
    listener.reset();
    test::set_timeouts(stream.fd(), 5s);
    auto secret = other.sealing_key_x25519_bytes();
    (void)net::transport::accept_responder(std::move(stream),
                                           std::span<const uint8_t, 32>(secret.data(), 32),
                                           net::transport::accept_every_key());
  });

  std::vector<proto::IpcEvent> events;
  PeerLink link{clock,
                std::make_shared<Presence>(),
                [&](proto::IpcEvent e) { events.push_back(std::move(e)); },
                {},
                ts.store.static_keypair()};
  net::DiscoveredPeer peer;
  peer.fingerprint = fp;
  peer.host = "127.0.0.1.";
  peer.port = port;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  handle_reappeared_peer(peer, link, ts.store, source,
                         other.public_identity().sealing_key_x25519_bytes().value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  peer_thread.join();

  EXPECT_NE(err.find("yarvo-daemon: could not reach peer " + fp +
                     ": tried 127.0.0.1:" + std::to_string(port) + " (Connection refused)"),
            std::string::npos)
      << err;
  EXPECT_EQ(out, "yarvo-daemon: drained outbox to " + fp +
                     ": 0 delivered, 1 dropped, 0 failed, 0 deferred (backoff)\n");
  ASSERT_EQ(events.size(), 1u);
  const auto& changed = std::get<proto::IpcEvent::Changed>(events[0].value);
  EXPECT_EQ(changed.resource, proto::IpcResource::Transfer);
  EXPECT_EQ(changed.id, *id);
}

// Resolutions of fingerprints that are not in the roster start no delivery thread and open no
// store; a roster peer's resolution does.
TEST(OnBrowseEvent, StrangersResolutionsCostNoThreadAndNoStore) {
  TestStore ts;
  const crypto::Identity friend_peer = crypto::Identity::generate();
  ts.add_peer(friend_peer);
  GatedFactory gated;
  // A delivery thread stays in the store factory until the test lets it go.
  PeerLink link{core::ExpiryClock(), std::make_shared<Presence>(), [](proto::IpcEvent) {},
                gated.factory(), ts.store.static_keypair()};
  auto table = std::make_shared<DiscoveredPeers>();
  auto in_flight = std::make_shared<InFlight>();
  auto resolved = [](const std::string& fingerprint) {
    net::ResolvedService s;
    s.fullname = fingerprint + "._yarvo._tcp.local.";
    s.host = fingerprint + ".local.";
    s.addresses = {{IpAddress::v4({198, 18, 0, 9}), 0}};
    s.port = 47821;
    s.txt = {"fingerprint=" + fingerprint, "protocol_version=2"};
    return s;
  };

  const long threads_before = entries_in("/proc/self/task");
  const long fds_before = entries_in("/proc/self/fd");
  for (int i = 0; i < 500; ++i) {
    on_browse_event(resolved(crypto::Identity::generate().fingerprint()), link, ts.store, table,
                    in_flight);
  }
  EXPECT_EQ(entries_in("/proc/self/task"), threads_before);
  EXPECT_EQ(entries_in("/proc/self/fd"), fds_before);
  EXPECT_EQ(table->snapshot().size(), 500u);  // recorded all the same

  on_browse_event(resolved(friend_peer.fingerprint()), link, ts.store, table, in_flight);
  const int calls = gated.wait_for_a_call();
  gated.release();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(
      in_flight->wait_gone({friend_peer.fingerprint()}, std::chrono::steady_clock::now() + 10s));
}

// A probe round in a network namespace of the test's own, where thirty lab addresses lead to a
// listener that never answers the handshake: the round goes on without the peer behind them,
// another roster peer is reachable at once, the slow probe is not started again while it runs,
// and it ends at its overall limit.
TEST(ProbeRound, ThirtyDeadAddressesDoNotHoldAnotherPeersPresence) {
  bool ran = test::run_offline([&] {
    ASSERT_EQ(std::system("ip link set lo up && for i in $(seq 1 30); do ip addr add "
                          "198.18.7.$i/32 dev lo || exit 1; done"),
              0);
    TestStore ts;
    Responder answering;
    const crypto::Identity silent_peer = crypto::Identity::generate();
    ts.add_peer(answering.identity());
    ts.add_peer(silent_peer);

    // Every connection to the thirty addresses is accepted and held without a word.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(silent, 64), 0);
    socklen_t len = sizeof any;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&any), &len), 0);
    std::atomic<bool> stop = false;
    std::atomic<int> held = 0;
    std::thread holder([&] {
      std::vector<int> fds;
      while (!stop) {
        pollfd p{silent, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        fds.push_back(fd);
        ++held;
      }
      for (int fd : fds) ::close(fd);
    });
    std::atomic<bool> answered = false;
    std::thread responder = answering.serve_one(answered);

    auto table = std::make_shared<DiscoveredPeers>();
    net::DiscoveredPeer slow;
    slow.fullname = "slow._yarvo._tcp.local.";
    slow.host = "slow.invalid.";
    slow.fingerprint = silent_peer.fingerprint();
    slow.port = ntohs(any.sin_port);
    for (uint8_t i = 1; i <= 30; ++i) slow.addresses.push_back(IpAddress::v4({198, 18, 7, i}));
    net::DiscoveredPeer quick;
    quick.fullname = "quick._yarvo._tcp.local.";
    quick.host = "127.0.0.1.";
    quick.fingerprint = answering.identity().fingerprint();
    quick.port = answering.port();
    ASSERT_TRUE(table->record(slow, {}));
    ASSERT_TRUE(table->record(quick, {}));

    PeerLink link{core::ExpiryClock(),
                  std::make_shared<Presence>(),
                  [](proto::IpcEvent) {},
                  {},
                  ts.store.static_keypair()};
    ConnectTimeouts timeouts;
    timeouts.handshake_io = 2s;  // each silent address costs two seconds
    timeouts.overall = 4s;
    auto probing = std::make_shared<InFlight>();
    const auto start = std::chrono::steady_clock::now();
    probe_round(link, table, ts.store, probing, 500ms, timeouts);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    responder.join();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(link.presence->is_reachable_at(*quick.fingerprint, base::unix_millis()));
    EXPECT_FALSE(probing->add(*slow.fingerprint));  // still probing

    probe_round(link, table, ts.store, probing, 500ms, timeouts);  // starts nothing new
    // At its overall limit, not after eight (let alone thirty) addresses' worth.
    EXPECT_TRUE(probing->wait_gone({*slow.fingerprint}, start + 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(link.presence->is_reachable_at(*slow.fingerprint, base::unix_millis()));
    EXPECT_GE(held, 1);
    EXPECT_LE(held, 3);  // four seconds' worth of one probe, not two
    stop = true;
    holder.join();
    ::close(silent);
  });
  if (!ran) GTEST_SKIP() << "needs a network namespace of its own (root)";
}

}  // namespace
}  // namespace yarvo::daemon::discovery
