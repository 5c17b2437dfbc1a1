// test-labels: e2e netns
// test-deps: yarvo_test_daemon yarvo_test_netns yarvo_test_support
// Two daemons, each in its own network namespace of a lab joined by a veth pair, paired through
// their sockets: they find each other over mDNS and what one sends arrives at the other with its
// exact bytes, while each side's clients see progress and change events.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/daemon_harness.h"
#include "tests/netns.h"
#include "tests/support/sha256.h"

namespace yarvo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 40110;

std::string rpc(const std::string& method, const std::string& params = "") {
  std::string body =
      R"({"ipc_protocol_version":1,"request_id":"r","request":{"method":")" + method + "\"";
  if (!params.empty()) body += R"(,"params":)" + params;
  return body + "}}";
}

// The text of the first string field `key` in a JSON reply, from `from` on.
std::string field(const std::string& json, const std::string& key, size_t from = 0) {
  std::string marker = "\"" + key + "\":\"";
  auto at = json.find(marker, from);
  if (at == std::string::npos) return {};
  at += marker.size();
  return json.substr(at, json.find('"', at) - at);
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One daemon of the lab with its home and its identity as the IPC reports it.
struct Node {
  std::unique_ptr<DaemonHome> home = std::make_unique<DaemonHome>();
  std::optional<DaemonProcess> process;
  std::string fingerprint;
  std::string signing_key_hex;
  std::string sealing_key;

  std::string call(const std::string& method, const std::string& params = "") const {
    return ipc_call(home->socket(), rpc(method, params)).value_or("");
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
  void start(int i, const std::string& extra_config = "") {
    Node& n = nodes_[i];
    n.process.reset();
    n.home->write_config("identity_keystore = \"file\"\nlisten_port = " + std::to_string(kPort) +
                         "\n" + extra_config);
    DaemonOptions options;
    options.netns = lab_->host(i).ns;
    if (n.fingerprint.empty()) passphrase_[i] = n.home->place_identity(i);
    options.env.push_back("YARVO_IDENTITY_PASSPHRASE=" + passphrase_[i]);
    auto d = DaemonProcess::start(*n.home, options);
    ASSERT_TRUE(d) << d.error();
    n.process.emplace(std::move(*d));
    auto lines = n.process->wait_stdout_lines(2, seconds(30));
    ASSERT_GE(lines.size(), 2u) << n.process->stderr_text();
    ASSERT_EQ(lines[1], "transport_ok=true discovery_ok=true") << n.process->stderr_text();
    auto identity = n.call("identity");
    n.fingerprint = field(identity, "fingerprint");
    n.signing_key_hex = field(identity, "signing_key_hex");
    n.sealing_key = field(identity, "sealing_key");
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
    std::string id = field(reply, "item_id");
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
    std::string id = field(reply, "item_id");
    EXPECT_FALSE(id.empty()) << reply;
    return id;
  }

  int index(const Node& n) const { return &n == &nodes_[0] ? 0 : 1; }

  // The state of a sent item as sent_list reports it.
  std::string sent_state(const Node& n, const std::string& id) {
    auto list = n.call("sent_list");
    auto at = list.find(R"("item_id":")" + id);
    if (at == std::string::npos) return "missing";
    return field(list, "state", at);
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
  ASSERT_TRUE(events_a->send_frame(rpc("subscribe")));
  ASSERT_TRUE(events_b->send_frame(rpc("subscribe")));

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

}  // namespace
}  // namespace yarvo::test
