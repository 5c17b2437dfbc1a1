// test-labels: e2e netns
// test-deps: yarvo_test_daemon
// The unmodified daemon against a fake GitHub: inside the daemon's private network and mount
// namespaces, api.github.com and github.com resolve to 127.0.0.1 through a bind-mounted hosts
// file, a fake service answers there over HTTPS, and the test's own certificate authority is the
// only one in the bind-mounted CA bundle. Nothing leaves the namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/identity.h"
#include "crypto/roster.h"
#include "proto/encoding.h"
#include "proto/json.h"
#include "tests/daemon_harness.h"

namespace yarvo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Sends one IPC request and returns the daemon's raw reply; a failed call yields "no reply", which
// fails any comparison and still shows a readable value.
std::string call(const fs::path& sock, const std::string& method, const std::string& params = "") {
  return ipc_call(sock, ipc_request(method, params)).value_or("no reply");
}

// The exact reply text of a failed request with request_id "r"; code and message are pasted in
// without JSON escaping.
std::string err(const std::string& code, const std::string& message) {
  return R"({"request_id":"r","outcome":{"outcome":"err","error":{"code":")" + code +
         R"(","message":")" + message + R"("}}})";
}

// A JSON string literal, quotes and escapes included, for values that are pasted after a key.
std::string quoted(const std::string& text) {
  std::string out;
  proto::json::append_string(out, text);
  return out;
}

struct Request {
  std::string method, host, path, body, scheme;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads one line of the fake service's request log. The five string fields are copied, headers is
// an array of [name, value] pairs, and other keys are skipped. Any malformed part returns nothing,
// so requests() drops that line.
std::optional<Request> parse_request(const std::string& line) {
  namespace json = proto::json;
  Request r;
  json::Reader reader(line);
  if (!reader.begin_object("request")) return std::nullopt;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::nullopt;
    // An empty outer optional is treated as a read error and an empty inner one as the end of the
    // object.
    if (!*key) break;
    std::string* text = **key == "method"   ? &r.method
                        : **key == "host"   ? &r.host
                        : **key == "path"   ? &r.path
                        : **key == "body"   ? &r.body
                        : **key == "scheme" ? &r.scheme
                                            : nullptr;
    if (text != nullptr) {
      auto v = reader.read_string("text");
      if (!v) return std::nullopt;
      *text = *v;
    } else if (**key == "headers") {
      if (!reader.begin_array("headers")) return std::nullopt;
      while (reader.next_element().value_or(false)) {
        // Each pair must be an array of exactly two strings. A missing second element, or anything
        // after the value, rejects the line; value_or(true) makes a read error count as an extra
        // element.
        if (!reader.begin_array("pair") || !reader.next_element().value_or(false)) {
          return std::nullopt;
        }
        auto name = reader.read_string("name");
        if (!name || !reader.next_element().value_or(false)) return std::nullopt;
        auto value = reader.read_string("value");
        if (!value || reader.next_element().value_or(true)) return std::nullopt;
        r.headers.emplace_back(*name, *value);
      }
    } else if (!reader.skip_value()) {
      return std::nullopt;
    }
  }
  return r;
}

// The fake service, its certificates and the files bind-mounted for the daemon.
class FakeGithub {
 public:
  // Builds a test CA, then a server key whose certificate, signed by that CA, names both hosts in
  // its subjectAltName, so TLS to either name verifies against the bundle the daemon is given. set
  // -e stops at the first failing step, and ok_ records the result.
  explicit FakeGithub(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    std::ofstream(dir_ / "san.cnf") << "subjectAltName=DNS:api.github.com,DNS:github.com\n";
    const std::string make =
        "set -e; cd '" + d +
        "'; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj '/CN=Yarvo Test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.pem; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-subj /CN=api.github.com -keyout server.key -out server.csr; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile san.cnf -out server.pem";
    ok_ = std::system(("(" + make + ") >/dev/null 2>&1").c_str()) == 0;
    // Both service names resolve to loopback, where the fake listens inside the daemon's
    // namespace.
    std::ofstream(dir_ / "hosts") << "127.0.0.1 localhost\n127.0.0.1 api.github.com github.com\n";
    // An empty script is in place before any test writes its own.
    script("{}");
  }

