// test-labels: e2e netns
// test-deps: yarvo_test_daemon yarvo_test_netns yarvo_test_support
// Two daemons, each in its own network namespace of a lab joined by a veth pair, paired through
// their sockets: they find each other over mDNS and what one sends arrives at the other with its
// exact bytes, while each side's clients see progress and change events; items wait for a peer
// that is away, resume after a receiver was killed, wait for the receiver's decision, and are
// dropped when expired or changed. Services advertised by python3-zeroconf play other machines:
// one without a usable address, one whose addresses are tried IPv4 first, a stranger that is
// never contacted, and records of dead addresses (one carrying B's own fingerprint) that hold up
// no delivery to B.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>

#include "base/sha256.h"
#include "crypto/identity.h"
#include "proto/encoding.h"
#include "tests/daemon_harness.h"
#include "tests/netns.h"

namespace yarvo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 40110;

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  base::Sha256 hash;
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    hash.update(
        std::span(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(in.gcount())));
  }
  return hash.hex_so_far();
}

// Registers one instance of the daemon's service type from Debian's python3-zeroconf in the host
// it runs in: "NAME FINGERPRINT PORT ADDRESS...", the addresses in the order given. Prints "ready"
// and keeps the instance until standard input closes.
constexpr const char* kFakeService = R"PY(
import asyncio, socket, sys
from zeroconf import IPVersion, ServiceInfo
from zeroconf.asyncio import AsyncZeroconf
T = "_yarvo._tcp.local."
name, fingerprint, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
def packed(a):
    return socket.inet_pton(socket.AF_INET6 if ":" in a else socket.AF_INET, a)
async def main():
    azc = AsyncZeroconf(interfaces=["198.18.0.2"], ip_version=IPVersion.V4Only)
    info = ServiceInfo(T, name + "." + T, port=port, server=name + ".local.",
                       properties={"fingerprint": fingerprint, "protocol_version": "2"},
                       addresses=[packed(a) for a in sys.argv[4:]])
    await (await azc.async_register_service(info))
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    await azc.async_close()
asyncio.run(main())
)PY";

// One daemon of the lab with its home and its identity as the IPC reports it.
struct Node {
  std::unique_ptr<DaemonHome> home = std::make_unique<DaemonHome>();
  std::optional<DaemonProcess> process;
  std::string fingerprint;
  std::string signing_key_hex;
  std::string sealing_key;

