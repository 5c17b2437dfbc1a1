// test-labels: e2e netns
// test-deps: yarvo_test_daemon
// The daemon binary from start to end: start-up lines, lock file, socket, configuration
// failures, a second instance, quit and SIGINT, and the socket protocol as a client sees it.
//
// Each daemon runs in its own network namespace holding only a loopback interface that is left
// down (see daemon_harness.h): the mDNS responder starts and its advertisement settles at once
// with no interface to probe, so discovery_ok is reliably true and nothing reaches a real
// network. The P2P listener binds its port in that namespace, so transport_ok is true unless
// the port is taken.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tests/daemon_harness.h"

namespace yarvo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string request(const std::string& method, int version = 1, const std::string& id = "r1") {
  return ipc_request(method, "", id, version);
}

bool is_ok_status(const std::optional<std::string>& reply) {
  return reply && reply->find(R"("result":"status")") != std::string::npos &&
         reply->find(R"("store_ok":true)") != std::string::npos;
}

// A home whose configuration chooses the identity file, already in place.
struct FileKeystoreHome {
  explicit FileKeystoreHome(const std::string& extra_config = "")
      : options_(home.file_keystore(extra_config)) {}
  DaemonOptions options() const { return options_; }
  DaemonHome home;

 private:
  DaemonOptions options_;
};

TEST(DaemonLifecycle, StartsServesAndQuits) {
  FileKeystoreHome h("listen_port = 40001\n");
  const fs::path dir = h.home.data_dir();
  std::ofstream(dir / "yarvo.lock") << "pid=99999999\nport=1\nleft over from something else\n";
  // An existing data directory keeps its mode.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);

  auto d = DaemonProcess::start_ready(h.home, h.options());
  ASSERT_TRUE(d) << d.error();
  auto lines = d->stdout_lines();
  EXPECT_EQ(lines[0], "yarvo-daemon listening: port=40001, data_dir=" + dir.string() +
                          ", store=" + (dir / "yarvo.sqlite").string() +
                          ", ipc_socket=" + (dir / "yarvo.sock").string());
  EXPECT_EQ(lines[1], "transport_ok=true discovery_ok=true");

  EXPECT_EQ(read_file(dir / "yarvo.lock"), "pid=" + std::to_string(d->pid()) + "\nport=40001\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "yarvo.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // status and identity in the object, params-first and array forms.
  for (const std::string method : {"status", "identity"}) {
    const std::string forms[] = {
        R"({"ipc_protocol_version":1,"request_id":"r1","request":{"method":")" + method +
            R"(","params":null}})",
        R"({"request":{"params":null,"method":")" + method +
            R"("},"request_id":"r1","ipc_protocol_version":1})",
        R"([1,"r1",[")" + method + R"(",null]])",
    };
    for (const auto& form : forms) {
      auto reply = ipc_call(dir / "yarvo.sock", form);
      ASSERT_TRUE(reply) << form;
      EXPECT_EQ(reply->rfind(R"({"request_id":"r1","outcome":{"outcome":"ok","value":{"result":")" +
                                 method + "\"",
                             0),
                0u)
          << *reply;
    }
  }
  auto status = ipc_call(dir / "yarvo.sock", request("status"));
  EXPECT_EQ(status, R"({"request_id":"r1","outcome":{"outcome":"ok","value":{"result":"status",)"
                    R"("value":{"protocol_version":2,"ipc_protocol_version":1,"discovery_ok":true,)"
                    R"("transport_ok":true,"store_ok":true,"daemon_version":"1.0.1"}}}})");
  auto identity = ipc_call(dir / "yarvo.sock", request("identity"));
  ASSERT_TRUE(identity);
  EXPECT_NE(identity->find(R"("listen_port":40001,"data_dir":")" + dir.string() +
                           R"(","protocol_version":2,"auto_accept_from_roster":true)"),
            std::string::npos)
      << *identity;
  size_t at = identity->find(R"("fingerprint":")");
  ASSERT_NE(at, std::string::npos);
  std::string fingerprint = identity->substr(at + 15, 17);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), 16u) << fingerprint;

  auto quit = ipc_call(dir / "yarvo.sock", request("quit"));
  EXPECT_EQ(quit, R"({"request_id":"r1","outcome":{"outcome":"ok","value":{"result":"ack"}}})");
  EXPECT_EQ(d->wait_exit(seconds(15)), 0);
  EXPECT_FALSE(fs::exists(dir / "yarvo.sock"));
  EXPECT_TRUE(fs::exists(dir / "yarvo.lock"));
  EXPECT_EQ(d->stderr_text(), "");
}