  bool ok() const { return ok_; }
  void add_to(DaemonOptions& options) const {
    options.bind_files.emplace_back(dir_ / "hosts", "/etc/hosts");
    options.bind_files.emplace_back(dir_ / "ca.pem", "/etc/ssl/certs/ca-certificates.crt");
    options.loopback_up = true;
  }
  // Starts the service inside the daemon's network namespace.
  std::expected<void, std::string> start_beside(const DaemonProcess& daemon) {
    // The service runs in the daemon's network namespace. It gets the server certificate, the key
    // and this directory, which holds script.json and, later, requests.jsonl.
    auto child = daemon.spawn_in_namespace(
        {"/usr/bin/python3", std::string(YARVO_SOURCE_DIR) + "/tests/fake_github.py",
         (dir_ / "server.pem").string(), (dir_ / "server.key").string(), dir_.string()});
    if (!child) return std::unexpected(child.error());
    process_.emplace(std::move(*child));
    // Any first line other than "ready", the end of output, or 20 seconds without a line fails the
    // start.
    auto line = process_->read_line(std::chrono::steady_clock::now() + seconds(20));
    if (line != "ready") return std::unexpected("the fake service did not start");
    return {};
  }
  void script(const std::string& json) const {
    // Writing a temporary file and renaming it over script.json replaces the script in one step,
    // so the service never reads a half-written one.
    std::ofstream(dir_ / "script.json.tmp") << json;
    fs::rename(dir_ / "script.json.tmp", dir_ / "script.json");
  }
  std::vector<Request> requests() const {
    std::vector<Request> out;
    // No file yet: no request yet.
    std::istringstream in(read_file(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (auto r = parse_request(line)) out.push_back(std::move(*r));
    }
    return out;
  }

 private:
  fs::path dir_;
  bool ok_ = false;
  std::optional<NetnsChild> process_;
};

std::string answer(int status, const std::string& body) {
  return R"({"status":)" + std::to_string(status) + R"(,"body":)" + quoted(body) + "}";
}

std::string redirect(const std::string& location) {
  return R"({"status":302,"body":"","headers":{"Location":)" + quoted(location) + "}}";
}

// A daemon with the remote features configured, beside its fake GitHub.
struct RemoteDaemon {
  DaemonHome home;
  // Declared after home, so home.root() exists when this initialiser runs; the certificates are
  // made when RemoteDaemon is constructed.
  FakeGithub github{home.root() / "github"};
  std::optional<DaemonProcess> process;

