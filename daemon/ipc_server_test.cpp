// test-deps: yarvo_test_support
// The IPC server's parts below the socket loop: the events that follow replies, reply writing
// with its size limit, the remote-features switch, serving one connection, and event streams
// with a slow and a fast subscriber.
#include "daemon/ipc_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "net/framing.h"
#include "proto/encoding.h"
#include "store/test_util.h"
#include "tests/support/files.h"
#include "tests/support/ipc_requests.h"
#include "tests/support/memory_store.h"

namespace yarvo::daemon {
namespace {

namespace fs = std::filesystem;
using proto::ErrorCode;
using proto::IpcEvent;
using proto::IpcRequest;
using proto::IpcResource;
using proto::IpcResult;

// Gives a connected pair of stream sockets: one end goes to the server code and the other plays
// the client. SOCK_CLOEXEC keeps both ends out of any child process.
std::pair<net::FdStream, net::FdStream> socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {net::FdStream(fds[0]), net::FdStream(fds[1])};
}

// Reads one length-prefixed frame up to the server's 64 MiB limit. A closed peer or any read error
// gives nullopt, so callers can loop until the stream ends.
std::optional<std::string> read_json(net::FdStream& s) {
  auto frame = net::framing::read_frame_with_max(s, ipc_server::kMaxFrameBytes);
  if (!frame) return std::nullopt;
  return std::string(frame->begin(), frame->end());
}

// Frames a client request with a 1 MiB cap, which is ample for these small requests. The ASSERT
// inside this void helper ends only the helper, not the calling test.
void send_json(net::FdStream& s, const std::string& json) {
  ASSERT_TRUE(net::framing::write_frame_with_max(s, proto::as_bytes(json), 1 << 20));
}

proto::IpcResponse ack() { return {proto::RequestId("r"), IpcResult{IpcResult::Ack{}}}; }

TEST(IpcServer, EventsFollowOnlySuccessfulReplies) {
  const proto::IpcResponse sent{proto::RequestId("r"), IpcResult{IpcResult::Send{"new-item"}}};
  const proto::IpcResponse imported{
      proto::RequestId("r"), IpcResult{proto::SealedImportView{"blob-item", "o", {}, "n", 1}}};
  const proto::IpcResponse failed{proto::RequestId("r"),
                                  std::unexpected(proto::YarvoError{ErrorCode::Internal, "no"})};
  struct Case {
    IpcRequest::Case request;
    proto::IpcResponse response;
    std::string event;  // empty: none
  };
  // Send and ImportSealed take the event id from the reply ("new-item", "blob-item"), while
  // SentRetry, InboxReject and PeerRemove take it from the request. Roster changes carry a null
  // id. Failed replies, Status and Quit publish nothing.
  const Case cases[] = {
      {IpcRequest::PairComplete{"p", "n", "k", "s"}, ack(),
       R"({"event":"changed","params":{"resource":"roster","id":null}})"},
      {IpcRequest::RosterImport{"{}"}, ack(),
       R"({"event":"changed","params":{"resource":"roster","id":null}})"},
      {IpcRequest::SendInline{}, sent,
       R"({"event":"changed","params":{"resource":"transfer","id":"new-item"}})"},
      {IpcRequest::ImportSealed{"b"}, imported,
       R"({"event":"changed","params":{"resource":"transfer","id":"blob-item"}})"},
      {IpcRequest::SentRetry{"old-item"}, ack(),
       R"({"event":"changed","params":{"resource":"transfer","id":"old-item"}})"},
      {IpcRequest::InboxReject{"in-1"}, ack(),
       R"({"event":"changed","params":{"resource":"transfer","id":"in-1"}})"},
      {IpcRequest::PeerRemove{"p9"}, ack(),
       R"({"event":"changed","params":{"resource":"peer","id":"p9"}})"},
      {IpcRequest::PeerRemove{"p9"}, failed, ""},
      {IpcRequest::Send{}, failed, ""},
      {IpcRequest::Status{}, ack(), ""},
      {IpcRequest::Quit{}, ack(), ""},
  };
  for (const Case& c : cases) {
    IpcRequest request{c.request};
    auto event = ipc_server::event_for(request, c.response);
    // The method name goes into the failure message so that a mismatch shows which case failed.
    EXPECT_EQ(event ? event->to_json() : "", c.event) << proto::method_name(request.method());
  }
}

// Counts the writes a reply takes.
class CountingWriter : public net::Writer {
 public:
  // Keeps each buffer as its own entry, so the number of entries equals the number of write_all
  // calls.
  std::expected<void, net::IoError> write_all(std::span<const uint8_t> src) override {
    writes.emplace_back(src.begin(), src.end());
    return {};
  }
  std::vector<std::vector<uint8_t>> writes;
};

TEST(IpcServer, ReplyLeavesInOneWrite) {
  CountingWriter w;
  ipc_server::write_response(w, ack());
  const std::string json =
      R"({"request_id":"r","outcome":{"outcome":"ok","value":{"result":"ack"}}})";
  // Header and body must reach the writer in one write_all call, not as two.
  ASSERT_EQ(w.writes.size(), 1u);
  // The frame is a four-byte big-endian length followed by the JSON. This reply is under 256
  // bytes, so only the last length byte is non-zero.
  std::vector<uint8_t> expected = {0, 0, 0, static_cast<uint8_t>(json.size())};
  expected.insert(expected.end(), json.begin(), json.end());
  EXPECT_EQ(w.writes[0], expected);
}

TEST(IpcServer, OversizedReplyIsReplacedByAnError) {
  auto [server, client] = socket_pair();
  // The writes run on their own thread while the test thread reads, so the client sees the ack
  // frame first and the replacement frame second.
  std::thread writer([&] {
    ipc_server::write_response(server, ack());
    proto::IpcResponse huge{
        proto::RequestId("big"),
        IpcResult{IpcResult::Open{std::string(ipc_server::kMaxFrameBytes, 'A')}}};
    ipc_server::write_response(server, huge);
  });
  EXPECT_EQ(read_json(client),
            R"({"request_id":"r","outcome":{"outcome":"ok","value":{"result":"ack"}}})");
  auto replaced = read_json(client);
  writer.join();
  const std::string empty_reply =
      R"({"request_id":"big","outcome":{"outcome":"ok","value":{"result":"open","value":)"
      R"({"content_base64":""}}}})";
  // The same reply with empty content encodes to empty_reply. Filling it with 67108864 'A'
  // characters, which need no escaping, adds exactly that many bytes, and this sum is the size the
  // error message reports.
  size_t encoded = ipc_server::kMaxFrameBytes + empty_reply.size();
  EXPECT_EQ(replaced, R"({"request_id":"big","outcome":{"outcome":"err","error":{"code":)"
                      R"("frame_too_large","message":"the response is )" +
                          std::to_string(encoded) + R"( bytes, over the 67108864 byte limit"}}})");
}

