// test-labels: unit netns
// test-deps: yarvo_test_support
// Pairing sessions between two registries in this process over loopback: both answers, refusals,
// different codes, cancels at each stage, the write to the roster and its races, the failures of
// listening and connecting, and the bound on live sessions. Waits are shortened through the
// registry's timeouts.
#include "daemon/pairing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "proto/encoding.h"
#include "tests/support/loopback_tcp.h"

namespace yarvo::daemon {
namespace {

using namespace std::chrono_literals;
using proto::PairMode;
using proto::PairPhase;
using proto::PairStatusView;

constexpr std::string_view kUntrusted =
    "failed to decrypt the peer's identity \u2014 pairing channel is not trustworthy";
constexpr std::string_view kDeclined = "pairing declined locally \u2014 the peer was not added";
constexpr std::string_view kNotConfirmed =
    "the other device did not confirm the verification phrase \u2014 the peer was not added";

struct Machine {
  explicit Machine(PairingTimeouts t = {}, crypto::Identity id = crypto::Identity::generate())
      : identity(id), registry(std::move(id), t) {}
  crypto::Identity identity;
  PairingRegistry registry;
  std::vector<core::NewRosterPeer> roster;

  PairingRegistry::Save save() {
    return [this](const core::NewRosterPeer& p) -> std::expected<void, std::string> {
      roster.push_back(p);
      return {};
    };
  }
  bool persist() { return registry.persist_pending(save()); }
};

std::string port_of(const proto::PairBeginView& view) {
  return view.listen_addr->substr(view.listen_addr->rfind(':') + 1);
}

// Polls the status until `done` holds for it (or the session is gone); the last status seen.
std::optional<PairStatusView> wait_for(const PairingRegistry& r, const std::string& id,
                                       const std::function<bool(const PairStatusView&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto status = r.status_view(id);
    if (!status || done(*status) || std::chrono::steady_clock::now() > deadline) return status;
    std::this_thread::sleep_for(10ms);
  }
}

std::optional<PairStatusView> wait_phase(const PairingRegistry& r, const std::string& id,
                                         PairPhase phase) {
  return wait_for(r, id, [phase](const PairStatusView& s) { return s.phase == phase; });
}

bool shows_phrase(const PairStatusView& s) { return s.phrase.has_value(); }
bool has_ended(const PairStatusView& s) {
  return s.phase == PairPhase::Failed || s.peer_fingerprint.has_value();
}

// Waits until a connection to the port is refused: the session closed its listener.
bool listener_closes(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    if (refused) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// `a` listens, `b` connects to it with a's code, or with another one.
std::pair<std::string, std::string> start_pairing(Machine& a, Machine& b, bool other_code = false,
                                                  uint16_t* listen_port = nullptr) {
  auto listen = a.registry.begin(PairMode{PairMode::Listen{"Machine A"}});
  EXPECT_TRUE(listen) << listen.error();
  if (listen_port) *listen_port = static_cast<uint16_t>(std::stoi(port_of(*listen)));
  std::string code = *listen->code;
  if (other_code) code.back() = code.back() == '0' ? '1' : '0';
  auto connect = b.registry.begin(
      PairMode{PairMode::Connect{"127.0.0.1:" + port_of(*listen), code, "Machine B"}});
  EXPECT_TRUE(connect) << connect.error();
  return {listen->pairing_id, connect->pairing_id};
}

// Every character of `text` is in `alphabet`, and there is at least one.
bool only(std::string_view text, std::string_view alphabet) {
  return !text.empty() && text.find_first_not_of(alphabet) == std::string_view::npos;
}

bool is_uuid_v7(const std::string& s) {
  return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-' &&
         s[14] == '7' && std::string_view("89ab").find(s[19]) != std::string_view::npos &&
         only(s, "0123456789abcdef-");
}

// Four words of lowercase letters joined by hyphens.
bool is_phrase(const std::string& s) {
  size_t words = 0;
  for (size_t at = 0; at <= s.size(); ++words) {
    size_t end = std::min(s.find('-', at), s.size());
    if (!only(std::string_view(s).substr(at, end - at), "abcdefghijklmnopqrstuvwxyz")) return false;
    at = end + 1;
  }
  return words == 4;
}

core::NewRosterPeer peer_entry(const crypto::Identity& id, const std::string& name) {
  return {id.fingerprint(), name, proto::to_hex(id.signing_public_key()),
          id.public_identity().recipient};
}

TEST(PairingRegistry, ListenModeShowsAnAddressWithTheListenerPortAndASixDigitCode) {
  Machine a;
  auto view = a.registry.begin(PairMode{PairMode::Listen{"A"}});
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(is_uuid_v7(view->pairing_id)) << view->pairing_id;
  ASSERT_TRUE(view->code);
  EXPECT_TRUE(view->code->size() == 6 && only(*view->code, "0123456789")) << *view->code;
  ASSERT_TRUE(view->listen_addr);
  const std::string host = view->listen_addr->substr(0, view->listen_addr->rfind(':'));
  in_addr parsed{};
  EXPECT_EQ(::inet_pton(AF_INET, host.c_str(), &parsed), 1) << *view->listen_addr;
  EXPECT_TRUE(only(port_of(*view), "0123456789"));
  // The port is the listener's: a connection to it is accepted.
  net::FdStream probe = test::connect_loopback(static_cast<uint16_t>(std::stoi(port_of(*view))));
  EXPECT_GE(probe.fd(), 0);

  auto status = a.registry.status_view(view->pairing_id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, PairPhase::AwaitingPeer);
  EXPECT_FALSE(status->phrase || status->peer_fingerprint || status->peer_display_name ||
               status->error);
  // Nothing to confirm before the phrase is shown.
  EXPECT_EQ(a.registry.confirm(view->pairing_id, true).error(), pairing::kNotWaiting);

  // Connect mode gives neither an address nor a code.
  auto connect = a.registry.begin(PairMode{PairMode::Connect{"127.0.0.1:1", "123456", "A"}});
  ASSERT_TRUE(connect);
  EXPECT_FALSE(connect->listen_addr || connect->code);
  a.registry.cancel(view->pairing_id);
  a.registry.cancel(connect->pairing_id);
}

TEST(PairingRegistry, WithoutARouteOutsideTheListenAddressIsLoopback) {
  std::string address;
  std::thread([&] {
    // A network namespace of this thread alone, holding only a loopback interface that is down.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    address = pairing::local_route_address();
  }).join();
  EXPECT_EQ(address, "127.0.0.1");
}

TEST(PairingRegistry, BothConfirmTheSamePhraseAndEachKeepsTheOtherUntilItIsWritten) {
  Machine a;
  Machine b;
  auto [ida, idb] = start_pairing(a, b);
  auto sa = wait_for(a.registry, ida, shows_phrase);
  auto sb = wait_for(b.registry, idb, shows_phrase);
  ASSERT_TRUE(sa && sa->phrase && sb && sb->phrase);
  EXPECT_EQ(*sa->phrase, *sb->phrase);
  EXPECT_TRUE(is_phrase(*sa->phrase)) << *sa->phrase;
  EXPECT_EQ(sa->phase, PairPhase::AwaitingConfirmation);

  ASSERT_TRUE(a.registry.confirm(ida, true));
  EXPECT_EQ(a.registry.confirm(ida, true).error(), pairing::kNotWaiting);
  ASSERT_TRUE(b.registry.confirm(idb, true));

  // Learned, not yet written: still awaiting confirmation, with the peer shown.
  sa = wait_for(a.registry, ida, has_ended);
  sb = wait_for(b.registry, idb, has_ended);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->phase, PairPhase::AwaitingConfirmation);
  EXPECT_EQ(sa->peer_fingerprint, b.identity.fingerprint());
  EXPECT_EQ(sa->peer_display_name, "Machine B");
  EXPECT_EQ(sb->peer_fingerprint, a.identity.fingerprint());
  EXPECT_EQ(sb->peer_display_name, "Machine A");

  EXPECT_TRUE(a.persist());
  EXPECT_FALSE(a.persist());  // exactly once
  EXPECT_TRUE(b.persist());
  EXPECT_EQ(a.registry.status_view(ida)->phase, PairPhase::Done);
  EXPECT_EQ(b.registry.status_view(idb)->phase, PairPhase::Done);
  ASSERT_EQ(a.roster.size(), 1u);
  ASSERT_EQ(b.roster.size(), 1u);
  EXPECT_EQ(a.roster[0], peer_entry(b.identity, "Machine B"));
  EXPECT_EQ(b.roster[0], peer_entry(a.identity, "Machine A"));
}

TEST(PairingRegistry, RefusalsAndMismatchesEndBothSessionsWithNothingToWrite) {
  struct Case {
    const char* name;
    bool other_code;
    std::optional<bool> a_answer;  // none: A never answers
    std::optional<bool> b_answer;
    std::string_view a_error;
    std::string_view b_error;
  };
  const Case cases[] = {
      {"different codes", true, {}, {}, kUntrusted, kUntrusted},
      {"A declines", false, false, true, kDeclined, kNotConfirmed},
      {"B declines", false, true, false, kNotConfirmed, kDeclined},
      {"both decline", false, false, false, kDeclined, kDeclined},
      {"A does not answer in time", false, {}, true, kDeclined, kNotConfirmed},
  };
  PairingTimeouts t;
  t.decision = 300ms;  // only the case where A does not answer waits for it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine a(t);
    Machine b;
    uint16_t port = 0;
    auto [ida, idb] = start_pairing(a, b, c.other_code, &port);
    if (!c.other_code) {
      ASSERT_TRUE(wait_for(a.registry, ida, shows_phrase)->phrase);
      ASSERT_TRUE(wait_for(b.registry, idb, shows_phrase)->phrase);
      if (c.a_answer) {
        ASSERT_TRUE(a.registry.confirm(ida, *c.a_answer));
      }
      if (c.b_answer) {
        ASSERT_TRUE(b.registry.confirm(idb, *c.b_answer));
      }
    }
    auto sa = wait_phase(a.registry, ida, PairPhase::Failed);
    auto sb = wait_phase(b.registry, idb, PairPhase::Failed);
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(sa->error, c.a_error);
    EXPECT_EQ(sb->error, c.b_error);
    if (c.other_code) {
      EXPECT_FALSE(sa->phrase || sb->phrase);
      // One session accepts one connection: nobody can try again with another code.
      EXPECT_TRUE(listener_closes(port));
    }
    EXPECT_FALSE(sa->peer_fingerprint || sb->peer_fingerprint);
    EXPECT_FALSE(a.persist() || b.persist());
    EXPECT_TRUE(a.roster.empty() && b.roster.empty());
  }
}

TEST(PairingRegistry, NoPeerBeforeTheCodeExpires) {
  PairingTimeouts t;
  t.peer_wait = 200ms;
  Machine a(t);
  auto view = a.registry.begin(PairMode{PairMode::Listen{"A"}});
  ASSERT_TRUE(view);
  auto s = wait_phase(a.registry, view->pairing_id, PairPhase::Failed);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->error, "no peer connected before the pairing code expired");
}