  void start(bool remote_enabled) {
    ASSERT_TRUE(github.ok()) << "openssl could not make the test certificates";
    std::ofstream(home.root() / "token-passphrase") << "  token file passphrase\n";
    // The client id Iv1.e2e comes back in the device-flow request bodies checked below; the token
    // file is the passphrase file written just above.
    DaemonOptions options = home.file_keystore(
        "remote_features_enabled = " + std::string(remote_enabled ? "true" : "false") +
        "\nprovider_token_file = " + quoted((home.root() / "token-passphrase").string()) +
        "\nprovider_github_client_id = \"Iv1.e2e\"\n");
    // The bind mounts and the loopback setting must be in the options before the daemon starts.
    // The service can only start afterwards, because it runs inside the daemon's namespace.
    github.add_to(options);
    auto d = DaemonProcess::start_ready(home, options);
    ASSERT_TRUE(d) << d.error();
    process.emplace(std::move(*d));
    auto started = github.start_beside(*process);
    ASSERT_TRUE(started) << started.error();
  }
  fs::path sock() const { return home.socket(); }
};

// Polls a remote job until it has ended; its last status reply.
std::string wait_for_job(const fs::path& sock, const std::string& job_id) {
  std::string reply;
  // Up to 300 polls 100 ms apart, about 30 seconds. If neither phase appears, the last reply is
  // returned and the caller's check fails on it.
  for (int i = 0; i < 300; ++i) {
    reply = call(sock, "remote_job_status", R"({"job_id":")" + job_id + R"("})");
    if (reply.find(R"("phase":"done")") != std::string::npos ||
        reply.find(R"("phase":"failed")") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return reply;
}

// A scripted answer whose body is the device flow's authorization_pending error.
const std::string kPending = R"({"status":200,"body":"{\"error\":\"authorization_pending\"}"})";

TEST(RemoteE2e, DeviceFlowAndPersonalAccessTokens) {
  RemoteDaemon d;
  d.start(true);
  // Each key is a method plus host/path, mapped to answers in the order the test's calls expect
  // them: four token polls (pending, slow_down, token, expired) and three /user lookups (device
  // flow, bad PAT, good PAT).
  d.github.script(
      R"({"POST github.com/login/device/code":[)" +
      answer(
          200,
          R"({"device_code":"dev-1","user_code":"WDJB-MJHT","verification_uri":"https://github.com/login/device","expires_in":900,"interval":1})") +
      R"(],"POST github.com/login/oauth/access_token":[)" + kPending + "," +
      answer(200, R"({"error":"slow_down","interval":6})") + "," +
      answer(200, R"({"access_token":"gho_e2e_token","token_type":"bearer","scope":"gist,repo"})") +
      "," + answer(200, R"({"error":"expired_token"})") + R"(],"GET api.github.com/user":[)" +
      answer(200, R"({"login":"octocat","id":1})") + "," +
      answer(401, R"({"message":"Bad credentials"})") + "," +
      answer(200, R"({"login":"octocat","id":1})") + "]}");

  // Before any connect there is no device code to poll with.
  EXPECT_EQ(call(d.sock(), "provider_connect_poll"),
            err("internal", "no device authorization is in progress"));
  EXPECT_EQ(call(d.sock(), "provider_connect", "{}"),
            R"({"request_id":"r","outcome":{"outcome":"ok","value":{"result":"provider_auth",)"
            R"("value":{"user_code":"WDJB-MJHT","verification_uri":"https://github.com/login/)"
            R"(device","interval_secs":1,"expires_in_secs":900}}}})");
  const std::string pending =
      R"({"request_id":"r","outcome":{"outcome":"ok","value":{"result":"provider_auth_pending"}}})";
  EXPECT_EQ(call(d.sock(), "provider_connect_poll"), pending);  // authorization_pending
  // 1.1 s exceeds the scripted one-second interval, so this poll is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(call(d.sock(), "provider_connect_poll"), pending);  // slow_down: 6 s from now on
  // Counting the logged requests here shows that the next, early poll is answered without reaching
  // the service.
  const size_t polls = d.github.requests().size();
  EXPECT_EQ(call(d.sock(), "provider_connect_poll"), pending);  // too soon: not sent
  EXPECT_EQ(d.github.requests().size(), polls);
  // 6.1 s passes the six-second interval that slow_down set.
  std::this_thread::sleep_for(std::chrono::milliseconds(6100));
  const std::string connected =
      R"({"request_id":"r","outcome":{"outcome":"ok","value":{"result":"provider_status",)"
      R"("value":{"provider":"github","connected":true,"enabled":true,"login":"octocat"}}}})";
  EXPECT_EQ(call(d.sock(), "provider_connect_poll"), connected);
  EXPECT_EQ(call(d.sock(), "provider_status"), connected);

  auto requests = d.github.requests();
  // Five requests: the device code, three token polls (pending, slow_down, token) and the /user
  // lookup, which is therefore requests[4].
  ASSERT_EQ(requests.size(), 5u);
  // The bodies are form-encoded: the scope's separator becomes '+', and the colons in the grant
  // type become %3A.
  EXPECT_EQ(requests[0].body, "client_id=Iv1.e2e&scope=gist+repo");
  EXPECT_EQ(requests[1].body,
            "client_id=Iv1.e2e&device_code=dev-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-"
            "type%3Adevice_code");
  EXPECT_EQ(requests[4].path, "/user");
  // The lookup carries the token that the device flow returned, as a bearer header.
  EXPECT_NE(std::find(requests[4].headers.begin(), requests[4].headers.end(),
                      std::pair<std::string, std::string>{"authorization", "Bearer gho_e2e_token"}),
            requests[4].headers.end());

  // The token is kept sealed in the data directory, never in the clear.
  const std::string sealed = read_file(d.home.data_dir() / "provider-github.token.age");
  // The file begins with the age format header, and the token text appears nowhere in it.
  EXPECT_TRUE(sealed.starts_with("age-encryption.org/v1\n"));
  EXPECT_EQ(sealed.find("gho_e2e_token"), std::string::npos);

  // A code that expired keeps failing until the next connect.
  EXPECT_EQ(call(d.sock(), "provider_disconnect"),
            R"({"request_id":"r","outcome":{"outcome":"ok","value":{"result":"ack"}}})");
  EXPECT_FALSE(fs::exists(d.home.data_dir() / "provider-github.token.age"));
  // The next scripted token answer is expired_token, and the poll after this connect reports it.
  ASSERT_NE(call(d.sock(), "provider_connect", "{}").find("provider_auth"), std::string::npos);
  EXPECT_EQ(call(d.sock(), "provider_connect_poll"),
            err("internal", "device authorization failed: expired_token"));

  // Personal access tokens: refused with 401, accepted with 200.
  EXPECT_EQ(
      call(d.sock(), "provider_connect", R"({"pat":"ghp_bad"})"),
      err("internal", "that token was not accepted by GitHub: request failed: http status: 401"));
  // The bad PAT met the scripted 401 /user answer; the refusal leaves the provider disconnected
  // but still enabled.
  EXPECT_EQ(call(d.sock(), "provider_status"),
            R"({"request_id":"r","outcome":{"outcome":"ok","value":{"result":"provider_status",)"
            R"("value":{"provider":"github","connected":false,"enabled":true,"login":null}}}})");
  // The third /user answer, a 200, connects with the good token.
  EXPECT_EQ(call(d.sock(), "provider_connect", R"({"pat":"ghp_good"})"), connected);

  // The audit list records both the connect and the disconnect.
  auto audit = call(d.sock(), "audit_list", R"({"limit":50,"before":null})");
  EXPECT_NE(audit.find("provider.connected"), std::string::npos) << audit;
  EXPECT_NE(audit.find("provider.disconnected"), std::string::npos) << audit;
}

