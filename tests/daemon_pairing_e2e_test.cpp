// test-labels: e2e netns
// test-deps: yarvo_test_daemon yarvo_test_netns
// Two running daemons pair over IPC, each on its own host of a two-host network made for the
// test (with a default route, so that the listening daemon shows its own address): A listens, B
// connects with the address and code A showed. When both users accept the same phrase, each
// daemon has the other in its roster with its exact keys, an audit row and a roster event, and a
// file sent from A reaches B.
// Different codes, a refusal, cancels before and after the phrase, and unknown pairing ids
// leave both rosters empty. At most 16 sessions wait at a time; one more is refused and costs
// the daemon nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "store/connection.h"
#include "store/roster.h"
#include "tests/daemon_harness.h"
#include "tests/netns.h"

namespace yarvo::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUntrusted =
    "failed to decrypt the peer's identity \u2014 pairing channel is not trustworthy";
constexpr std::string_view kDeclined = "pairing declined locally \u2014 the peer was not added";
constexpr std::string_view kNotConfirmed =
    "the other device did not confirm the verification phrase \u2014 the peer was not added";
// A fragment of the error reply for a pairing id that no session holds. It is matched with
// contains, so the request_id around it has no effect.
constexpr std::string_view kNoSession =
    R"("outcome":{"outcome":"err","error":{"code":"internal","message":"no such pairing session"}})";
// The two raw literals join into one text; the first ends in a space before "in progress".
// pair_begin gives this while 16 sessions are waiting.
constexpr std::string_view kTooMany =
    R"("outcome":{"outcome":"err","error":{"code":"internal","message":"too many pairing sessions )"
    R"(in progress (16); finish or cancel one first"}})";
// Each reply is checked by looking for a fragment like this one.
constexpr std::string_view kAck = R"("outcome":{"outcome":"ok","value":{"result":"ack"}})";

// Replies are never parsed, so every check is a substring test on the reply text.
bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The three members the identity method reports for one daemon. They are kept so they can be
// compared with the other daemon's roster row and pairing results.
struct Identity {
  std::string fingerprint;
  std::string signing_key_hex;
  std::string sealing_key;
};