TEST(PairingRegistry, CancelWhileWaitingForThePeerRemovesTheSessionAndClosesItsListener) {
  Machine a;
  auto view = a.registry.begin(PairMode{PairMode::Listen{"A"}});
  ASSERT_TRUE(view);
  a.registry.cancel(view->pairing_id);
  EXPECT_FALSE(a.registry.status_view(view->pairing_id));
  EXPECT_EQ(a.registry.confirm(view->pairing_id, true).error(), pairing::kNoSuchSession);
  EXPECT_EQ(a.registry.size(), 0u);
  EXPECT_TRUE(listener_closes(static_cast<uint16_t>(std::stoi(port_of(*view)))));
}

TEST(PairingRegistry, CancelBeforeThePhraseEndsTheExchangeAtOnce) {
  // The exchange would wait far longer than this test runs for a peer that says nothing.
  PairingTimeouts t;
  t.exchange_io = 10min;
  Machine a(t);
  auto view = a.registry.begin(PairMode{PairMode::Listen{"A"}});
  ASSERT_TRUE(view);
  net::FdStream silent = test::connect_loopback(static_cast<uint16_t>(std::stoi(port_of(*view))));
  test::set_timeouts(silent.fd(), 30s);
  // The session's first message shows that it holds the connection.
  std::array<uint8_t, 37> first{};
  ASSERT_TRUE(net::read_exact(silent, first));
  a.registry.cancel(view->pairing_id);
  // The connection ends, long before any timeout of the exchange.
  std::array<uint8_t, 1> more{};
  auto r = silent.read(more);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0u);
}