TEST(IpcServer, RemoteFeaturesSwitchRewritesOnlyItsKey) {
  store::testing::TempDir tmp;
  std::atomic<bool> flag{false};
  const proto::RequestId id("r");

  // No file (and no directory yet): a file holding only the key.
  fs::path dir = tmp / "fresh";
  auto r = ipc_server::handle_set_remote_features_enabled(id, true, dir, flag);
  ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message;
  EXPECT_TRUE(flag);
  auto table = toml::parse_file((dir / "config.toml").string());
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table["remote_features_enabled"].value<bool>(), true);

  // Other keys (and tables) survive; comments do not.
  std::ofstream(tmp / "config.toml") << "# mine\nlisten_port = 5000\ndata_dir = \"/srv/y\"\n"
                                        "remote_features_enabled = true\n[extra]\nx = \"q\\\"\"\n";
  // The rewritten file's layout is not fixed, so values are checked after parsing. Only the
  // dropped comment is checked as raw text.
  r = ipc_server::handle_set_remote_features_enabled(id, false, tmp.path(), flag);
  ASSERT_TRUE(r.outcome.has_value());
  EXPECT_FALSE(flag);
  std::string text = support::read_text(tmp / "config.toml");
  EXPECT_EQ(text.find("# mine"), std::string::npos);
  table = toml::parse(text);
  EXPECT_EQ(table["listen_port"].value<int64_t>(), 5000);
  EXPECT_EQ(table["data_dir"].value<std::string>(), "/srv/y");
  EXPECT_EQ(table["remote_features_enabled"].value<bool>(), false);
  EXPECT_EQ(table["extra"]["x"].value<std::string>(), "q\"");

  // Not TOML: refused, file and flag unchanged.
  std::ofstream(tmp / "config.toml") << "listen_port = = 1\n";
  // The malformed file makes the call fail before anything is written. The message is "failed to
  // parse <path>: " plus the parser's detail, so only that prefix is checked, using rfind at
  // position 0.
  r = ipc_server::handle_set_remote_features_enabled(id, true, tmp.path(), flag);
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_EQ(r.outcome.error().code, ErrorCode::Internal);
  EXPECT_EQ(r.outcome.error().message.rfind(
                "failed to parse " + (tmp / "config.toml").string() + ": ", 0),
            0u)
      << r.outcome.error().message;
  EXPECT_FALSE(flag);
  // The byte-for-byte original text shows that nothing was partly rewritten.
  EXPECT_EQ(support::read_text(tmp / "config.toml"), "listen_port = = 1\n");
}