// The JSON string value that follows `"key":` in a text, unescaped.
std::string string_value(const std::string& json, const std::string& key) {
  // Finds the first occurrence of the key anywhere in the text, at any depth, and reads the string
  // right after it; no match or no string there gives an empty result.
  const std::string marker = "\"" + key + "\":";
  auto at = json.find(marker);
  if (at == std::string::npos) return {};
  proto::json::Reader reader(std::string_view(json).substr(at + marker.size()));
  return reader.read_string("text").value_or("");
}

// The parameters that pair_complete takes; the four parts are pasted in without JSON escaping.
std::string pair_params(const std::string& fingerprint, const std::string& name,
                        const std::string& signing_key_hex, const std::string& sealing_key) {
  return R"({"peer_id":")" + fingerprint + R"(","display_name":")" + name +
         R"(","signing_key_hex":")" + signing_key_hex + R"(","sealing_key":")" + sealing_key +
         R"("})";
}

std::string pair_params(const crypto::Identity& identity, const std::string& name) {
  // From a local identity, with the signing key hex-encoded.
  return pair_params(identity.fingerprint(), name, proto::to_hex(identity.signing_public_key()),
                     identity.public_identity().recipient);
}

std::string pair_params(const std::string& identity_reply, const std::string& name) {
  // From a daemon's identity reply, reusing the fields it already gives.
  return pair_params(json_text(identity_reply, "fingerprint"), name,
                     json_text(identity_reply, "signing_key_hex"),
                     json_text(identity_reply, "sealing_key"));
}

const std::string kAck =
    R"({"request_id":"r","outcome":{"outcome":"ok","value":{"result":"ack"}}})";