TEST(PairingRegistry, CancelWhileThePhraseIsShownDeclinesAndThePeerIsToldSo) {
  Machine a;
  Machine b;
  auto [ida, idb] = start_pairing(a, b);
  ASSERT_TRUE(wait_for(a.registry, ida, shows_phrase)->phrase);
  ASSERT_TRUE(wait_for(b.registry, idb, shows_phrase)->phrase);
  a.registry.cancel(ida);
  EXPECT_FALSE(a.registry.status_view(ida));
  EXPECT_EQ(a.registry.confirm(ida, true).error(), pairing::kNoSuchSession);
  ASSERT_TRUE(b.registry.confirm(idb, true));
  auto sb = wait_phase(b.registry, idb, PairPhase::Failed);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->error, kNotConfirmed);
  EXPECT_FALSE(a.persist() || b.persist());
}

TEST(PairingRegistry, ASessionCancelledWhileFinishedPairingsAreWrittenIsNotWritten) {
  Machine a;
  Machine b;
  Machine c;
  auto [ab, ba] = start_pairing(a, b);
  auto [ac, ca] = start_pairing(a, c);
  for (auto [r, id] :
       {std::pair{&a.registry, ab}, {&b.registry, ba}, {&a.registry, ac}, {&c.registry, ca}}) {
    ASSERT_TRUE(wait_for(*r, id, shows_phrase)->phrase);
    ASSERT_TRUE(r->confirm(id, true));
  }
  ASSERT_TRUE(wait_for(a.registry, ab, has_ended)->peer_fingerprint);
  ASSERT_TRUE(wait_for(a.registry, ac, has_ended)->peer_fingerprint);

  // The first save cancels the other session, after the sessions to visit were listed.
  std::vector<std::string> saved;
  bool first = a.registry.persist_pending([&](const core::NewRosterPeer& p) {
    saved.push_back(p.peer_id);
    a.registry.cancel(p.peer_id == b.identity.fingerprint() ? ac : ab);
    return std::expected<void, std::string>{};
  });
  EXPECT_TRUE(first);
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_FALSE(a.persist());
}