  std::string call(const std::string& method, const std::string& params = "") const {
    return ipc_call(home->socket(), ipc_request(method, params)).value_or("");
  }
};

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NetnsLab::create(2);
    ASSERT_TRUE(made) << made.error();
    lab_.emplace(std::move(*made));
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(start(i));
    for (int i = 0; i < 2; ++i) {
      const Node& other = nodes_[1 - i];
      auto reply =
          nodes_[i].call("pair_complete", R"({"peer_id":")" + other.fingerprint +
                                              R"(","display_name":"Peer )" + std::to_string(1 - i) +
                                              R"(","signing_key_hex":")" + other.signing_key_hex +
                                              R"(","sealing_key":")" + other.sealing_key + R"("})");
      ASSERT_NE(reply.find(R"("result":"ack")"), std::string::npos) << reply;
    }
  }

  // Starts (or restarts) daemon i in host i.
  void start(int i, const std::string& extra_config = "",
             const std::vector<std::string>& extra_env = {}) {
    Node& n = nodes_[i];
    n.process.reset();
    n.home->write_config("identity_keystore = \"file\"\nlisten_port = " + std::to_string(kPort) +
                         "\n" + extra_config);
    DaemonOptions options;
    options.netns = lab_->host(i).ns;
    if (n.fingerprint.empty()) passphrase_[i] = n.home->place_identity(i);
    options.env.push_back("YARVO_IDENTITY_PASSPHRASE=" + passphrase_[i]);
    options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
    auto d = DaemonProcess::start_ready(*n.home, options);
    ASSERT_TRUE(d) << d.error();
    n.process.emplace(std::move(*d));
    ASSERT_EQ(n.process->stdout_lines()[1], "transport_ok=true discovery_ok=true")
        << n.process->stderr_text();
    auto identity = n.call("identity");
    n.fingerprint = json_text(identity, "fingerprint");
    n.signing_key_hex = json_text(identity, "signing_key_hex");
    n.sealing_key = json_text(identity, "sealing_key");
    ASSERT_FALSE(n.fingerprint.empty()) << identity;
  }

  // Waits until `done` holds for `reply` of the request, polling; the last reply.
  std::string wait_reply(const Node& n, const std::string& method, const std::string& params,
                         const std::function<bool(const std::string&)>& done, seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string reply;
    while (Clock::now() < deadline) {
      reply = n.call(method, params);
      if (done(reply)) return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return reply;
  }

  std::string send_file(const Node& from, const fs::path& path, const std::string& name,
                        const std::string& flags = R"("is_burn_after_read":false,)"
                                                   R"("notify_on_open":false)") {
    auto reply =
        from.call("send", R"({"peer_id":")" + nodes_[1 - index(from)].fingerprint +
                              R"(","source_path":)" + json_string(path.string()) + R"(,"name":)" +
                              json_string(name) + R"(,"ttl_secs":3600,)" + flags + "}");
    std::string id = json_text(reply, "item_id");
    EXPECT_FALSE(id.empty()) << reply;
    return id;
  }

  std::string send_inline(const Node& from, const std::string& kind, const std::string& base64,
                          const std::string& flags = R"("is_burn_after_read":false,)"
                                                     R"("notify_on_open":false)") {
    auto reply = from.call("send_inline", R"({"peer_id":")" + nodes_[1 - index(from)].fingerprint +
                                              R"(","name":"n","kind":{")" + kind +
                                              R"(":null},"content_base64":")" + base64 +
                                              R"(","ttl_secs":3600,)" + flags + "}");
    std::string id = json_text(reply, "item_id");
    EXPECT_FALSE(id.empty()) << reply;
    return id;
  }

  int index(const Node& n) const { return &n == &nodes_[0] ? 0 : 1; }

  // A service advertised by python3-zeroconf from host 1 until the child ends.
  NetnsChild advertise(const std::string& name, const std::string& fingerprint, uint16_t port,
                       const std::vector<std::string>& addresses) {
    std::vector<std::string> argv = {"/usr/bin/python3",  "-c", kFakeService, name, fingerprint,
                                     std::to_string(port)};
    argv.insert(argv.end(), addresses.begin(), addresses.end());
    auto child = lab_->spawn(1, argv);
    EXPECT_TRUE(child) << child.error();
    EXPECT_EQ(child->read_line(Clock::now() + seconds(15)), "ready");
    return std::move(*child);
  }

  // A roster peer of daemon 0 that exists only as keys.
  std::string pair_fake() {
    const crypto::Identity fake = crypto::Identity::generate();
    auto reply = nodes_[0].call(
        "pair_complete", R"({"peer_id":")" + fake.fingerprint() +
                             R"(","display_name":"Fake","signing_key_hex":")" +
                             proto::to_hex(fake.signing_public_key()) + R"(","sealing_key":")" +
                             fake.public_identity().recipient + R"("})");
    EXPECT_NE(reply.find(R"("result":"ack")"), std::string::npos) << reply;
    return fake.fingerprint();
  }

  // The state of a sent item as sent_list reports it.
  std::string sent_state(const Node& n, const std::string& id) {
    auto list = n.call("sent_list");
    auto at = list.find(R"("item_id":")" + id);
    if (at == std::string::npos) return "missing";
    return json_text(list, "state", at);
  }

  bool wait_sent_state(const Node& n, const std::string& id, const std::string& state,
                       seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (sent_state(n, id) == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return sent_state(n, id) == state;
  }

  std::optional<NetnsLab> lab_;
  Node nodes_[2];
  std::string passphrase_[2];
};