TEST(RemoteE2e, RemoteRosterAndSecretGist) {
  // A second daemon with an identity of its own: it signs the team roster and receives the
  // published item.
  DaemonHome peer_home;
  // The peer keeps its identity in a file keystore, opened with the passphrase from its
  // environment.
  peer_home.write_config("identity_keystore = \"file\"\n");
  DaemonOptions peer_options;
  peer_options.env.push_back("YARVO_IDENTITY_PASSPHRASE=peer identity passphrase");
  auto peer = DaemonProcess::start_ready(peer_home, peer_options);
  ASSERT_TRUE(peer) << peer.error();

  RemoteDaemon d;
  d.start(true);
  const std::string me = call(d.sock(), "identity");
  const std::string them = call(peer_home.socket(), "identity");
  const std::string my_id = json_text(me, "fingerprint");
  const std::string their_id = json_text(them, "fingerprint");
  ASSERT_FALSE(my_id.empty());
  ASSERT_NE(my_id, their_id);
  const auto phone = crypto::Identity::generate();

  // The peer's roster (this machine and a phone), exported signed.
  ASSERT_EQ(call(peer_home.socket(), "pair_complete", pair_params(me, "Laptop")), kAck);
  ASSERT_EQ(call(peer_home.socket(), "pair_complete", pair_params(phone, "Phone")), kAck);
  const std::string roster =
      string_value(call(peer_home.socket(), "roster_export"), "signed_roster_json");
  ASSERT_FALSE(roster.empty());
  std::string tampered = roster;
  // Phony has the same length as Phone, so only the signed content changes and the signature check
  // must fail.
  tampered.replace(tampered.find("Phone"), 5, "Phony");
  // This machine knows the peer, so the peer is a known signer and a gist can be sealed for it.
  ASSERT_EQ(call(d.sock(), "pair_complete", pair_params(them, "Desk")), kAck);

  // A locator without @ref fetches ref=HEAD and one with @main fetches ref=main, as the two
  // contents keys show.
  d.github.script(
      R"({"GET api.github.com/user":[)" + answer(200, R"({"login":"octocat"})") +
      R"(],"GET api.github.com/repos/team/keys/contents/roster.json?ref=HEAD":[)" +
      answer(200, roster) +
      R"(],"GET api.github.com/repos/team/keys/contents/tampered.json?ref=main":[)" +
      answer(200, tampered) + R"(],"POST api.github.com/gists":[)" +
      answer(201, R"({"id":"abc123","html_url":"https://gist.github.com/octocat/abc123"})") + "]}");
  // The PAT connect takes the one /user answer.
  ASSERT_NE(call(d.sock(), "provider_connect", R"({"pat":"ghp_good"})").find(R"("connected":true)"),
            std::string::npos);

  // Preview: this machine's own entry is not an add.
  const std::string preview =
      call(d.sock(), "roster_fetch", R"({"locator":"team/keys/roster.json"})");
  // known_signer is true because this machine paired the peer. Of the two entries, Laptop is this
  // machine (already_present 1) and Phone is the one add.
  EXPECT_NE(
      preview.find(R"("result":"roster_fetch_preview","value":{"signer_verifying_key_hex":")" +
                   json_text(them, "signing_key_hex") +
                   R"(","known_signer":true,"adds":1,"already_present":1,"entries":[)"),
      std::string::npos)
      << preview;
  EXPECT_NE(preview.find(R"({"peer_id":")" + my_id +
                         R"(","display_name":"Laptop","already_present":true})"),
            std::string::npos);
  EXPECT_NE(preview.find(R"({"peer_id":")" + phone.fingerprint() +
                         R"(","display_name":"Phone","already_present":false})"),
            std::string::npos);
  const std::string bad_signature =
      "the fetched roster failed signature verification: roster signature is invalid \u2014 file "
      "may be corrupt or tampered with";
  EXPECT_EQ(call(d.sock(), "roster_fetch", R"({"locator":"team/keys/tampered.json@main"})"),
            err("internal", bad_signature));

  // Apply, as a remote job.
  const std::string job = json_text(
      call(d.sock(), "roster_apply_remote", R"({"locator":"team/keys/roster.json"})"), "job_id");
  ASSERT_FALSE(job.empty());
  // The apply imports only the phone, hence 1 of 2.
  EXPECT_EQ(
      wait_for_job(d.sock(), job),
      R"({"request_id":"r","outcome":{"outcome":"ok","value":{"result":"remote_job_status",)"
      R"("value":{"job_id":")" +
          job +
          R"x(","phase":"done","result_url":null,"result_summary":"imported 1 of 2 peer(s)","error":null}}}})x");
  EXPECT_NE(call(d.sock(), "roster_list").find(phone.fingerprint()), std::string::npos);
  const std::string refused = json_text(
      call(d.sock(), "roster_apply_remote", R"({"locator":"team/keys/tampered.json@main"})"),
      "job_id");
  // Applying the tampered roster fails the job with the same text the preview gave.
  EXPECT_NE(wait_for_job(d.sock(), refused)
                .find(R"("phase":"failed","result_url":null,)"
                      R"("result_summary":null,"error":")" +
                      bad_signature + "\""),
            std::string::npos);

  // A secret for the peer, published as a secret gist that the peer opens.
  const std::string item =
      json_text(call(d.sock(), "send_inline",
                     R"({"peer_id":")" + their_id +
                         R"(","name":"pin","kind":{"secret":null},"content_base64":"MTIzNA==",)"
                         R"("ttl_secs":600,"is_burn_after_read":false,"notify_on_open":false})"),
                "item_id");
  ASSERT_FALSE(item.empty());
  // Publishing runs as a job; its result_url comes from the scripted 201 answer.
  const std::string gist_job =
      json_text(call(d.sock(), "gist_publish", R"({"item_id":")" + item + R"("})"), "job_id");
  EXPECT_NE(wait_for_job(d.sock(), gist_job)
                .find(R"("phase":"done","result_url":"https://gist.github.com/octocat/abc123")"),
            std::string::npos);
  auto requests = d.github.requests();
  ASSERT_FALSE(requests.empty());
  // The gist post is the last request the service logged.
  const Request& gist = requests.back();
  EXPECT_EQ(gist.path, "/gists");
  EXPECT_NE(std::find(gist.headers.begin(), gist.headers.end(),
                      std::pair<std::string, std::string>{"authorization", "Bearer ghp_good"}),
            gist.headers.end());
  // A private gist whose one file is named yarvo-<item id>.sealed.
  const std::string files_prefix =
      "{\"description\":\"Yarvo sealed item \u2014 encrypted, single "
      "recipient\",\"public\":false,\"files\":{\"yarvo-" +
      item + ".sealed\":{\"content\":\"";
  ASSERT_TRUE(gist.body.starts_with(files_prefix)) << gist.body;
  // The sealed blob runs from the end of the prefix to the next double quote, which works because
  // base64 text needs no JSON escaping.
  const std::string blob = gist.body.substr(
      files_prefix.size(), gist.body.find('"', files_prefix.size()) - files_prefix.size());
  // The peer opens the blob and names the same item id, which shows the item was sealed for the
  // peer.
  const std::string imported =
      call(peer_home.socket(), "import_sealed", R"({"blob_base64":")" + blob + R"("})");
  EXPECT_NE(imported.find(R"("item_id":")" + item + "\""), std::string::npos) << imported;

  auto audit = call(d.sock(), "audit_list", R"({"limit":50,"before":null})");
  EXPECT_NE(audit.find("roster.fetched"), std::string::npos) << audit;
  EXPECT_NE(audit.find("gist.published"), std::string::npos) << audit;
}