// Each test gets two running daemons in a two-host lab, each with a different identity file.
class TwoDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = NetnsLab::create(2);
    ASSERT_TRUE(lab) << lab.error();
    lab_.emplace(std::move(*lab));
    for (int i = 0; i < 2; ++i) {
      // Without a default route the listening daemon has no address of its own to show. The first
      // test checks that listen_addr begins with host 0's IPv4.
      ASSERT_EQ(lab_->sh(i, "ip route add default dev eth0"), 0);
      // Passing i as `which` places a different identity in each home, so the two fingerprints
      // differ.
      DaemonOptions options = homes_[i].file_keystore("", i);
      options.netns = lab_->host(i).ns;
      // Both daemons are started before either is waited on, so their start-ups overlap.
      auto d = DaemonProcess::start(homes_[i], options);
      ASSERT_TRUE(d) << d.error();
      daemons_[i].emplace(std::move(*d));
    }
    for (int i = 0; i < 2; ++i) {
      auto started = daemons_[i]->wait_started();
      ASSERT_TRUE(started) << started.error();
      const std::string status = call(i, "identity");
      ids_[i] = {json_text(status, "fingerprint"), json_text(status, "signing_key_hex"),
                 json_text(status, "sealing_key")};
      // An identity call that got no reply gives "(no reply)", which has no fingerprint member, so
      // the fixture stops here.
      ASSERT_EQ(ids_[i].fingerprint.size(), 16u) << status;
    }
  }

  // "(no reply)" stands in when the connection ended before a reply. Every later text check then
  // fails and shows that text.
  std::string call(int i, const std::string& method, const std::string& params = "") {
    return ipc_call(homes_[i].socket(), ipc_request(method, params)).value_or("(no reply)");
  }
  std::string status(int i, const std::string& id) {
    return call(i, "pair_status", R"({"pairing_id":")" + id + R"("})");
  }
  // Polls pair_status until `done` holds for the reply; the last reply.
  std::string wait_status(int i, const std::string& id,
                          const std::function<bool(const std::string&)>& done) {
    // After 60 s the last reply is returned even though `done` never held, so the caller's
    // expectation fails on it instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      std::string reply = status(i, id);
      if (done(reply) || std::chrono::steady_clock::now() > deadline) return reply;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string wait_phrase(int i, const std::string& id) {
    return json_text(wait_status(i, id,
                                 [](const std::string& r) {
                                   // A failed session ends the wait too, and then the phrase comes
                                   // back empty.
                                   return !json_text(r, "phrase").empty() ||
                                          contains(r, R"("phase":"failed")");
                                 }),
                     "phrase");
  }
  std::string wait_failure(int i, const std::string& id) {
    return json_text(wait_status(i, id,
                                 [](const std::string& r) {
                                   // Returns the reply's error member, which callers compare
                                   // exactly with the constants above.
                                   return contains(r, R"("phase":"failed")") ||
                                          contains(r, R"("phase":"done")");
                                 }),
                     "error");
  }
  // pair_confirm acknowledges both an accept and a refusal; the outcome only shows later in
  // pair_status.
  void confirm(int i, const std::string& id, bool accept) {
    EXPECT_TRUE(contains(
        call(i, "pair_confirm",
             R"({"pairing_id":")" + id + R"(","accept":)" + (accept ? "true" : "false") + "}"),
        kAck));
  }
  // A listens and B connects with A's code, or with another one; the two pairing ids.
  std::pair<std::string, std::string> start_pairing(bool other_code = false) {
    const std::string begun =
        call(0, "pair_begin", R"({"mode":{"role":"listen","params":{"display_name":"Alice"}}})");
    listen_addr_ = json_text(begun, "listen_addr");
    std::string code = json_text(begun, "code");
    // Flips the last character between '0' and '1', so it always differs from A's. For example, a
    // code ending in 7 or 1 ends in 0, and one ending in 0 ends in 1. An empty code is left as it
    // is.
    if (other_code && !code.empty()) code.back() = code.back() == '0' ? '1' : '0';
    const std::string connected =
        call(1, "pair_begin",
             R"({"mode":{"role":"connect","params":{"addr":")" + listen_addr_ + R"(","code":")" +
                 code + R"(","display_name":"Bob"}}})");
    // The first id is A's session on daemon 0 and the second is B's session on daemon 1.
    return {json_text(begun, "pairing_id"), json_text(connected, "pairing_id")};
  }
  std::optional<store::PeerRecord> roster_entry(int i, const std::string& peer) {
    auto conn = store::connection::open(homes_[i].data_dir() / "yarvo.sqlite");
    if (!conn) return std::nullopt;
    auto row = store::roster::get_peer(*conn, peer);
    // A store that fails to open, a failed query and a missing row all give nullopt.
    return row ? *row : std::nullopt;
  }

  // Members are destroyed in reverse order. So the daemons are killed and reaped before their
  // homes are removed, and both before the lab's namespaces go.
  std::optional<NetnsLab> lab_;
  DaemonHome homes_[2];
  std::optional<DaemonProcess> daemons_[2];
  Identity ids_[2];
  std::string listen_addr_;
};