TEST_F(Delivery, FileMessageAndSecretArriveWithTheirExactBytes) {
  Node& a = nodes_[0];
  Node& b = nodes_[1];
  auto events_a = IpcClient::connect(a.home->socket());
  auto events_b = IpcClient::connect(b.home->socket());
  ASSERT_TRUE(events_a && events_b);
  ASSERT_TRUE(events_a->send_frame(ipc_request("subscribe")));
  ASSERT_TRUE(events_b->send_frame(ipc_request("subscribe")));

  // Several MiB of varied bytes under a name that is not ASCII.
  std::string content(5 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const fs::path source = a.home->root() / "source.bin";
  std::ofstream(source, std::ios::binary) << content;
  const std::string name = "Ärger – 報告.bin";

  const std::string file_id = send_file(a, source, name);
  const std::string message_id = send_inline(a, "message", "aGVsbG8sIELDtmI=");  // "hello, Böb"
  const std::string secret_id = send_inline(a, "secret", "AAEC/w==");            // 00 01 02 ff
  for (const auto& id : {file_id, message_id, secret_id}) {
    EXPECT_TRUE(wait_sent_state(a, id, "delivered", seconds(60))) << id << a.call("sent_list");
  }

  EXPECT_NE(a.process->stdout_text().find("yarvo-daemon: drained outbox to " + b.fingerprint +
                                          ": 3 delivered, 0 dropped, 0 failed, 0 deferred "
                                          "(backoff)\n"),
            std::string::npos)
      << a.process->stdout_text() << a.process->stderr_text();
  for (const auto& id : {file_id, message_id, secret_id}) {
    EXPECT_NE(b.process->stdout_text().find("yarvo-daemon: received item " + id + " from " +
                                            a.fingerprint),
              std::string::npos)
        << b.process->stdout_text();
  }

  // The file's bytes, saved on B.
  const fs::path saved = b.home->root() / "saved.bin";
  auto save = b.call("save_to", R"({"item_id":")" + file_id + R"(","destination":)" +
                                    json_string(saved.string()) + "}");
  EXPECT_EQ(save.find(R"("outcome":"error")"), std::string::npos) << save;
  EXPECT_EQ(read_file(saved), content);
  auto inbox = b.call("inbox_list");
  EXPECT_NE(inbox.find(json_string(name)), std::string::npos) << inbox;

  // The message and the secret, opened on B.
  auto message = b.call("open", R"({"item_id":")" + message_id + R"("})");
  EXPECT_NE(message.find("aGVsbG8sIELDtmI="), std::string::npos) << message;
  auto secret = b.call("open", R"({"item_id":")" + secret_id + R"("})");
  EXPECT_NE(secret.find("AAEC/w=="), std::string::npos) << secret;

  // Progress of the file on both sides, ending with its last byte, and a change for each item.
  auto frames = [](IpcClient& c) {
    std::string all;
    c.set_read_timeout(std::chrono::milliseconds(500));
    while (auto f = c.read_frame()) all += *f + "\n";
    return all;
  };
  const std::string total = std::to_string(content.size());
  const std::string last_progress = R"({"event":"progress","params":{"item_id":")" + file_id +
                                    R"(","bytes":)" + total + R"(,"total":)" + total + "}}";
  const std::string seen_a = frames(*events_a);
  const std::string seen_b = frames(*events_b);
  EXPECT_NE(seen_a.find(last_progress), std::string::npos) << seen_a;
  EXPECT_NE(seen_b.find(last_progress), std::string::npos) << seen_b;
  for (const auto& id : {file_id, message_id, secret_id}) {
    EXPECT_NE(seen_a.find(R"({"event":"changed","params":{"resource":"transfer","id":")" + id),
              std::string::npos)
        << seen_a;
  }
  EXPECT_NE(seen_b.find(R"({"event":"changed","params":{"resource":"message","id":")" + message_id),
            std::string::npos)
      << seen_b;
  EXPECT_NE(seen_b.find(R"({"event":"changed","params":{"resource":"transfer","id":")" + file_id),
            std::string::npos)
      << seen_b;
}