std::string signed_roster(const crypto::Identity& signer,
                          std::vector<crypto::RosterEntry> entries) {
  // Signs the entries as signer; a failed signature is recorded as a test failure and leaves the
  // result empty.
  auto document = crypto::SignedRoster::sign(signer, std::move(entries));
  EXPECT_TRUE(document);
  std::string out;
  if (document) document->serialize(out);
  return out;
}

// What a hostile locator, a redirecting server or a document that cannot be applied can make of
// the remote requests: the token goes only to the one file a locator names, never in the clear,
// and a preview tells what an apply of the same document will do.
TEST(RemoteE2e, RequestsStayOnTheNamedFileOverHttpsAndPreviewsTellTheApply) {
  RemoteDaemon d;
  d.start(true);
  const auto member = crypto::Identity::generate();
  // The member is paired under its real keys; the spoofed entry below reuses that id with a
  // stranger's keys.
  ASSERT_EQ(call(d.sock(), "pair_complete", pair_params(member, "Member")), kAck);
  const auto signer = crypto::Identity::generate();
  const auto stranger = crypto::Identity::generate();
  const auto phone = crypto::Identity::generate();
  // The member's id under a stranger's keys: an import refuses the whole document.
  const std::string spoofed =
      signed_roster(signer, {{member.fingerprint(), "Member", stranger.signing_public_key(),
                              stranger.public_identity().recipient}});
  // A valid roster with one new entry, the phone, signed by an identity unknown here.
  const std::string good =
      signed_roster(signer, {{phone.fingerprint(), "Phone", phone.signing_public_key(),
                              phone.public_identity().recipient}});
  const std::string contents = "GET api.github.com/repos/team/keys/contents/";
  // moved.json redirects over https and downgraded.json redirects to plain http, both to the raw
  // path, which answers with the good roster.
  d.github.script(R"({"GET api.github.com/user":[)" + answer(200, R"({"login":"octocat"})") +
                  R"(],")" + contents + R"(spoofed.json?ref=HEAD":[)" + answer(200, spoofed) +
                  R"(],")" + contents + R"(moved.json?ref=HEAD":[)" +
                  redirect("https://github.com/raw/roster.json") + R"(],")" + contents +
                  R"(downgraded.json?ref=HEAD":[)" + redirect("http://github.com/raw/roster.json") +
                  R"(],"GET github.com/raw/roster.json":[)" + answer(200, good) + "]}");
  ASSERT_NE(call(d.sock(), "provider_connect", R"({"pat":"ghp_good"})").find(R"("connected":true)"),
            std::string::npos);

  // The preview refuses what the apply refuses, with the import's own text.
  const std::string unbound =
      "peer id " + member.fingerprint() + " is not the fingerprint of its signing key";
  // The preview runs the import's checks, so the unbound id is already refused here.
  EXPECT_EQ(call(d.sock(), "roster_fetch", R"({"locator":"team/keys/spoofed.json"})"),
            err("internal", "the fetched roster cannot be applied: " + unbound));
  const std::string job = json_text(
      call(d.sock(), "roster_apply_remote", R"({"locator":"team/keys/spoofed.json"})"), "job_id");
  ASSERT_FALSE(job.empty());
  // The apply job fails with the same text, reported with a storage port prefix.
  EXPECT_NE(wait_for_job(d.sock(), job)
                .find(R"("phase":"failed","result_url":null,"result_summary":null,"error":")"
                      "storage port error: " +
                      unbound + "\""),
            std::string::npos);

  // Redirects: on to https is followed, down to http is refused before anything is sent there.
  EXPECT_NE(call(d.sock(), "roster_fetch", R"({"locator":"team/keys/moved.json"})")
                .find(R"("adds":1,"already_present":0)"),
            std::string::npos);
  EXPECT_EQ(call(d.sock(), "roster_fetch", R"({"locator":"team/keys/downgraded.json"})"),
            err("internal",
                "remote provider error: request failed: refused a redirect from https to plain "
                "http"));
  // Every logged request used https, so no plain-http request reached the service.
  for (const auto& request : d.github.requests()) {
    EXPECT_EQ(request.scheme, "https") << request.host << request.path;
  }

  // A locator that could name anything but one file is refused before any request or job.
  const std::string not_one_file =
      "remote provider error: locator must name one file: owner and repository are plain names "
      "(letters, digits, '-', '_', '.'), no path segment is empty, '.' or '..', and neither path "
      "nor ref holds '?', '#', '%', '&', ';', a backslash, white space or a control character";
  // Counted before the bad locators, so any request they caused would show in the final check.
  const size_t sent = d.github.requests().size();
  // One locator climbs out of the repository and ends in '#', one adds '&' to the ref, and one has
  // a '..' segment.
  for (const std::string locator :
       {"team/keys/../../../user#", "team/keys/roster.json@main&x=1", "team/../keys/roster.json"}) {
    SCOPED_TRACE(locator);
    const std::string params = R"({"locator":)" + quoted(locator) + "}";
    EXPECT_EQ(call(d.sock(), "roster_fetch", params), err("internal", not_one_file));
    // The apply is refused in its reply, before any job id is handed out.
    EXPECT_EQ(call(d.sock(), "roster_apply_remote", params), err("internal", not_one_file));
  }
  // Two segments are too few for an owner, a repository and a path.
  EXPECT_EQ(
      call(d.sock(), "roster_apply_remote", R"({"locator":"team/keys"})"),
      err("internal", "remote provider error: locator path must be <owner>/<repo>/<path-in-repo>"));
  // Half a second leaves room for any background request to be logged before the count is
  // compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(d.github.requests().size(), sent);
}