// A first start creates a private data directory and a new identity; SIGINT ends it cleanly.
TEST(DaemonLifecycle, FreshDataDirectoryIsPrivateAndInterruptStops) {
  DaemonHome home;
  // The configuration in the default data directory names another data directory, which does
  // not exist yet.
  home.write_config("identity_keystore = \"file\"\ndata_dir = \"" +
                    (home.root() / "deep" / "er" / "data").string() + "\"\n");
  DaemonOptions options;
  options.env.push_back("YARVO_IDENTITY_PASSPHRASE=a fresh passphrase");
  auto d = DaemonProcess::start_ready(home, options);
  ASSERT_TRUE(d) << d.error();
  const fs::path data = home.root() / "deep" / "er" / "data";
  for (const fs::path& p : {data, data.parent_path(), data.parent_path().parent_path()}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(fs::exists(data / "identity.age"));
  EXPECT_TRUE(is_ok_status(ipc_call(data / "yarvo.sock", request("status"))));

  d->signal(SIGINT);
  EXPECT_EQ(d->wait_exit(seconds(15)), 0);
  EXPECT_EQ(d->stderr_text(), "yarvo-daemon: received interrupt \u2014 shutting down\n");
  EXPECT_FALSE(fs::exists(data / "yarvo.sock"));
  EXPECT_TRUE(fs::exists(data / "yarvo.lock"));
}

TEST(DaemonLifecycle, SecondInstanceIsRefusedAndLeavesTheLockAlone) {
  FileKeystoreHome h;
  auto first = DaemonProcess::start_ready(h.home, h.options());
  ASSERT_TRUE(first) << first.error();
  const fs::path lock = h.home.data_dir() / "yarvo.lock";
  const std::string content = read_file(lock);

  auto second = DaemonProcess::start(h.home, h.options());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait_exit(seconds(30)), 1);
  EXPECT_EQ(second->stderr_text(),
            "yarvo-daemon: another yarvo daemon instance is already running (lock held at " +
                lock.string() + ")\n");
  EXPECT_EQ(second->stdout_text(), "");
  EXPECT_EQ(read_file(lock), content);
  EXPECT_TRUE(is_ok_status(ipc_call(h.home.socket(), request("status"))));
  ipc_call(h.home.socket(), request("quit"));
  EXPECT_EQ(first->wait_exit(seconds(15)), 0);
}

TEST(DaemonLifecycle, TakenP2pPortDoesNotStopStartUp) {
  FileKeystoreHome h("listen_port = 40002\n");
  DaemonOptions options = h.options();
  options.hold_tcp_port = 40002;
  auto d = DaemonProcess::start_ready(h.home, options);
  ASSERT_TRUE(d) << d.error();
  auto lines = d->stdout_lines();
  EXPECT_EQ(lines[1], "transport_ok=false discovery_ok=true");
  EXPECT_EQ(d->stderr_text(),
            "yarvo-daemon: could not start the P2P listener, will keep retrying: failed to bind "
            "the P2P listener on port 40002: Address already in use\n");
  auto status = ipc_call(h.home.socket(), request("status"));
  EXPECT_TRUE(is_ok_status(status));
  EXPECT_NE(status->find(R"("transport_ok":false)"), std::string::npos) << *status;
}