TEST(PairingRegistry, AFailedSaveFailsTheSession) {
  // Two registries with the same identity: the store refuses a machine pairing with itself.
  const crypto::Identity same = crypto::Identity::generate();
  Machine a({}, same);
  Machine b({}, same);
  auto [ida, idb] = start_pairing(a, b);
  for (auto [r, id] : {std::pair{&a.registry, ida}, {&b.registry, idb}}) {
    ASSERT_TRUE(wait_for(*r, id, shows_phrase)->phrase);
    ASSERT_TRUE(r->confirm(id, true));
  }
  ASSERT_TRUE(wait_for(a.registry, ida, has_ended)->peer_fingerprint);
  EXPECT_FALSE(a.registry.persist_pending(
      [](const core::NewRosterPeer&) -> std::expected<void, std::string> {
        return std::unexpected("storage port error: a machine cannot pair with itself");
      }));
  auto s = a.registry.status_view(ida);
  EXPECT_EQ(s->phase, PairPhase::Failed);
  EXPECT_EQ(s->error,
            "pairing succeeded but the peer could not be saved: storage port error: a machine "
            "cannot pair with itself");
  EXPECT_FALSE(a.persist());  // a failed save is not retried
}

TEST(PairingRegistry, ConnectFailuresNameTheAddress) {
  // A port nothing listens on: bound, then closed.
  uint16_t closed_port = 0;
  {
    test::LoopbackListener gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string addr;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"192.0.2.1",
       "\"192.0.2.1\" is missing a port \u2014 use the full host:port shown on the other device, "
       "e.g. 192.168.1.20:53124"},
      {"127.0.0.1:" + std::to_string(closed_port),
       "could not reach 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused"},
      {" http://127.0.0.1:" + std::to_string(closed_port) + "/ ",
       "could not reach 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused"},
  };
  Machine a;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto view = a.registry.begin(PairMode{PairMode::Connect{c.addr, "123456", "A"}});
    ASSERT_TRUE(view);
    auto s = wait_phase(a.registry, view->pairing_id, PairPhase::Failed);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->error, c.error);
  }

  // A name that does not resolve, looked up where no name server can be reached.
  std::optional<PairStatusView> unresolved;
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);  // the session thread inherits this namespace
    auto view =
        a.registry.begin(PairMode{PairMode::Connect{"no-such-host.invalid:4000", "123456", "A"}});
    ASSERT_TRUE(view);
    unresolved = wait_phase(a.registry, view->pairing_id, PairPhase::Failed);
  }).join();
  ASSERT_TRUE(unresolved);
  EXPECT_EQ(unresolved->error->rfind("could not resolve no-such-host.invalid:4000: ", 0), 0u)
      << *unresolved->error;
}