TEST_F(TwoDaemons, PairWithTheCodeAndPhraseThenAFileSentFromAReachesB) {
  // Subscribing before pairing starts means the roster event cannot be emitted before anyone
  // listens.
  IpcClient subscribers[2] = {*IpcClient::connect(homes_[0].socket()),
                              *IpcClient::connect(homes_[1].socket())};
  for (auto& s : subscribers) {
    ASSERT_TRUE(s.send_frame(ipc_request("subscribe")));
  }

  auto [a, b] = start_pairing();
  EXPECT_EQ(listen_addr_.rfind(lab_->host(0).ipv4 + ":", 0), 0u) << listen_addr_;
  const std::string phrase = wait_phrase(0, a);
  ASSERT_FALSE(phrase.empty()) << status(0, a);
  EXPECT_EQ(wait_phrase(1, b), phrase);
  confirm(0, a, true);
  confirm(1, b, true);
  // Each side must leave the awaiting phases and name the other daemon's fingerprint, with the
  // display name the other side gave in pair_begin.
  for (auto [i, id] : {std::pair{0, a}, {1, b}}) {
    const std::string done =
        wait_status(i, id, [](const std::string& r) { return !contains(r, "awaiting"); });
    EXPECT_TRUE(contains(done, R"("phase":"done")")) << done;
    EXPECT_EQ(json_text(done, "peer_fingerprint"), ids_[1 - i].fingerprint);
    EXPECT_EQ(json_text(done, "peer_display_name"), i == 0 ? "Bob" : "Alice");
  }

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Identity& other = ids_[1 - i];
    auto entry = roster_entry(i, other.fingerprint);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->display_name, i == 0 ? "Bob" : "Alice");
    EXPECT_EQ(entry->signing_key, other.signing_key_hex);
    EXPECT_EQ(entry->sealing_key, other.sealing_key);
    const std::string audit = call(i, "audit_list", R"({"limit":50})");
    EXPECT_TRUE(contains(
        audit, R"("actor":"local","kind":"peer.paired","item_id":")" + other.fingerprint + "\""))
        << audit;
    // read_frame gives none on a timeout, which ends the loop with roster_event still false.
    subscribers[i].set_read_timeout(30s);
    bool roster_event = false;
    while (auto frame = subscribers[i].read_frame()) {
      // Compared as exact text; any other event frame is skipped.
      if (*frame == R"({"event":"changed","params":{"resource":"roster","id":null}})") {
        roster_event = true;
        break;
      }
    }
    EXPECT_TRUE(roster_event);
  }

  // From pairing to the first delivery: A sends a file to B, found over mDNS.
  const std::filesystem::path source = homes_[0].root() / "hello.txt";
  // Written under the home's root, outside the data directory, as an ordinary source path for
  // send.
  std::ofstream(source, std::ios::binary) << "paired at last\n";
  const std::string sent =
      call(0, "send",
           R"({"peer_id":")" + ids_[1].fingerprint + R"(","source_path":")" + source.string() +
               R"(","name":"hello.txt","ttl_secs":3600,"is_burn_after_read":false,)"
               R"("notify_on_open":false})");
  const std::string item = json_text(sent, "item_id");
  ASSERT_FALSE(item.empty()) << sent;
  const std::string received =
      "yarvo-daemon: received item " + item + " from " + ids_[0].fingerprint;
  // Delivery first needs B to be found over mDNS, so B's standard output is polled for up to 60 s.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!contains(daemons_[1]->stdout_text(), received) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(contains(daemons_[1]->stdout_text(), received))
      << daemons_[0]->stderr_text() << daemons_[1]->stdout_text();
  const std::string inbox = call(1, "inbox_list");
  EXPECT_TRUE(contains(inbox, R"("item_id":")" + item)) << inbox;
}