// With the test pause set in the sender's environment, each chunk is followed by a wait longer
// than the progress interval, so the sender's clients see the progress of every chunk.
TEST_F(Delivery, TestChunkDelayPacesEveryChunkOfTheSender) {
  Node& a = nodes_[0];
  ASSERT_NO_FATAL_FAILURE(start(0, "", {"YARVO_TEST_CHUNK_DELAY_MS=250"}));
  constexpr uint64_t kChunk = 32'768;
  const fs::path source = a.home->root() / "paced.bin";
  std::ofstream(source, std::ios::binary) << std::string(4 * kChunk, 'p');
  auto events = IpcClient::connect(a.home->socket());
  ASSERT_TRUE(events && events->send_frame(ipc_request("subscribe")));
  events->set_read_timeout(std::chrono::milliseconds(60'000));
  const std::string id = send_file(a, source, "paced.bin");

  std::vector<uint64_t> progress;
  while (progress.empty() || progress.back() < 4 * kChunk) {
    auto frame = events->read_frame();
    ASSERT_TRUE(frame) << "no progress; A: " << a.process->stderr_text();
    if (frame->find(R"("event":"progress")") == std::string::npos) continue;
    progress.push_back(std::stoull(frame->substr(frame->find(R"("bytes":)") + 8)));
  }
  EXPECT_EQ(progress, (std::vector<uint64_t>{kChunk, 2 * kChunk, 3 * kChunk, 4 * kChunk}));
  EXPECT_TRUE(wait_sent_state(a, id, "delivered", seconds(60))) << a.call("sent_list");
}

TEST_F(Delivery, BurnAfterReadItemIsOpenedOnceAndTheOpenedNoticeReachesTheSender) {
  Node& a = nodes_[0];
  Node& b = nodes_[1];
  const std::string id = send_inline(a, "message", "b25jZQ==",  // "once"
                                     R"("is_burn_after_read":true,"notify_on_open":true)");
  ASSERT_TRUE(wait_sent_state(a, id, "delivered", seconds(60))) << a.call("sent_list");

  auto opened = b.call("open", R"({"item_id":")" + id + R"("})");
  EXPECT_NE(opened.find("b25jZQ=="), std::string::npos) << opened;
  auto confirmed = b.call("confirm_opened", R"({"item_id":")" + id + R"("})");
  EXPECT_EQ(confirmed.find(R"("outcome":"error")"), std::string::npos) << confirmed;
  auto again = b.call("open", R"({"item_id":")" + id + R"("})");
  EXPECT_EQ(again.find("b25jZQ=="), std::string::npos) << again;

  // B's next sweep carries the notice back.
  EXPECT_TRUE(wait_sent_state(a, id, "opened", seconds(30))) << a.call("sent_list");
  EXPECT_NE(a.process->stdout_text().find("yarvo-daemon: " + b.fingerprint +
                                          " reported opening item " + id + "\n"),
            std::string::npos)
      << a.process->stdout_text();
}

TEST_F(Delivery, ItemsWaitWhileThePeerIsAwayAndGoOutWhenItReturns) {
  Node& a = nodes_[0];
  Node& b = nodes_[1];
  b.call("quit");
  ASSERT_EQ(b.process->wait_exit(seconds(15)), 0);
  const std::string id = send_inline(a, "message", "bGF0ZXI=");
  const std::string unreachable = "yarvo-daemon: could not reach peer " + b.fingerprint +
                                  ": tried 198.18.0.2:" + std::to_string(kPort) +
                                  " (Connection refused)";
  ASSERT_TRUE(a.process->wait_stderr(unreachable, seconds(30))) << a.process->stderr_text();
  EXPECT_EQ(sent_state(a, id), "queued");

  ASSERT_NO_FATAL_FAILURE(start(1));
  const auto started = Clock::now();
  EXPECT_TRUE(wait_sent_state(a, id, "delivered", seconds(30))) << a.process->stderr_text();
  EXPECT_LE(Clock::now() - started, seconds(10));
}

TEST_F(Delivery, TransferCutByAKilledReceiverResumesFromItsRecordedCount) {
  Node& a = nodes_[0];
  Node& b = nodes_[1];
  constexpr size_t kSize = 256u << 20;
  const fs::path source = a.home->root() / "big.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t m = 0; m < kSize >> 20; ++m) {
      for (size_t i = 0; i < block.size(); i += 8) block[i] = static_cast<char>(m * 7 + i / 8);
      out << block;
    }
  }
  auto events = IpcClient::connect(b.home->socket());
  ASSERT_TRUE(events && events->send_frame(ipc_request("subscribe")));
  events->set_read_timeout(std::chrono::milliseconds(60'000));
  const std::string id = send_file(a, source, "big.bin");

  // B is killed once it holds about half.
  uint64_t held_before = 0;
  while (held_before < kSize / 2) {
    auto frame = events->read_frame();
    ASSERT_TRUE(frame) << "no progress; A: " << a.process->stderr_text();
    if (frame->find(R"("event":"progress")") == std::string::npos) continue;
    held_before = std::stoull(frame->substr(frame->find(R"("bytes":)") + 8));
  }
  b.process->signal(SIGKILL);
  b.process->wait_exit(seconds(10));

  ASSERT_NO_FATAL_FAILURE(start(1));
  auto resumed = IpcClient::connect(b.home->socket());
  ASSERT_TRUE(resumed && resumed->send_frame(ipc_request("subscribe")));
  resumed->set_read_timeout(std::chrono::milliseconds(60'000));
  std::optional<uint64_t> first_after;
  while (!first_after) {
    auto frame = resumed->read_frame();
    ASSERT_TRUE(frame) << "no progress after the restart; A: " << a.process->stderr_text();
    if (frame->find(R"("event":"progress")") == std::string::npos) continue;
    first_after = std::stoull(frame->substr(frame->find(R"("bytes":)") + 8));
  }
  // The first chunk after the restart continues from what B held, less at most one MiB.
  EXPECT_GE(*first_after + (1u << 20), held_before);
  ASSERT_TRUE(wait_sent_state(a, id, "delivered", seconds(120))) << a.process->stderr_text();

  const fs::path saved = b.home->root() / "big.out";
  b.call("save_to",
         R"({"item_id":")" + id + R"(","destination":)" + json_string(saved.string()) + "}");
  EXPECT_EQ(file_sha256(saved), file_sha256(source));
}

TEST_F(Delivery, ReceiverDecidesWhenItDoesNotAcceptAutomatically) {
  Node& a = nodes_[0];
  Node& b = nodes_[1];
  b.call("quit");
  ASSERT_EQ(b.process->wait_exit(seconds(15)), 0);
  ASSERT_NO_FATAL_FAILURE(start(1, "auto_accept_from_roster = false\n"));

  const std::string accepted = send_inline(a, "message", "eWVz");  // "yes"
  const std::string rejected = send_inline(a, "message", "bm8=");  // "no"
  for (const auto& id : {accepted, rejected}) {
    EXPECT_TRUE(wait_sent_state(a, id, "offered", seconds(60))) << a.call("sent_list");
  }
  for (const auto& id : {accepted, rejected}) {
    EXPECT_NE(b.process->stdout_text().find("yarvo-daemon: offer " + id + " from " + a.fingerprint +
                                            " is held for a local accept/reject"),
              std::string::npos)
        << b.process->stdout_text();
  }
  auto accept = b.call("inbox_accept", R"({"item_id":")" + accepted + R"("})");
  EXPECT_EQ(accept.find(R"("outcome":"error")"), std::string::npos) << accept;
  auto reject = b.call("inbox_reject", R"({"item_id":")" + rejected + R"("})");
  EXPECT_EQ(reject.find(R"("outcome":"error")"), std::string::npos) << reject;
  EXPECT_TRUE(wait_sent_state(a, accepted, "delivered", seconds(60))) << a.call("sent_list");
  const std::string declined =
      "the receiver declined the transfer, or could not verify it: " + rejected;
  auto list = wait_reply(
      a, "sent_list", "",
      [&](const std::string& r) { return r.find(declined) != std::string::npos; }, seconds(60));
  EXPECT_NE(list.find(declined), std::string::npos) << list;
  EXPECT_EQ(b.process->stdout_text().find("received item " + rejected), std::string::npos);
}

TEST_F(Delivery, ExpiredChangedAndRemovedPeersItemsAreNotDelivered) {
  Node& a = nodes_[0];
  Node& b = nodes_[1];
  b.call("quit");
  ASSERT_EQ(b.process->wait_exit(seconds(15)), 0);

  const fs::path source = a.home->root() / "draft.txt";
  std::ofstream(source) << "first version\n";
  const std::string changed = send_file(a, source, "draft.txt");
  std::ofstream(source) << "second version\n";
  auto short_lived = a.call("send_inline", R"({"peer_id":")" + b.fingerprint +
                                               R"(","name":"n","kind":{"message":null},)"
                                               R"("content_base64":"c29vbg==","ttl_secs":1,)"
                                               R"("is_burn_after_read":false,)"
                                               R"("notify_on_open":false})");
  const std::string expired = json_text(short_lived, "item_id");
  ASSERT_FALSE(expired.empty()) << short_lived;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  ASSERT_NO_FATAL_FAILURE(start(1));
  EXPECT_TRUE(wait_sent_state(a, expired, "expired", seconds(30))) << a.call("sent_list");
  EXPECT_TRUE(wait_sent_state(a, changed, "failed", seconds(30))) << a.call("sent_list");
  auto list = a.call("sent_list");
  EXPECT_NE(list.find("the peer did not reappear before the outbox TTL expired"), std::string::npos)
      << list;
  EXPECT_NE(list.find("the file changed after it was queued \u2014 retry to send the current "
                      "version"),
            std::string::npos)
      << list;
  EXPECT_EQ(b.process->stdout_text().find("received item"), std::string::npos);

  // A peer removed is no longer contacted, and what was queued for it never arrives.
  b.call("quit");
  ASSERT_EQ(b.process->wait_exit(seconds(15)), 0);
  const std::string orphan = send_inline(a, "message", "b3JwaGFu");
  auto removed = a.call("peer_remove", R"({"peer_id":")" + b.fingerprint + R"("})");
  EXPECT_NE(removed.find(R"("result":"ack")"), std::string::npos) << removed;
  const size_t errors_before = a.process->stderr_text().size();
  ASSERT_NO_FATAL_FAILURE(start(1));
  std::this_thread::sleep_for(seconds(12));  // two sweeps and two presence rounds
  EXPECT_NE(sent_state(a, orphan), "delivered");
  EXPECT_EQ(b.process->stdout_text().find("received item " + orphan), std::string::npos);
  EXPECT_EQ(a.process->stderr_text().find("could not reach peer", errors_before), std::string::npos)
      << a.process->stderr_text();
  // B still has A in its roster and probes it (A refuses); A never connects to B.
  EXPECT_EQ(b.process->stderr_text().find("rejected an incoming P2P connection"), std::string::npos)
      << b.process->stderr_text();
}

// A host in B's network advertises a service of its own carrying B's fingerprint and an address
// nobody answers, and a roster peer that exists only as keys is advertised with thirty such
// addresses and has an item queued: what A sends B arrives on time while both records are there
// and after the first went away, and B is still reachable at the end.
TEST_F(Delivery, StaleAndHostileRecordsDoNotHoldUpDeliveries) {
  Node& a = nodes_[0];
  Node& b = nodes_[1];
  // Reached once before the records appear, as a peer on a working network is.
  const std::string first = send_inline(a, "message", "Zmlyc3Q=");
  ASSERT_TRUE(wait_sent_state(a, first, "delivered", seconds(30))) << a.process->stderr_text();

  std::optional<NetnsChild> spoof = advertise("spoof", b.fingerprint, kPort, {"198.18.0.77"});
  const std::string fake = pair_fake();
  std::vector<std::string> dead;
  for (int i = 100; i < 130; ++i) dead.push_back("198.18.0." + std::to_string(i));
  auto thirty = advertise("thirty", fake, kPort, dead);
  auto queued = a.call("send_inline", R"({"peer_id":")" + fake +
                                          R"(","name":"n","kind":{"message":null},)"
                                          R"("content_base64":"d2FpdA==","ttl_secs":3600,)"
                                          R"("is_burn_after_read":false,"notify_on_open":false})");
  ASSERT_FALSE(json_text(queued, "item_id").empty()) << queued;
  std::this_thread::sleep_for(seconds(3));  // both records resolved at A

  auto arrives_on_time = [&](const std::string& base64) {
    const std::string id = send_inline(a, "message", base64);
    EXPECT_TRUE(wait_sent_state(a, id, "delivered", seconds(15)))
        << a.call("sent_list") << a.process->stderr_text();
  };
  arrives_on_time("c3Bvb2ZlZA==");
  spoof->close_stdin();
  spoof->wait();
  spoof.reset();
  std::this_thread::sleep_for(seconds(2));  // the goodbye reached A
  arrives_on_time("Z29uZQ==");

  auto roster = a.call("roster_list");
  const size_t at = roster.find(R"("peer_id":")" + b.fingerprint);
  ASSERT_NE(at, std::string::npos) << roster;
  const size_t reachable = roster.find(R"("reachable":)", at);
  EXPECT_EQ(roster.substr(reachable, 16), R"("reachable":true)") << roster;
}