TEST(RemoteE2e, SwitchedOffRefusesEveryRemoteRequestAndSendsNothing) {
  RemoteDaemon d;
  d.start(false);
  d.github.script(R"({"GET api.github.com/user":[)" + answer(200, R"({"login":"octocat"})") + "]}");
  // A second connection stays subscribed to the daemon's change events.
  auto events = IpcClient::connect(d.sock());
  ASSERT_TRUE(events) << events.error();
  ASSERT_TRUE(events->send_frame(
      R"({"ipc_protocol_version":1,"request_id":"s","request":{"method":"subscribe"}})"));
  // The subscription stands once a roster change made after it comes through.
  events->set_read_timeout(std::chrono::seconds(1));
  bool subscribed = false;
  // Each try pairs a new identity, which is a roster change. The first frame read within a second
  // shows the subscription is live, with up to 30 tries.
  for (int i = 0; i < 30 && !subscribed; ++i) {
    const auto member = crypto::Identity::generate();
    ASSERT_EQ(call(d.sock(), "pair_complete", pair_params(member, "Member")), kAck);
    subscribed = events->read_frame().has_value();
  }
  ASSERT_TRUE(subscribed);
  // A longer timeout for the one event still expected.
  events->set_read_timeout(std::chrono::seconds(15));
  const std::string disabled =
      err("item_rejected_by_policy",
          "remote provider features are turned off \u2014 turn them on in Settings, or set "
          "remote_features_enabled = true in config.toml");
  // Every remote method is refused with the policy error, including gist_publish with an item id
  // that no call here created.
  const std::pair<std::string, std::string> requests[] = {
      {"provider_connect", R"({"pat":"ghp_x"})"},
      {"provider_connect", "{}"},
      {"provider_connect_poll", ""},
      {"roster_fetch", R"({"locator":"team/keys/roster.json"})"},
      {"roster_apply_remote", R"({"locator":"team/keys/roster.json"})"},
      {"gist_publish", R"({"item_id":"01890000-0000-7000-8000-000000000000"})"},
  };
  for (const auto& [method, params] : requests) {
    EXPECT_EQ(call(d.sock(), method, params), disabled) << method;
  }
  // Status still answers, with enabled false.
  EXPECT_EQ(call(d.sock(), "provider_status"),
            R"({"request_id":"r","outcome":{"outcome":"ok","value":{"result":"provider_status",)"
            R"("value":{"provider":"github","connected":false,"enabled":false,"login":null}}}})");
  // No refused request reached the service.
  EXPECT_TRUE(d.github.requests().empty());

  // Switched on, the same daemon reaches the service.
  EXPECT_EQ(call(d.sock(), "set_remote_features_enabled", R"({"enabled":true})"), kAck);
  // With the switch turned on at runtime, the PAT connect reaches the scripted /user answer.
  EXPECT_NE(call(d.sock(), "provider_connect", R"({"pat":"ghp_x"})").find(R"("login":"octocat")"),
            std::string::npos);
  // Exactly the one /user lookup was sent.
  EXPECT_EQ(d.github.requests().size(), 1u);
  // Refusals changed nothing; the connection is the first change announced.
  EXPECT_EQ(events->read_frame(),
            R"({"event":"changed","params":{"resource":"provider","id":null}})");
}

}  // namespace
}  // namespace yarvo::test