TEST_F(TwoDaemons, FailedDeclinedAndCancelledPairingsStoreNothing) {
  {
    SCOPED_TRACE("different codes");
    auto [a, b] = start_pairing(true);
    // With different codes, neither side can decrypt the other's identity. Both fail the same way,
    // and neither ever receives a phrase.
    EXPECT_EQ(wait_failure(0, a), kUntrusted);
    EXPECT_EQ(wait_failure(1, b), kUntrusted);
    EXPECT_TRUE(contains(status(0, a), R"("phrase":null)"));
    EXPECT_TRUE(contains(status(1, b), R"("phrase":null)"));
  }
  {
    SCOPED_TRACE("A declines");
    auto [a, b] = start_pairing();
    ASSERT_FALSE(wait_phrase(0, a).empty());
    ASSERT_FALSE(wait_phrase(1, b).empty());
    // A refuses and B accepts. A reports its own refusal, while B sees only that the other device
    // did not confirm.
    confirm(0, a, false);
    confirm(1, b, true);
    EXPECT_EQ(wait_failure(0, a), kDeclined);
    EXPECT_EQ(wait_failure(1, b), kNotConfirmed);
  }
  {
    SCOPED_TRACE("cancel while waiting for the peer");
    // Cancelled before any peer connects; afterwards the session is gone, not just marked failed.
    auto begun =
        call(0, "pair_begin", R"({"mode":{"role":"listen","params":{"display_name":"Alice"}}})");
    const std::string a = json_text(begun, "pairing_id");
    EXPECT_TRUE(contains(status(0, a), R"("phase":"awaiting_peer")"));
    EXPECT_TRUE(contains(call(0, "pair_cancel", R"({"pairing_id":")" + a + R"("})"), kAck));
    EXPECT_TRUE(contains(status(0, a), kNoSession));
  }
  {
    SCOPED_TRACE("cancel while the phrase is shown");
    // A cancels after both have the phrase. B's later accept then fails as unconfirmed.
    auto [a, b] = start_pairing();
    ASSERT_FALSE(wait_phrase(0, a).empty());
    ASSERT_FALSE(wait_phrase(1, b).empty());
    EXPECT_TRUE(contains(call(0, "pair_cancel", R"({"pairing_id":")" + a + R"("})"), kAck));
    EXPECT_TRUE(contains(status(0, a), kNoSession));
    confirm(1, b, true);
    EXPECT_EQ(wait_failure(1, b), kNotConfirmed);
  }
  {
    SCOPED_TRACE("unknown pairing id");
    EXPECT_TRUE(contains(status(0, "no-such-id"), kNoSession));
    EXPECT_TRUE(contains(call(0, "pair_confirm", R"({"pairing_id":"no-such-id","accept":true})"),
                         kNoSession));
    // A cancel of an unknown id still acknowledges, while status and confirm on that id report no
    // session.
    EXPECT_TRUE(contains(call(0, "pair_cancel", R"({"pairing_id":"no-such-id"})"), kAck));
  }
  // After every failure above, neither daemon has a roster entry, either in the store or through
  // roster_list.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(roster_entry(i, ids_[1 - i].fingerprint));
    EXPECT_TRUE(contains(call(i, "roster_list"), R"("value":[])")) << call(i, "roster_list");
  }
}

TEST_F(TwoDaemons, AtMostSixteenWaitingSessionsAndMoreCostNothing) {
  const std::string listen = R"({"mode":{"role":"listen","params":{"display_name":"Alice"}}})";
  std::vector<std::string> ids;
  // Sixteen listening sessions fill every place.
  for (int i = 0; i < 16; ++i) {
    const std::string begun = call(0, "pair_begin", listen);
    ids.push_back(json_text(begun, "pairing_id"));
    ASSERT_FALSE(ids.back().empty()) << begun;
  }
  // Each refused request used to keep a listener open for ten minutes.
  const std::filesystem::path fds = "/proc/" + std::to_string(daemons_[0]->pid()) + "/fd";
  // Counts the daemon's open descriptors from its /proc entry.
  auto open_descriptors = [&fds] {
    return std::distance(std::filesystem::directory_iterator(fds),
                         std::filesystem::directory_iterator());
  };
  const auto before = open_descriptors();
  // Forty refusals may add fewer than ten descriptors in total, so a refused request must not keep
  // anything open.
  for (int i = 0; i < 40; ++i) {
    const std::string refused = call(0, "pair_begin", listen);
    ASSERT_TRUE(contains(refused, kTooMany)) << refused;
  }
  EXPECT_LT(open_descriptors(), before + 10);
  // The refusals leave the sessions that were already waiting untouched.
  EXPECT_TRUE(contains(status(0, ids.front()), R"("phase":"awaiting_peer")"));

  // A cancel gives the place back (once the session's thread has noticed it).
  EXPECT_TRUE(contains(call(0, "pair_cancel", R"({"pairing_id":")" + ids.front() + R"("})"), kAck));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Retried for up to 10 s, because the place only frees once the cancelled session's thread has
  // ended it.
  std::string again = call(0, "pair_begin", listen);
  while (contains(again, kTooMany) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    again = call(0, "pair_begin", listen);
  }
  EXPECT_FALSE(json_text(again, "pairing_id").empty()) << again;
  // Filling the freed place brings the count back to sixteen, so the next request is refused
  // again.
  EXPECT_TRUE(contains(call(0, "pair_begin", listen), kTooMany));
}

}  // namespace
}  // namespace yarvo::test
