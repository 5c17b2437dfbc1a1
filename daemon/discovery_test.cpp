// test-deps: yarvo_test_support
// Discovery and delivery in one process: which advertised addresses are tried and in what order,
// the texts of failed attempts, a handshake over loopback and the time limit that ends a slow
// one, the bounded table of discovered peers, and a delivery to a peer that is not in the roster.
#include "daemon/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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
    EXPECT_FALSE(table.full_without(s));
    EXPECT_TRUE(table.record(peer(s), {}));
  }
  // Full: an entry already there is replaced; a newcomer needs the roster.
  EXPECT_FALSE(table.full_without("stranger-1"));
  EXPECT_TRUE(table.record(peer("stranger-1", 2), {}));
  EXPECT_TRUE(table.full_without("stranger-3"));
  EXPECT_FALSE(table.record(peer("stranger-3"), roster));
  // A roster peer takes a stranger's place, twice; then only roster peers are left.
  EXPECT_TRUE(table.record(peer("roster-2"), roster));
  EXPECT_TRUE(table.record(peer("roster-3"), roster));
  EXPECT_FALSE(table.record(peer("roster-4"), roster));
  std::set<std::string> held;
  for (const auto& p : table.snapshot()) held.insert(*p.fingerprint);
  EXPECT_EQ(held, (std::set<std::string>{"roster-1", "roster-2", "roster-3"}));
  // Strangers keep trying and stay out.
  EXPECT_FALSE(table.record(peer("stranger-1", 3), roster));
  EXPECT_EQ(table.fingerprints_named("roster-2._yarvo._tcp.local."),
            std::vector<std::string>{"roster-2"});
  EXPECT_TRUE(table.fingerprints_named("stranger-1._yarvo._tcp.local.").empty());
}

TEST(InFlightSet, OneEntryPerFingerprintUntilRemoved) {
  InFlight set;
  EXPECT_TRUE(set.add("a"));
  EXPECT_FALSE(set.add("a"));
  EXPECT_TRUE(set.add("b"));
  set.remove("a");
  EXPECT_TRUE(set.add("a"));
}

TEST(SpawnDrain, OneDeliveryThreadPerPeerAtATime) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  // The delivery thread waits in the store factory until the test lets it go, then ends.
  PeerLink link{core::ExpiryClock(), std::make_shared<Presence>(), [](proto::IpcEvent) {},
                [gate]() -> std::expected<StorePair, std::string> {
                  std::unique_lock lock(gate->mu);
                  ++gate->calls;
                  gate->cv.notify_all();
                  gate->cv.wait(lock, [&] { return gate->released; });
                  return std::unexpected(std::string("let go by the test"));
                },
                StaticKeypair{}};
  auto in_flight = std::make_shared<InFlight>();
  net::DiscoveredPeer peer;
  spawn_drain(peer, link, in_flight);  // no fingerprint: nothing
  peer.fingerprint = "0123456789abcdef";
  spawn_drain(peer, link, in_flight);
  spawn_drain(peer, link, in_flight);
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->calls >= 1; }));
    gate->released = true;
  }
  gate->cv.notify_all();
  // Once the thread ended, the peer may get a new one.
  bool free_again = false;
  for (int i = 0; i < 500 && !free_again; ++i) {
    free_again = in_flight->add("0123456789abcdef");
    if (!free_again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(free_again);
  std::lock_guard lock(gate->mu);
  EXPECT_EQ(gate->calls, 1);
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

}  // namespace
}  // namespace yarvo::daemon::discovery
