// test-deps: yarvo_test_support
// One incoming connection as the listener serves it, over loopback with real handshakes and the
// database store: what a roster peer's delivery leaves behind and publishes, the refusal of an
// unknown key, the quiet end of a probe, the handshake's time limits, and one connection per peer
// at a time.
#include "daemon/p2p.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/clock.h"
#include "core/transfer.h"
#include "daemon/channel_adapter.h"
#include "proto/encoding.h"
#include "store/connection.h"
#include "store/roster.h"
#include "store/test_util.h"
#include "tests/support/items.h"
#include "tests/support/loopback_tcp.h"
#include "tests/support/memory_store.h"
#include "tests/support/readers.h"

namespace yarvo::daemon {
namespace {

using proto::IpcEvent;
using proto::IpcResource;
using namespace std::chrono_literals;

TEST(PeerLocks, OneMutexPerPeer) {
  PeerLocks locks;
  auto a = locks.for_peer("aaaa");
  EXPECT_EQ(locks.for_peer("aaaa"), a);
  EXPECT_NE(locks.for_peer("bbbb"), a);

  // Many threads asking at once still share one mutex per peer.
  std::vector<std::shared_ptr<std::mutex>> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = locks.for_peer(i % 2 ? "cccc" : "dddd"); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i], got[i % 2]);
  EXPECT_NE(got[0], got[1]);
}

TEST(ProgressGate, FirstReportAndLastBytePassOthersAtMostEvery200ms) {
  const auto t0 = ProgressGate::Clock::now();
  using std::chrono::milliseconds;
  // 1 MiB in 32 chunks within 100 ms: the first chunk and the last.
  ProgressGate fast(t0, p2p::kProgressInterval);
  int passed = 0;
  for (uint64_t i = 1; i <= 32; ++i) {
    passed += fast.pass(i * 32'768, 1 << 20, t0 + milliseconds(100 * i / 32));
  }
  EXPECT_EQ(passed, 2);

  // A slow transfer: one report per interval, counted from the last one published.
  ProgressGate slow(t0, p2p::kProgressInterval);
  struct Step {
    int at_ms;
    uint64_t bytes;
    bool passes;
  } steps[] = {{0, 1, true},    {199, 2, false}, {200, 3, true}, {350, 4, false},
               {399, 5, false}, {400, 6, true},  {401, 10, true}};
  for (const Step& s : steps) {
    EXPECT_EQ(slow.pass(s.bytes, 10, t0 + milliseconds(s.at_ms)), s.passes) << s.at_ms;
  }
}

// The daemon serves at most 64 incoming connections at a time, over all the listeners it ever
// bound: here every connection thread waits in the store factory until the test lets one go.
// Connections are spread over a listener and the one bound after it (as the supervisor binds a
// new listener while the old one's connections still run), so the 65th is closed at once, and a
// place that comes free is used again.
TEST(ServeIncoming, SixtyFifthConnectionIsClosedAtOnceAcrossListeners) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    int released = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto listener = std::make_shared<P2pListener>(*p2p::bind(0));
  auto rebound = std::make_shared<P2pListener>(*p2p::bind(0));
  const uint16_t port = listener->port();
  const uint16_t rebound_port = rebound->port();
  PeerLink link{core::ExpiryClock(), std::make_shared<Presence>(), [](IpcEvent) {},
                [gate]() -> std::expected<StorePair, std::string> {
                  std::unique_lock lock(gate->mu);
                  const int me = gate->entered++;
                  gate->cv.notify_all();
                  gate->cv.wait(lock, [&] { return me < gate->released; });
                  return std::unexpected(std::string("let go by the test"));
                },
                StaticKeypair{}};
  // Serves for the rest of the test process.
  std::thread([listener, link] { p2p::serve_incoming(*listener, link, true); }).detach();
  std::thread([rebound, link] { p2p::serve_incoming(*rebound, link, true); }).detach();
  auto wait_entered = [&](int n) {
    std::unique_lock lock(gate->mu);
    return gate->cv.wait_for(lock, 10s, [&] { return gate->entered >= n; });
  };
  auto closed_at_once = [](net::FdStream& s) {
    uint8_t byte;
    auto r = s.read(std::span(&byte, 1));
    return r && *r == 0;
  };

  std::vector<net::FdStream> held;
  for (int i = 0; i < p2p::kMaxConnections; ++i) {
    held.push_back(test::connect_loopback(i % 2 ? rebound_port : port));
  }
  ASSERT_TRUE(wait_entered(p2p::kMaxConnections));

  net::FdStream extra = test::connect_loopback(rebound_port);
  test::set_timeouts(extra.fd(), 5s);
  EXPECT_TRUE(closed_at_once(extra));

  // One connection thread ends (its store cannot be opened), and its place is served again; the
  // place is given back just after its connection closes, so a connection may still be turned
  // away for a moment.
  {
    std::lock_guard lock(gate->mu);
    gate->released = 1;
  }
  gate->cv.notify_all();
  std::vector<net::FdStream> later;
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    later.push_back(test::connect_loopback(port));
    std::unique_lock lock(gate->mu);
    served = gate->cv.wait_for(lock, 200ms, [&] { return gate->entered > p2p::kMaxConnections; });
  }
  EXPECT_TRUE(served);

  std::lock_guard lock(gate->mu);
  gate->released = 1000;
  gate->cv.notify_all();
}