// Every start-up failure: one line on standard error, exit status 1, nothing on standard output.
TEST(DaemonLifecycle, StartUpFailuresEndWithTheirLine) {
  struct Case {
    std::string name;
    std::string config;                              // written unless empty
    std::function<void(const DaemonHome&)> prepare;  // may be empty
    bool identity;                                   // place the identity and its passphrase
    std::function<std::string(const DaemonHome&)> expected;  // the line without "yarvo-daemon: "
    bool prefix_only = false;
  };
  auto conf = [](const DaemonHome& h) { return (h.data_dir() / "config.toml").string(); };
  const Case cases[] = {
      {"port too low",
       "listen_port = 1023\n",
       {},
       false,
       [](auto&) {
         return std::string(
             "invalid config: listen_port 1023 is below the minimum allowed port 1024");
       }},
      {"port and data_dir both wrong",
       "listen_port = 80\ndata_dir = \"\"\n",
       {},
       false,
       [](auto&) {
         return std::string(
             "invalid config: listen_port 80 is below the minimum allowed port 1024");
       }},
      {"empty data_dir",
       "data_dir = \"\"\n",
       {},
       false,
       [](auto&) { return std::string("invalid config: data_dir must not be an empty path"); }},
      {"empty passphrase file",
       "identity_passphrase_file = \"\"\n",
       {},
       false,
       [](auto&) {
         return std::string("invalid config: identity_passphrase_file must not be an empty path");
       }},
      {"empty token file",
       "provider_token_file = \"\"\n",
       {},
       false,
       [](auto&) {
         return std::string("invalid config: provider_token_file must not be an empty path");
       }},
      {"port out of range",
       "listen_port = 65536\n",
       {},
       false,
       [&](auto& h) { return "failed to parse " + conf(h) + ": "; },
       true},
      {"capitalised keystore",
       "identity_keystore = \"Keychain\"\n",
       {},
       false,
       [&](auto& h) { return "failed to parse " + conf(h) + ": "; },
       true},
      {"switch not a boolean",
       "auto_accept_from_roster = \"yes\"\n",
       {},
       false,
       [&](auto& h) { return "failed to parse " + conf(h) + ": "; },
       true},
      {"config is a directory", "",
       [](const DaemonHome& h) { fs::create_directories(h.data_dir() / "config.toml"); }, false,
       [&](auto& h) { return "failed to read " + conf(h) + ": Is a directory"; }},
      {"data_dir is a file",
       "data_dir = \"/dev/null\"\n",
       {},
       false,
       [](auto&) {
         return std::string("failed to prepare data directory /dev/null: Not a directory");
       }},
      {"lock file is a directory", "identity_keystore = \"file\"\n",
       [](const DaemonHome& h) { fs::create_directories(h.data_dir() / "yarvo.lock"); }, false,
       [](const DaemonHome& h) {
         return "failed to open lock file " + (h.data_dir() / "yarvo.lock").string() +
                ": Is a directory";
       }},
      {"no passphrase",
       "identity_keystore = \"file\"\n",
       {},
       false,
       [](auto&) { return std::string("failed to load or generate identity: "); },
       true},
      {"store is a directory", "identity_keystore = \"file\"\n",
       [](const DaemonHome& h) { fs::create_directories(h.data_dir() / "yarvo.sqlite"); }, true,
       [](const DaemonHome& h) {
         return "failed to open store at " + (h.data_dir() / "yarvo.sqlite").string() + ": ";
       },
       true},
      {"socket path is a directory", "identity_keystore = \"file\"\n",
       [](const DaemonHome& h) { fs::create_directories(h.data_dir() / "yarvo.sock" / "x"); }, true,
       [](const DaemonHome& h) {
         return "IPC server error: failed to bind IPC socket at " +
                (h.data_dir() / "yarvo.sock").string() + ": ";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonHome home;
    if (!c.config.empty()) home.write_config(c.config);
    if (c.prepare) c.prepare(home);
    DaemonOptions options;
    if (c.identity) options.env.push_back("YARVO_IDENTITY_PASSPHRASE=" + home.place_identity());
    auto d = DaemonProcess::start(home, options);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->wait_exit(seconds(30)), 1);
    const std::string line = "yarvo-daemon: " + c.expected(home);
    const std::string err = d->stderr_text();
    if (c.prefix_only) {
      EXPECT_EQ(err.rfind(line, 0), 0u) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    } else {
      EXPECT_EQ(err, line + "\n");
    }
    EXPECT_EQ(d->stdout_text(), "");
  }
}

// Requests that go wrong on the socket are dropped without a reply, each with its line, and the
// daemon goes on serving.
TEST(DaemonSocket, BrokenRequestsAreDroppedAndServingGoesOn) {
  FileKeystoreHome h;
  DaemonOptions options = h.options();
  options.blank_hostname = true;
  auto d = DaemonProcess::start_ready(h.home, options);
  ASSERT_TRUE(d) << d.error();
  const fs::path sock = h.home.socket();

  // A silent client, held open while the rest goes on; it is dropped after 10 s.
  auto silent = IpcClient::connect(sock);
  ASSERT_TRUE(silent);
  auto silent_since = std::chrono::steady_clock::now();

  // A client that connects and leaves at once leaves no line.
  IpcClient::connect(sock)->close();

  auto mismatch = ipc_call(sock, request("status", 2, "v2"));
  EXPECT_EQ(mismatch, R"({"request_id":"v2","outcome":{"outcome":"err","error":{"code":)"
                      R"("protocol_version_mismatch","message":"client speaks IPC protocol 2, )"
                      R"(daemon speaks 1"}}})");

  auto malformed = IpcClient::connect(sock);
  ASSERT_TRUE(malformed->send_frame("{\"ipc_protocol_version\":1,"));
  EXPECT_EQ(malformed->read_frame(), std::nullopt);
  EXPECT_TRUE(d->wait_stderr("yarvo-daemon: dropping IPC connection \u2014 malformed request: ",
                             seconds(10)))
      << d->stderr_text();

  auto oversized = IpcClient::connect(sock);
  ASSERT_TRUE(oversized->send_raw(std::string("\xff\xff\xff\xff", 4)));
  EXPECT_EQ(oversized->read_frame(), std::nullopt);
  EXPECT_TRUE(
      d->wait_stderr("yarvo-daemon: dropping IPC connection \u2014 failed to read frame: "
                     "frame length 4294967295 exceeds the maximum of 67108864 bytes\n",
                     seconds(10)))
      << d->stderr_text();

  auto identity = ipc_call(sock, request("identity"));
  ASSERT_TRUE(identity);
  EXPECT_NE(identity->find(R"("display_name":"this device")"), std::string::npos) << *identity;

  EXPECT_EQ(silent->read_frame(), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - silent_since;
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  EXPECT_TRUE(d->wait_stderr(
      "yarvo-daemon: dropping IPC connection \u2014 failed to read frame: io error: ", seconds(5)))
      << d->stderr_text();
  EXPECT_TRUE(is_ok_status(ipc_call(sock, request("status"))));

  // Exactly three lines: malformed, oversized, silent; none for the client that left at once.
  std::string err = d->stderr_text();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
}