TEST(PairingRegistry, AListenerThatCannotBeBoundLeavesNoSession) {
  Machine a;
  std::optional<std::expected<proto::PairBeginView, std::string>> view;
  std::thread([&] {
    // A network namespace of this thread alone whose two ephemeral ports are both taken.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    {
      std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
      range << "40000 40001\n";
    }
    std::vector<net::FdStream> held;
    for (uint16_t port : {40000, 40001}) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(fd, 1), 0);
      held.emplace_back(fd);
    }
    view = a.registry.begin(PairMode{PairMode::Listen{"A"}});
  }).join();
  ASSERT_TRUE(view);
  ASSERT_FALSE(*view);
  EXPECT_EQ(view->error(), "could not bind a pairing listener: Address already in use");
  EXPECT_EQ(a.registry.size(), 0u);
}

// The entries of a directory under /proc/self: the open descriptors, the threads.
size_t entries_of(const char* dir) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++n;
  }
  return n;
}

// Begins a session, trying again while the registry is full: a session's place comes free just
// after its thread has recorded how it ended.
std::expected<proto::PairBeginView, std::string> begin_when_free(PairingRegistry& r,
                                                                 const PairMode& mode) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto view = r.begin(mode);
    if (view || view.error() != pairing::kTooManySessions ||
        std::chrono::steady_clock::now() > deadline) {
      return view;
    }
    std::this_thread::sleep_for(10ms);
  }
}

TEST(PairingRegistry, AtMostSixteenLiveSessionsAndOneMoreIsRefusedLeavingNothing) {
  PairingTimeouts t;
  t.poll = 10ms;
  t.exchange_io = 10min;  // the connecting sessions wait on a silent peer for the whole test
  Machine a(t);
  test::LoopbackListener silent_peer;
  const PairMode listen{PairMode::Listen{"A"}};
  const PairMode connect{
      PairMode::Connect{"127.0.0.1:" + std::to_string(silent_peer.port()), "123456", "A"}};
  // The first session connects; the others wait for their peers.
  std::vector<std::string> ids;
  for (size_t i = 0; i < pairing::kMaxLiveSessions; ++i) {
    auto view = a.registry.begin(i == 0 ? connect : listen);
    ASSERT_TRUE(view) << i << ": " << view.error();
    ids.push_back(view->pairing_id);
  }
  // The connecting session is in its exchange once its first message has arrived.
  net::FdStream peer = silent_peer.accept();
  test::set_timeouts(peer.fd(), 30s);
  std::array<uint8_t, 37> first{};
  ASSERT_TRUE(net::read_exact(peer, first));

  const size_t descriptors = entries_of("/proc/self/fd");
  const size_t threads = entries_of("/proc/self/task");
  for (const PairMode& mode : {listen, connect}) {
    auto refused = a.registry.begin(mode);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), pairing::kTooManySessions);
  }
  EXPECT_EQ(a.registry.size(), pairing::kMaxLiveSessions);
  EXPECT_EQ(entries_of("/proc/self/fd"), descriptors);
  EXPECT_EQ(entries_of("/proc/self/task"), threads);

  // A session that ended keeps answering and takes no place: its peer hangs up.
  peer.close();
  ASSERT_TRUE(wait_phase(a.registry, ids.front(), PairPhase::Failed));
  auto replacement = begin_when_free(a.registry, listen);
  ASSERT_TRUE(replacement) << replacement.error();
  auto still = a.registry.status_view(ids.front());
  ASSERT_TRUE(still);
  EXPECT_EQ(still->phase, PairPhase::Failed);
  EXPECT_EQ(still->error, "io error: failed to fill whole buffer");
  EXPECT_EQ(a.registry.begin(listen).error(), pairing::kTooManySessions);

  // A cancelled session gives its place back once its thread has noticed.
  a.registry.cancel(ids.back());
  auto after_cancel = begin_when_free(a.registry, connect);
  ASSERT_TRUE(after_cancel) << after_cancel.error();
  EXPECT_EQ(a.registry.begin(connect).error(), pairing::kTooManySessions);
  EXPECT_EQ(a.registry.size(), pairing::kMaxLiveSessions + 1);  // the ended one is still there
}

TEST(PairingRegistry, AnUnknownIdHasNoStatusCannotBeConfirmedAndIsIgnoredByCancel) {
  Machine a;
  EXPECT_FALSE(a.registry.status_view("nope"));
  EXPECT_EQ(a.registry.confirm("nope", true).error(), pairing::kNoSuchSession);
  a.registry.cancel("nope");
  EXPECT_FALSE(a.persist());
}

}  // namespace
}  // namespace yarvo::daemon