// Events as the sink received them, for a test to wait on.
class EventLog {
 public:
  EventSink sink() {
    return [this](IpcEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  std::vector<IpcEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool wait_for(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<IpcEvent> events_;
};

bool is_changed(const IpcEvent& e, IpcResource resource, std::optional<std::string> id) {
  const auto* c = std::get_if<IpcEvent::Changed>(&e.value);
  return c && c->resource == resource && c->id == id;
}

class IncomingConnection : public ::testing::Test {
 protected:
  IncomingConnection()
      : self_(crypto::Identity::generate()),
        peer_(crypto::Identity::generate()),
        peer_id_(peer_.fingerprint()),
        keys_(open().static_keypair()) {
    auto conn = store::connection::open(dir_ / "yarvo.sqlite");
    EXPECT_TRUE(store::roster::insert_peer(*conn, peer_id_, "Peer",
                                           proto::to_hex(peer_.signing_public_key()),
                                           peer_.public_identity().recipient));
  }

  SqliteStore open() {
    auto conn = store::connection::open(dir_ / "yarvo.sqlite");
    EXPECT_TRUE(conn) << conn.error().message();
    return SqliteStore(std::move(*conn), dir_ / "payloads", self_);
  }

  // Starts serving one connection on its own thread; gives the client end.
  net::FdStream serve(std::chrono::milliseconds timeout = 5s) {
    auto [client, server] = test::tcp_pair();
    test::set_timeouts(client.fd(), 10s);
    servers_.emplace_back([this, timeout, server = std::move(server)]() mutable {
      SqliteStore transfer = open();
      SqliteStore roster = open();
      p2p::handle_incoming_connection(std::move(server), link_, transfer, roster, true, timeout);
    });
    return std::move(client);
  }

  std::expected<NetChannel, net::TransportError> handshake(net::FdStream client,
                                                           const crypto::Identity& as) {
    auto secret = as.sealing_key_x25519_bytes();
    auto channel = net::transport::connect_initiator(
        std::move(client), std::span<const uint8_t, 32>(secret.data(), 32), keys_.public_key,
        net::transport::accept_every_key());
    if (!channel) return std::unexpected(channel.error());
    return NetChannel(std::move(*channel));
  }

  // Sends one item as the peer; gives its id.
  std::string send_item(NetChannel& channel, core::ItemKind kind, const core::Bytes& content) {
    auto item = support::outbound_item(self_.fingerprint(), kind, content, "src");
    auto id = sender_store_.create_and_enqueue_outbound(item, "local");
    EXPECT_TRUE(id);
    auto sent = core::transfer::send_item_reporting(
        channel, sender_store_, *id, item, std::make_unique<support::MemoryReader>(content), {});
    EXPECT_TRUE(sent) << sent.error().message();
    return *id;
  }

  void join() {
    for (auto& t : servers_) t.join();
    servers_.clear();
  }

  ~IncomingConnection() override { join(); }

  store::testing::TempDir dir_;
  crypto::Identity self_;
  crypto::Identity peer_;
  std::string peer_id_;
  StaticKeypair keys_;
  core::ExpiryClock clock_;
  EventLog log_;
  PeerLink link_{clock_, std::make_shared<Presence>(), log_.sink(), {}, keys_};
  Presence& presence_ = *link_.presence;
  support::MemoryStore sender_store_;
  std::vector<std::thread> servers_;
};

TEST_F(IncomingConnection, RosterPeerDeliversItemsAndEachIsAnnounced) {
  struct Case {
    core::ItemKind kind;
    size_t size;
    IpcResource resource;
  };
  const Case cases[] = {
      {core::ItemKind::File, 100'000, IpcResource::Transfer},
      {core::ItemKind::Message, 20, IpcResource::Message},
  };
  auto channel = handshake(serve(), peer_);
  ASSERT_TRUE(channel) << channel.error().message();
  std::vector<std::string> ids;
  for (const Case& c : cases)
    ids.push_back(send_item(*channel, c.kind, support::make_content(c.size)));
  // The peer hangs up after its items: the connection ends with its line and a last change.
  { NetChannel closing = std::move(*channel); }
  join();

  SqliteStore check = open();
  for (const auto& id : ids) {
    EXPECT_EQ(check.get_inbound_state(id).value(), core::TransferState::Delivered) << id;
  }
  auto events = log_.events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_TRUE(is_changed(events.front(), IpcResource::Peer, peer_id_));
  EXPECT_TRUE(is_changed(events.back(), IpcResource::Transfer, std::nullopt));
  // Per item: its progress, never more than one per chunk, the last byte always reported, then
  // its change.
  size_t at = 1;
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    std::vector<uint64_t> progress;
    while (at < events.size()) {
      const auto* p = std::get_if<IpcEvent::Progress>(&events[at].value);
      if (!p) break;
      EXPECT_EQ(p->item_id, ids[i]);
      EXPECT_EQ(p->total, cases[i].size);
      progress.push_back(p->bytes);
      ++at;
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_LE(progress.size(), (cases[i].size + core::kChunkSize - 1) / core::kChunkSize);
    EXPECT_EQ(progress.back(), cases[i].size);
    ASSERT_LT(at, events.size());
    EXPECT_TRUE(is_changed(events[at], cases[i].resource, ids[i]));
    ++at;
  }
  EXPECT_EQ(at, events.size() - 1);
  EXPECT_TRUE(presence_.is_reachable_at(peer_id_, base::unix_millis()));
}

TEST_F(IncomingConnection, UnknownKeyIsRefusedInTheHandshake) {
  auto stranger = crypto::Identity::generate();
  auto channel = handshake(serve(), stranger);
  // The responder reads the last handshake message, refuses the key and closes; the initiator
  // may already count itself done, but its first receive ends.
  if (channel) {
    EXPECT_FALSE(channel->recv());
  }
  join();
  EXPECT_TRUE(log_.events().empty());
  EXPECT_FALSE(presence_.last_seen(stranger.fingerprint()));
}

TEST_F(IncomingConnection, ProbeThatHangsUpLeavesOnlyThePeerEventOnce) {
  for (int round = 0; round < 2; ++round) {
    auto channel = handshake(serve(), peer_);
    ASSERT_TRUE(channel) << channel.error().message();
    { NetChannel closing = std::move(*channel); }
    join();
  }
  auto events = log_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(is_changed(events[0], IpcResource::Peer, peer_id_));
}

TEST_F(IncomingConnection, HandshakeFedOneByteAtATimeIsCutOffAtItsDeadline) {
  // The first handshake message announces a full frame, then comes one byte at a time, each well
  // inside the read timeout: the connection is closed once the handshake's time is up, long before
  // the frame could be complete.
  net::FdStream client = serve(300ms);
  const uint8_t header[] = {0x00, 0x00, 0xff, 0xff};
  ASSERT_TRUE(client.write_all(header));
  int sent = 0;
  for (; sent < 200; ++sent) {
    const uint8_t byte = 0x5a;
    if (!client.write_all(std::span(&byte, 1))) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(sent, 200);
  join();
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(IncomingConnection, ListenerClosesASilentConnectionAfterTheHandshakeReadTimeout) {
  // The real accept loop with its own time limits: a client that connects and sends nothing is
  // closed once one handshake read has waited its 5 s, not at the handshake's 10 s deadline.
  auto listener = std::make_shared<P2pListener>(*p2p::bind(0));
  PeerLink link = link_;
  link.connections = std::make_shared<std::atomic<int>>(0);
  link.factory = [db = dir_ / "yarvo.sqlite", payloads = dir_ / "payloads",
                  self = self_]() -> std::expected<StorePair, std::string> {
    auto conn = store::connection::open(db);
    auto source_conn = store::connection::open(db);
    if (!conn || !source_conn) return std::unexpected(std::string("cannot open the store"));
    SqliteStore store(std::move(*conn), payloads, self);
    const auto staging = store.staging_dir();
    return StorePair{std::move(store), StoreBackedSource(std::move(*source_conn), self, staging)};
  };
  // Serves for the rest of the test process; nothing else connects to it.
  std::thread([listener, link] { p2p::serve_incoming(*listener, link, true); }).detach();

  const auto start = std::chrono::steady_clock::now();
  net::FdStream silent = test::connect_loopback(listener->port());
  test::set_timeouts(silent.fd(), 30s);
  uint8_t byte;
  auto r = silent.read(std::span(&byte, 1));
  const auto closed_after = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(!r || *r == 0);
  EXPECT_GE(closed_after, 4s);
  EXPECT_LT(closed_after, 8s);
  // The connection's thread ends and gives its place back; it published nothing.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (link.connections->load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(link.connections->load(), 0);
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(IncomingConnection, SecondConnectionOfAPeerWaitsForTheFirst) {
  auto first = handshake(serve(), peer_);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(log_.wait_for(1, 5s));  // the first holds the peer's lock from here on

  std::atomic<bool> delivered = false;
  std::string id;
  std::thread second([&] {
    auto channel = handshake(serve(), peer_);
    ASSERT_TRUE(channel) << channel.error().message();
    id = send_item(*channel, core::ItemKind::File, support::make_content(10));
    delivered = true;
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(delivered);
  EXPECT_EQ(log_.events().size(), 1u);

  { NetChannel closing = std::move(*first); }
  second.join();
  EXPECT_TRUE(delivered);
  EXPECT_EQ(open().get_inbound_state(id).value(), core::TransferState::Delivered);
}

}  // namespace
}  // namespace yarvo::daemon