TEST(IpcServer, RemoteFeaturesSwitchReplacesTheFileWholeAndPrivately) {
  store::testing::TempDir tmp;
  std::atomic<bool> flag{false};
  const proto::RequestId id("r");
  const fs::path path = tmp / "config.toml";
  {
    // Written whatever the umask as a file of its owner only.
    store::testing::ScopedUmask umask(0);
    ASSERT_TRUE(ipc_server::handle_set_remote_features_enabled(id, true, tmp.path(), flag)
                    .outcome.has_value());
    // With umask 0, a plain create would leave the file writable by others, so a 0600 result shows
    // the mode is set explicitly.
    EXPECT_EQ(store::testing::permissions_of(path), 0600);
  }

  // Switches from the four workers at once: every reader sees a whole file, so no other key is
  // ever lost, and no temporary file is left behind.
  std::ofstream(path) << "listen_port = 5000\n[extra]\nx = \"q\"\n";
  // Four threads each make 50 calls. The value (i + w) % 2 alternates with each call and is offset
  // between threads, so neighbouring workers write opposite values at the same moment.
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        auto r =
            ipc_server::handle_set_remote_features_enabled(id, (i + w) % 2 == 0, tmp.path(), flag);
        EXPECT_TRUE(r.outcome.has_value()) << r.outcome.error().message;
      }
    });
  }
  for (auto& t : workers) t.join();
  auto table = toml::parse(support::read_text(path));
  EXPECT_EQ(table["listen_port"].value<int64_t>(), 5000);
  EXPECT_EQ(table["extra"]["x"].value<std::string>(), "q");
  // The file and the shared flag must agree at the end, whatever order the 200 calls finished in.
  EXPECT_EQ(table["remote_features_enabled"].value<bool>(), flag.load());
  std::vector<std::string> names;
  // Listing the directory catches any temporary file left over from the replacements.
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
}

// One worker over a real listener, serving connections handed to it directly.
class ServeConnection : public ::testing::Test {
 protected:
  // Binds a real listener in the temp directory so the shared state is complete, though
  // connections reach the worker through socket pairs and are never accepted. The null provider
  // registry means provider requests are refused.
  void SetUp() override {
    auto listener = ipc_server::bind(tmp_ / "yarvo.sock");
    ASSERT_TRUE(listener);
    auto shared = std::make_shared<SharedServerState>(
        SharedServerState{std::move(*listener), core::RuntimeStatus{},
                          std::make_shared<std::atomic<bool>>(false), nullptr});
    worker_.emplace(Worker{shared, &store_, &source_, core::ExpiryClock(), bus_, tmp_.path(),
                           std::make_shared<PairingRegistry>(crypto::Identity::generate())});
  }
  // Sends one request and serves it; the client end stays open for reading.
  bool serve(net::FdStream& client, const std::string& json) {
    // The request is written before serve_connection runs on this same thread. This works because
    // the small frame fits in the socket buffer.
    auto [server, c] = socket_pair();
    client = std::move(c);
    send_json(client, json);
    return ipc_server::serve_connection(*worker_, std::move(server));
  }

  store::testing::TempDir tmp_;
  support::MemoryStore store_;
  support::NoSource source_;
  std::shared_ptr<EventBus> bus_ = std::make_shared<EventBus>();
  std::optional<Worker> worker_;
};

TEST_F(ServeConnection, ServerRequestsIgnoreTheVersionAndQuitEndsTheWorker) {
  net::FdStream client;
  // Version 7 does not matter here, because set_remote_features_enabled is answered by the server
  // itself. Only requests handed to the core dispatcher have their version checked.
  EXPECT_FALSE(serve(client,
                     R"({"ipc_protocol_version":7,"request_id":"a","request":)"
                     R"({"method":"set_remote_features_enabled","params":{"enabled":true}}})"));
  EXPECT_EQ(read_json(client),
            R"({"request_id":"a","outcome":{"outcome":"ok","value":{"result":"ack"}}})");
  EXPECT_TRUE(*worker_->shared->remote_features_enabled);

  EXPECT_FALSE(serve(client, R"({"ipc_protocol_version":1,"request_id":"b","request":)"
                             R"({"method":"pair_status","params":{"pairing_id":"x"}}})"));
  EXPECT_EQ(read_json(client), R"({"request_id":"b","outcome":{"outcome":"err","error":)"
                               R"({"code":"internal","message":"no such pairing session"}}})");

  // A quit refused for its version still ends the worker, after the refusal.
  EXPECT_TRUE(serve(client, R"([2,"c",["quit",null]])"));
  // The array form [version, id, [method, params]] is accepted alongside the object form. Its
  // version 2 is refused, yet serve_connection still returns true.
  EXPECT_NE(read_json(client)->find("protocol_version_mismatch"), std::string::npos);
}