// The inbox, message and roster requests are answered from the daemon's own database while the
// expiry sweep runs beside them.
TEST(DaemonSocket, InboxMessageAndRosterRequestsAreServed) {
  FileKeystoreHome h;
  auto d = DaemonProcess::start_ready(h.home, h.options());
  ASSERT_TRUE(d) << d.error();
  const fs::path sock = h.home.socket();
  for (const std::string method : {"inbox_list", "message_threads", "roster_list"}) {
    auto reply = ipc_call(sock, request(method));
    ASSERT_TRUE(reply) << method;
    EXPECT_NE(reply->find(R"("outcome":"ok")"), std::string::npos) << *reply;
    EXPECT_NE(reply->find(R"("result":")" + method + "\""), std::string::npos) << *reply;
  }
  auto exported = ipc_call(sock, request("roster_export"));
  ASSERT_TRUE(exported);
  EXPECT_NE(exported->find(R"("result":"roster_export")"), std::string::npos) << *exported;
  ipc_call(sock, request("quit"));
  EXPECT_EQ(d->wait_exit(seconds(10)), 0);
  EXPECT_EQ(d->stderr_text(), "");
}

// A subscription gets no reply frame, then one frame per event: here the changes that follow
// successful requests. Roster peers are written into the database from outside.
TEST(DaemonSocket, SubscribeReceivesChangeEvents) {
  FileKeystoreHome h;
  auto d = DaemonProcess::start_ready(h.home, h.options());
  ASSERT_TRUE(d) << d.error();
  const fs::path sock = h.home.socket();
  const int kPeers = 5;
  auto peer = [](int i) { return "00112233445566" + std::to_string(10 + i); };
  std::string values;
  for (int i = 0; i < kPeers; ++i) {
    values += (i ? "," : "") + std::string("('") + peer(i) + "', 'Peer', 'aa', 'age1x', 1)";
  }
  // The running daemon may hold a lock for a moment (it opens connections after its start-up
  // lines): the shell waits for it as the daemon's own connections do.
  std::string sql = "sqlite3 -cmd '.timeout 5000' '" +
                    (h.home.data_dir() / "yarvo.sqlite").string() +
                    "' \"INSERT INTO roster_entries (peer_id, display_name, signing_key, "
                    "sealing_key, paired_at_millis) VALUES " +
                    values + "\"";
  ASSERT_EQ(std::system(sql.c_str()), 0);
  auto remove = [&](const std::string& id) {
    return ipc_call(sock, R"({"ipc_protocol_version":1,"request_id":"x","request":)"
                          R"({"method":"peer_remove","params":{"peer_id":")" +
                              id + R"("}}})");
  };

  auto subscriber = IpcClient::connect(sock);
  ASSERT_TRUE(subscriber);
  ASSERT_TRUE(subscriber->send_frame(request("subscribe")));
  subscriber->set_read_timeout(std::chrono::milliseconds(1000));

  // Another worker may serve a removal before the subscription is in place: remove one peer
  // after another until an event arrives. A refused removal and a failed accept publish
  // nothing, so the first frame is the change of a removed peer, never a reply.
  std::optional<std::string> first;
  int removed = 0;
  while (!first && removed < kPeers) {
    EXPECT_EQ(remove(peer(removed)),
              R"({"request_id":"x","outcome":{"outcome":"ok","value":{"result":"ack"}}})");
    auto refused = remove(peer(removed));
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("no such peer " + peer(removed)), std::string::npos) << *refused;
    auto accepted = ipc_call(
        sock, R"({"ipc_protocol_version":1,"request_id":"z","request":{"method":"inbox_accept",)"
              R"("params":{"item_id":"nothing-here"}}})");
    ASSERT_TRUE(accepted);
    EXPECT_NE(
        accepted->find(R"("code":"item_not_found","message":"no such inbox item: nothing-here")"),
        std::string::npos);
    ++removed;
    first = subscriber->read_frame();
  }
  ASSERT_TRUE(first) << "no event after " << removed << " removals";
  bool matches = false;
  for (int i = 0; i < removed; ++i) {
    matches |=
        *first == R"({"event":"changed","params":{"resource":"peer","id":")" + peer(i) + R"("}})";
  }
  EXPECT_TRUE(matches) << *first;

  subscriber->set_read_timeout(std::chrono::milliseconds(10000));
  ipc_call(sock, request("quit"));
  EXPECT_EQ(d->wait_exit(seconds(15)), 0);
  // The subscriber's connection ends with the process.
  EXPECT_EQ(subscriber->read_frame(), std::nullopt);
}

}  // namespace
}  // namespace yarvo::test
