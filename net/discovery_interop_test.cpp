// test-labels: netns interop
// test-deps: yarvo_test_netns
// Discovery against Debian's python3-zeroconf on the other end of a veth pair: it must resolve
// our record exactly, and the awkward TXT records it publishes must come out as peers the way
// DNS-SD reading rules say.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "net/discovery.h"
#include "proto/encoding.h"
#include "tests/netns.h"

namespace yarvo::net {
namespace {

using Clock = std::chrono::steady_clock;
using test::NetnsLab;

// "resolve FP": prints the SRV target, port, raw TXT record (hex) and addresses of FP's
// instance, then "end". "publish NAME:PORT:TXTHEX...": registers those instances with the
// given raw TXT records, prints "ready" and keeps them until standard input closes.
constexpr const char* kZeroconfPeer = R"PY(
import asyncio, socket, sys
from zeroconf import IPVersion, ServiceInfo, Zeroconf
from zeroconf.asyncio import AsyncZeroconf
T = "_yarvo._tcp.local."
ME = "198.18.0.2"
if sys.argv[1] == "resolve":
    zc = Zeroconf(interfaces=[ME], ip_version=IPVersion.V4Only)
    info = zc.get_service_info(T, sys.argv[2] + "." + T, timeout=8000)
    if info is not None:
        print("server", info.server)
        print("port", info.port)
        print("txt", info.text.hex())
        for a in info.parsed_addresses():
            print("addr", a)
    print("end", flush=True)
    zc.close()
else:
    async def main():
        azc = AsyncZeroconf(interfaces=[ME], ip_version=IPVersion.V4Only)
        infos = []
        for arg in sys.argv[2:]:
            name, port, txt = arg.split(":")
            infos.append(ServiceInfo(T, name + "." + T, port=int(port),
                                     properties=bytes.fromhex(txt), server=name + ".local.",
                                     addresses=[socket.inet_aton(ME)]))
        pending = await asyncio.gather(*[azc.async_register_service(i) for i in infos])
        await asyncio.gather(*pending)
        print("ready", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
        await azc.async_close()
    asyncio.run(main())
)PY";

// Runs the embedded script with `python3 -c`, where `args` become sys.argv[1:]. For example,
// {"resolve", fp} selects the resolve branch with sys.argv[2] set to fp.
std::vector<std::string> python_argv(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", "-c", kZeroconfPeer});
  return args;
}

// The strings of a raw TXT record, or nothing if a length runs past the end.
std::optional<std::vector<std::string>> split_txt(const std::vector<uint8_t>& raw) {
  std::vector<std::string> out;
  // Each string is one length byte followed by that many bytes. For example, {3,'a','b','c',0}
  // gives "abc" and "".
  for (size_t i = 0; i < raw.size();) {
    size_t n = raw[i++];
    // `i` is at most raw.size() here, so the subtraction cannot wrap. A length byte of 5 with 2
    // bytes left fails the whole parse.
    if (n > raw.size() - i) return std::nullopt;
    out.emplace_back(reinterpret_cast<const char*>(raw.data() + i), n);
    i += n;
  }
  return out;
}

std::string raw_txt(const std::vector<std::string>& strings) {
  std::string raw;
  // This is the inverse of split_txt: it prepends each string's length as one byte, then
  // hex-encodes the result for the script's bytes.fromhex.
  for (const auto& s : strings) raw += static_cast<char>(s.size()) + s;
  return proto::to_hex(proto::as_bytes(raw));
}

TEST(DiscoveryInterop, ZeroconfResolvesOurRecord) {
  const std::string fp = "89abcdef01234567";
  auto lab = NetnsLab::create(2);
  ASSERT_TRUE(lab) << lab.error();
  std::optional<Discovery> d;
  {
    // The responder made while `in` is alive belongs to namespace 0 and keeps being used after
    // this scope ends.
    auto in = lab->enter(0);
    ASSERT_TRUE(in) << in.error();
    auto created = Discovery::create();
    ASSERT_TRUE(created) << created.error().message();
    d.emplace(std::move(*created));
  }
  auto adv = d->advertise(fp, fp, 2, 47821);
  ASSERT_TRUE(adv) << adv.error().message();

  auto peer = lab->spawn(1, python_argv({"resolve", fp}));
  ASSERT_TRUE(peer) << peer.error();
  std::map<std::string, std::vector<std::string>> got;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // Each line's first word keys a list of the rest of the line. Reading stops at "end" or when
  // read_line gives nothing by the deadline.
  while (auto line = peer->read_line(deadline)) {
    if (*line == "end") break;
    auto sp = line->find(' ');
    got[line->substr(0, sp)].push_back(sp == std::string::npos ? "" : line->substr(sp + 1));
  }
  // Exactly one "server" line means the script found and printed the instance.
  ASSERT_EQ(got["server"].size(), 1u) << "zeroconf did not resolve the instance";
  EXPECT_EQ(got["server"][0], fp + ".local.");
  EXPECT_EQ(got["port"], std::vector<std::string>{"47821"});
  ASSERT_EQ(got["txt"].size(), 1u);
  auto raw = proto::from_hex(got["txt"][0]);
  ASSERT_TRUE(raw);
  auto strings = split_txt(*raw);
  ASSERT_TRUE(strings) << got["txt"][0];
  // The strings are sorted because their order within the TXT record is not part of the check.
  std::sort(strings->begin(), strings->end());
  EXPECT_EQ(*strings, (std::vector<std::string>{"fingerprint=" + fp, "protocol_version=2"}));
  EXPECT_NE(std::find(got["addr"].begin(), got["addr"].end(), "198.18.0.1"), got["addr"].end());
}

TEST(DiscoveryInterop, PeersFromZeroconfTxtRecords) {
  struct Case {
    std::string name;
    std::vector<std::string> txt;
    std::optional<std::string> fingerprint;
    std::optional<std::string> protocol_version;
  };
  // Each case is published as instance `name` on host `name`.local. The expected fields follow
  // txt_value: keys compare case-insensitively and the first duplicate wins. A missing "=" or
  // invalid UTF-8 gives an empty value, and an empty key is skipped.
  const std::vector<Case> cases = {
      {"plain", {"fingerprint=00112233aabbccdd", "protocol_version=2"}, "00112233aabbccdd", "2"},
      {"upper", {"FINGERPRINT=00112233aabbccdd", "Protocol_Version=2"}, "00112233aabbccdd", "2"},
      {"novalue", {"fingerprint", "protocol_version=2"}, "", "2"},
      {"emptyvalue", {"fingerprint=", "protocol_version="}, "", ""},
      {"badutf8",
       {"fingerprint=\xff\xfe"
        "ab",
        "protocol_version=2"},
       "",
       "2"},
      {"duplicate",
       {"fingerprint=first", "protocol_version=7", "FingerPrint=second", "protocol_version=2"},
       "first",
       "7"},
      {"missing", {"other=1"}, std::nullopt, std::nullopt},
      {"nonnumeric", {"fingerprint=x", "protocol_version=two"}, "x", "two"},
      {"emptykey", {"=oops", "fingerprint=y"}, "y", std::nullopt},
  };

  auto lab = NetnsLab::create(2);
  ASSERT_TRUE(lab) << lab.error();
  std::optional<Discovery> d;
  std::optional<BrowseEvents> events;
  {
    auto in = lab->enter(0);
    ASSERT_TRUE(in) << in.error();
    auto created = Discovery::create();
    ASSERT_TRUE(created) << created.error().message();
    d.emplace(std::move(*created));
    // Browsing starts before the peer publishes, so every instance arrives as a new one.
    auto b = d->browse();
    ASSERT_TRUE(b) << b.error().message();
    events.emplace(std::move(*b));
  }

  std::vector<std::string> args = {"publish"};
  for (size_t i = 0; i < cases.size(); ++i) {
    // Port 5000 + i ties each instance to its case, which is checked below. For example, the
    // fourth case, "emptyvalue", uses port 5003.
    args.push_back(cases[i].name + ":" + std::to_string(5000 + i) + ":" + raw_txt(cases[i].txt));
  }
  auto peer = lab->spawn(1, python_argv(args));
  ASSERT_TRUE(peer) << peer.error();
  // One ten-second deadline covers both the script's "ready" and the resolution of every case.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  ASSERT_EQ(peer->read_line(deadline), "ready");

  std::map<std::string, DiscoveredPeer> seen;
  // Later reports of an instance overwrite earlier ones, so `seen` holds the last view of each.
  // The loop ends early once every case is present.
  while (seen.size() < cases.size()) {
    auto e = events->recv_until(deadline);
    if (!e) break;
    if (auto* svc = std::get_if<ResolvedService>(&*e)) {
      seen[svc->fullname] = discovery::peer_from_resolved(*svc);
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string fullname = c.name + "._yarvo._tcp.local.";
    // The ASSERT inside the loop stops the whole test at the first unresolved case.
    ASSERT_TRUE(seen.contains(fullname)) << "not resolved";
    const DiscoveredPeer& p = seen[fullname];
    EXPECT_EQ(p.fullname, fullname);
    EXPECT_EQ(p.host, c.name + ".local.");
    EXPECT_EQ(p.port, 5000 + i);
    ASSERT_EQ(p.addresses.size(), 1u);
    // Only one address is expected, because the script registers each instance with the single
    // address it is bound to.
    EXPECT_EQ(p.addresses[0].to_string(), "198.18.0.2");
    EXPECT_EQ(p.fingerprint, c.fingerprint);
    EXPECT_EQ(p.protocol_version, c.protocol_version);
  }

  // Zeroconf's goodbyes end the instances.
  peer->close_stdin();
  std::set<std::string> removed;
  // Closing stdin ends the script's wait on standard input, and async_close withdraws the
  // instances. The browse must report every instance removed within five seconds.
  deadline = Clock::now() + std::chrono::seconds(5);
  while (removed.size() < cases.size()) {
    auto e = events->recv_until(deadline);
    if (!e) break;
    // Resolution updates that arrive meanwhile are skipped.
    if (auto* gone = std::get_if<ServiceRemoved>(&*e)) removed.insert(gone->fullname);
  }
  EXPECT_EQ(removed.size(), cases.size());
}

}  // namespace
}  // namespace yarvo::net