TEST_F(ServeConnection, SubscribeGetsNoReplyThenOneFramePerEvent) {
  net::FdStream client;
  // Subscribe returns false and writes nothing back. The connection moves to the stream thread, so
  // the next frame the client reads is an event.
  EXPECT_FALSE(serve(client, R"({"ipc_protocol_version":1,"request_id":"s","request":)"
                             R"({"method":"subscribe"}})"));
  // A successful change request publishes after its reply.
  ASSERT_TRUE(store_.add_paired_peer({"p1", "Alice", std::string(64, 'b'), "age1x"}));
  net::FdStream other;
  EXPECT_FALSE(serve(other, R"({"ipc_protocol_version":1,"request_id":"x","request":)"
                            R"({"method":"peer_remove","params":{"peer_id":"p1"}}})"));
  EXPECT_NE(read_json(other)->find(R"("result":"ack")"), std::string::npos);
  // The progress event is emitted after the peer change has been published, so reading them in
  // this order shows the stream keeps emit order.
  bus_->emit(IpcEvent{IpcEvent::Progress{"i", 1, 2}});
  EXPECT_EQ(read_json(client), R"({"event":"changed","params":{"resource":"peer","id":"p1"}})");
  EXPECT_EQ(read_json(client),
            R"({"event":"progress","params":{"item_id":"i","bytes":1,"total":2}})");
}

// A subscriber that stops reading loses progress events but stays; the first change event that
// does not fit ends its stream, and only its own. A reading subscriber gets that change event.
TEST(EventStream, SlowSubscriberLosesProgressThenItsSubscription) {
  EventBus bus;
  auto [slow_server, slow_client] = socket_pair();
  auto [fast_server, fast_client] = socket_pair();
  int small = 4096;
  // A 4096-byte send buffer makes the slow stream's writes block soon, because its client reads
  // nothing until the end.
  ASSERT_EQ(::setsockopt(slow_server.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ipc_server::spawn_event_stream(std::move(slow_server), bus);
  ipc_server::spawn_event_stream(std::move(fast_server), bus);

  std::vector<std::string> fast_events;
  // The fast reader stops at its first changed frame, so the join below cannot wait forever.
  std::thread fast_reader([&, &c = fast_client] {
    while (auto json = read_json(c)) {
      fast_events.push_back(*json);
      if (json->find("changed") != std::string::npos) break;
    }
  });

  const int kProgress = 3000;
  // 3000 progress events go out with a 2 ms pause after every hundred, which gives the fast stream
  // time to keep up.
  for (int i = 0; i < kProgress; ++i) {
    bus.emit(IpcEvent{IpcEvent::Progress{"item", static_cast<uint64_t>(i), kProgress}});
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // By now the slow stream is stuck in a write with a full queue behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Both subscribers are still registered, because losing progress events does not unsubscribe the
  // slow one.
  EXPECT_EQ(bus.subscriber_count(), 2u);
  bus.emit(IpcEvent{IpcEvent::Changed{IpcResource::Transfer, "item"}});
  // The changed event does not fit the slow subscriber's full queue, so that subscriber is removed
  // within emit itself. The count is therefore already 1 when emit returns.
  EXPECT_EQ(bus.subscriber_count(), 1u);
  fast_reader.join();
  ASSERT_FALSE(fast_events.empty());
  EXPECT_EQ(fast_events.back(),
            R"({"event":"changed","params":{"resource":"transfer","id":"item"}})");

  // The slow client now reads what was queued: progress only, in order, then the end.
  size_t got = 0;
  int64_t last = -1;
  // The loop ends at nullopt, once the slow stream has written what was queued and closed its
  // connection.
  while (auto json = read_json(slow_client)) {
    ASSERT_EQ(json->find("changed"), std::string::npos);
    auto at = json->find("\"bytes\":");
    // Adding 8 skips the eight characters of "bytes": to reach the number.
    int64_t bytes = std::stoll(json->substr(at + 8));
    EXPECT_GT(bytes, last);
    last = bytes;
    ++got;
  }
  // These bounds show that many progress frames were delivered and that some were dropped.
  EXPECT_GT(got, 256u);
  EXPECT_LT(got, static_cast<size_t>(kProgress));
}

}  // namespace
}  // namespace yarvo::daemon
