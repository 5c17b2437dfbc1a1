// test-labels: interop netns
// test-deps: yarvo_test_netns
// Pairing with a second machine written in Python (python3-spake2, python3-nacl), across two
// network namespaces made for the test: the registry listens and the Python peer connects to the
// shown address, or the registry connects to the Python peer's listener. Both compute the same
// phrase and learn each other's identity exactly; a refusal on the Python side reaches the
// registry.
#include <gtest/gtest.h>

#include <sstream>

#include "daemon/pairing.h"
#include "proto/encoding.h"
#include "tests/netns.h"

namespace yarvo::daemon {
namespace {

using namespace std::chrono_literals;
using proto::PairMode;
using proto::PairPhase;

const std::string kOracle = std::string(YARVO_SOURCE_DIR) + "/tests/oracles/pair_peer.py";

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::optional<proto::PairStatusView> wait_for(
    const PairingRegistry& r, const std::string& id,
    const std::function<bool(const proto::PairStatusView&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto status = r.status_view(id);
    if (!status || done(*status) || std::chrono::steady_clock::now() > deadline) return status;
    std::this_thread::sleep_for(10ms);
  }
}

struct Case {
  const char* name;
  bool daemon_listens;
  bool python_accepts;
  std::string sealing_key = {};  // what the Python peer announces instead of its own recipient
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PythonPeer : public ::testing::TestWithParam<Case> {};

TEST_P(PythonPeer, PairsInEitherRole) {
  const Case& c = GetParam();
  auto lab = test::NetnsLab::create(2);
  ASSERT_TRUE(lab) << lab.error();
  // A default route, so that the address shown is the host's own rather than loopback.
  ASSERT_EQ(lab->sh(0, "ip route add default dev eth0"), 0);
  const std::string ip = lab->host(0).ipv4;
  const std::string python_ip = lab->host(1).ipv4;
  const auto deadline = std::chrono::steady_clock::now() + 60s;

  const crypto::Identity identity = crypto::Identity::generate();
  PairingRegistry registry(identity);
  std::string id;
  std::optional<test::NetnsChild> python;
  {
    auto in = lab->enter(0);  // the session thread starts, and stays, in the host
    ASSERT_TRUE(in) << in.error();
    if (c.daemon_listens) {
      auto view = registry.begin(PairMode{PairMode::Listen{"Daemon"}});
      ASSERT_TRUE(view) << view.error();
      EXPECT_EQ(view->listen_addr->rfind(ip + ":", 0), 0u) << *view->listen_addr;
      id = view->pairing_id;
      std::vector<std::string> argv = {"/usr/bin/python3",
                                       kOracle,
                                       "connect",
                                       *view->listen_addr,
                                       *view->code,
                                       "Python",
                                       c.python_accepts ? "yes" : "no"};
      if (!c.sealing_key.empty()) argv.push_back(c.sealing_key);
      auto child = lab->spawn(1, argv);
      ASSERT_TRUE(child) << child.error();
      python.emplace(std::move(*child));
    } else {
      auto child = lab->spawn(1, {"/usr/bin/python3", kOracle, "listen", python_ip, "314159",
                                  "Python", c.python_accepts ? "yes" : "no"});
      ASSERT_TRUE(child) << child.error();
      python.emplace(std::move(*child));
    }
  }
  auto self = words(python->read_line(deadline).value_or(""));
  ASSERT_EQ(self.size(), 4u);
  ASSERT_EQ(self[0], "self");
  if (!c.daemon_listens) {
    auto listening = words(python->read_line(deadline).value_or(""));
    ASSERT_EQ(listening.size(), 2u);
    auto in = lab->enter(0);
    ASSERT_TRUE(in) << in.error();
    auto view = registry.begin(
        PairMode{PairMode::Connect{python_ip + ":" + listening[1], "314159", "Daemon"}});
    ASSERT_TRUE(view) << view.error();
    id = view->pairing_id;
  }

  auto status = wait_for(registry, id, [](const auto& s) { return s.phrase.has_value(); });
  ASSERT_TRUE(status && status->phrase) << (status && status->error ? *status->error : "");
  EXPECT_EQ(python->read_line(deadline), "phrase " + *status->phrase);
  ASSERT_TRUE(registry.confirm(id, true));
  const std::string python_said = python->read_line(deadline).value_or("");

  std::vector<core::NewRosterPeer> saved;
  status = wait_for(registry, id, [&](const auto& s) {
    registry.persist_pending([&](const core::NewRosterPeer& p) {
      saved.push_back(p);
      return std::expected<void, std::string>{};
    });
    return s.phase == PairPhase::Done || s.phase == PairPhase::Failed;
  });
  ASSERT_TRUE(status);
  if (!c.python_accepts) {
    EXPECT_EQ(status->phase, PairPhase::Failed);
    EXPECT_EQ(status->error,
              "the other device did not confirm the verification phrase \u2014 the peer was not "
              "added");
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(python_said, "fail declined locally");
    return;
  }
  if (!c.sealing_key.empty()) {
    // Both sides confirmed, but the key the peer announced is refused before it is stored.
    EXPECT_EQ(status->phase, PairPhase::Failed);
    EXPECT_EQ(status->error,
              "pairing succeeded but the peer could not be saved: sealing key of "
              "peer " +
                  self[1] + " is not a valid age recipient");
    EXPECT_TRUE(saved.empty());
    return;
  }
  EXPECT_EQ(status->phase, PairPhase::Done) << status->error.value_or("");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], (core::NewRosterPeer{self[1], "Python", self[2], self[3]}));
  EXPECT_EQ(python_said, "ok " + identity.fingerprint() + " " +
                             proto::to_hex(identity.signing_public_key()) + " " +
                             identity.public_identity().recipient + " Daemon");
}

INSTANTIATE_TEST_SUITE_P(Roles, PythonPeer,
                         ::testing::Values(Case{"DaemonListens", true, true},
                                           Case{"DaemonConnects", false, true},
                                           Case{"PythonDeclines", false, false},
                                           Case{"BadSealingKey", true, true, "age1notarecipient"}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace yarvo::daemon