// Daemon A alone in host 0; services that python3-zeroconf advertises from host 1 play the
// other machines.
class FakePeer : public Delivery {
 protected:
  void SetUp() override {
    auto made = NetnsLab::create(2);
    ASSERT_TRUE(made) << made.error();
    lab_.emplace(std::move(*made));
    ASSERT_NO_FATAL_FAILURE(start(0));
  }
};

TEST_F(FakePeer, OnlyUnusableAddressesAdvertised) {
  const std::string fp = pair_fake();
  auto service = advertise("fake-one", fp, 40111, {"127.0.0.1", "169.254.1.2"});
  const std::string line = "yarvo-daemon: could not reach peer " + fp +
                           ": tried fake-one.local. advertised no usable address\n";
  EXPECT_TRUE(nodes_[0].process->wait_stderr(line, seconds(30)))
      << nodes_[0].process->stderr_text();
}

TEST_F(FakePeer, AddressesAreTriedIpv4First) {
  // Host 1 holds the advertised addresses, and nothing listens at the port: each attempt is
  // refused at once.
  ASSERT_EQ(lab_->sh(1,
                     "ip addr add 198.18.0.50/24 dev eth0 && ip addr add 198.18.0.51/24 dev "
                     "eth0 && ip -6 addr add 2001:2::5/64 dev eth0 nodad"),
            0);
  ASSERT_EQ(lab_->sh(0, "ip -6 addr add 2001:2::1/64 dev eth0 nodad"), 0);
  const std::string fp = pair_fake();
  auto service = advertise("fake-two", fp, 40112, {"2001:2::5", "198.18.0.50", "198.18.0.51"});
  const std::string line = "yarvo-daemon: could not reach peer " + fp +
                           ": tried 198.18.0.50:40112 (Connection refused), 198.18.0.51:40112 "
                           "(Connection refused), [2001:2::5]:40112 (Connection refused)";
  EXPECT_TRUE(nodes_[0].process->wait_stderr(line, seconds(30)))
      << nodes_[0].process->stderr_text();
}

TEST_F(FakePeer, StrangersServiceIsNeverContactedWhileARosterPeersIs) {
  // Host 1 listens where both services point; only the roster peer's listener is connected to.
  auto listen_in_host1 = [&](uint16_t port) {
    auto in = lab_->enter(1);
    EXPECT_TRUE(in) << in.error();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
  };
  const int stranger_fd = listen_in_host1(40113);
  const int roster_fd = listen_in_host1(40114);
  const std::string fp = pair_fake();
  auto stranger =
      advertise("stranger", crypto::Identity::generate().fingerprint(), 40113, {"198.18.0.2"});
  auto roster_peer = advertise("roster-peer", fp, 40114, {"198.18.0.2"});

  bool roster_contacted = false;
  for (auto deadline = Clock::now() + seconds(30); !roster_contacted && Clock::now() < deadline;) {
    int fd = ::accept(roster_fd, nullptr, nullptr);
    roster_contacted = fd >= 0;
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(roster_contacted) << nodes_[0].process->stderr_text();
  std::this_thread::sleep_for(seconds(11));  // two more sweeps and presence rounds
  EXPECT_LT(::accept(stranger_fd, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(stranger_fd);
  ::close(roster_fd);
}

}  // namespace
}  // namespace yarvo::test
