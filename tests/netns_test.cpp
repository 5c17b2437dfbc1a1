// test-labels: netns
// test-deps: yarvo_test_netns
// The namespace harness itself: multicast across the bridge, running code inside a host, and
// leaving nothing behind.
#include "tests/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace yarvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// `ip netns add` registers each named namespace as a file under /run/netns, so a successful stat
// means the name still exists; the deletion and sweep checks rely on this instead of running ip.
bool namespace_exists(const std::string& ns) {
  struct stat st;
  return stat(("/run/netns/" + ns).c_str(), &st) == 0;
}

// A UDP socket on `port` (0: any) joined to 224.0.0.250; its bound port.
int multicast_receiver(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port goes both ways: the first receiver passes 0 and gets the kernel's choice written
  // back, and the second, in another host's namespace, binds that same number so that one datagram
  // reaches both.
  sa.sin_port = htons(*port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  ip_mreqn mreq{};
  inet_pton(AF_INET, "224.0.0.250", &mreq.imr_multiaddr);
  // if_nametoindex looks up eth0 in the calling thread's current namespace, so the caller must
  // have entered the host first; the group is then joined on that interface explicitly.
  mreq.imr_ifindex = static_cast<int>(if_nametoindex("eth0"));
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return -1;
  // Three seconds bounds each recvfrom, so a datagram that never arrives fails the test instead of
  // hanging it.
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(NetnsLab, MulticastReachesEveryHostOnTheBridge) {
  // Three hosts give the bridge layout; hosts 1 and 2 listen and host 0 sends, so both receiving
  // shows that the group crosses the bridge to more than one host.
  auto lab = NetnsLab::create(3);
  ASSERT_TRUE(lab) << lab.error();
  uint16_t port = 0;
  int receivers[2];
  for (int i = 1; i <= 2; ++i) {
    // Each Scope ends with the loop body and returns the thread, while the socket made inside
    // keeps the namespace it was created in.
    auto in = lab->enter(i);
    ASSERT_TRUE(in) << in.error();
    receivers[i - 1] = multicast_receiver(&port);
    ASSERT_GE(receivers[i - 1], 0) << i;
  }
  {
    auto in = lab->enter(0);
    ASSERT_TRUE(in) << in.error();
    // No explicit interface: the multicast route picks eth0.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "224.0.0.250", &to.sin_addr);
    ASSERT_EQ(sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4)
        << strerror(errno);
    close(fd);
  }
  // Host i holds 198.18.0.<i+1>, so the sender that both receivers see must be host 0's
  // 198.18.0.1.
  for (int fd : receivers) {
    char buf[16];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_EQ(n, 4) << strerror(errno);
    char ip[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip), "198.18.0.1");
    close(fd);
  }
}

// The host's view of its own interfaces, as "name address" lines.
std::string interface_addresses() {
  ifaddrs* list;
  // On failure the empty text makes both checks in the caller fail.
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char ip[INET6_ADDRSTRLEN];
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, ip, sizeof ip);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, ip, sizeof ip);
    } else {
      // Other families, such as link-layer entries, carry no IP address to print.
      continue;
    }
    out += std::string(a->ifa_name) + " " + ip + "\n";
  }
  freeifaddrs(list);
  return out;
}

TEST(NetnsLab, RunsCodeAndProcessesInsideAHost) {
  auto lab = NetnsLab::create(2);
  ASSERT_TRUE(lab) << lab.error();
  EXPECT_EQ(lab->run(1,
                     [] {
                       std::string a = interface_addresses();
                       bool v4 = a.find("eth0 198.18.0.2\n") != std::string::npos;
                       bool v6 = a.find("eth0 fe80:") != std::string::npos;
                       return v4 && v6 ? 7 : 1;
                     }),
            7);
  EXPECT_EQ(lab->sh(0, "ip -o addr show dev eth0 | grep -q 'inet 198.18.0.1/24'"), 0);
  // sh hands back the command's exit status as it is, so "exit 3" yields 3.
  EXPECT_EQ(lab->sh(0, "exit 3"), 3);

  // The script blocks in read until a line arrives, so the write must come before the first
  // read_line; the second line of output is ip's one-line address record.
  auto child = lab->spawn(1, {"/bin/sh", "-c", "read x; echo got $x; ip -o -4 addr show eth0"});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->write("hello\n"));
  auto deadline = Clock::now() + std::chrono::seconds(5);
  EXPECT_EQ(child->read_line(deadline), "got hello");
  auto line = child->read_line(deadline);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("198.18.0.2/24"), std::string::npos) << *line;
  // Once the script ends its output is closed, so the third read returns nothing well before the
  // shared deadline.
  EXPECT_EQ(child->read_line(deadline), std::nullopt);
  int status = child->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(NetnsLab, LeavesNoNamespaceBehind) {
  std::vector<std::string> names;
  {
    auto lab = NetnsLab::create(3);
    ASSERT_TRUE(lab) << lab.error();
    for (int i = 0; i < lab->size(); ++i) names.push_back(lab->host(i).ns);
    for (const auto& ns : names) EXPECT_TRUE(namespace_exists(ns)) << ns;
  }
  // The lab's destructor ran at the closing brace, so every host namespace must be gone.
  for (const auto& ns : names) EXPECT_FALSE(namespace_exists(ns)) << ns;

  // A namespace left by a process that died is swept; one of a live process is kept.
  pid_t dead = fork();
  // The child exits at once and is reaped, leaving a pid that no longer runs.
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  std::string stale = "yvt-" + std::to_string(dead) + "-0-h0";
  // Both names follow yvt-<pid>-<seq>-<role>; sequence 999 keeps the live one apart from the names
  // the earlier lab made under this same pid.
  std::string live = "yvt-" + std::to_string(getpid()) + "-999-h0";
  ASSERT_EQ(system(("ip netns add " + stale + " && ip netns add " + live).c_str()), 0);
  NetnsLab::sweep_stale();
  EXPECT_FALSE(namespace_exists(stale));
  EXPECT_TRUE(namespace_exists(live));
  // The sweep keeps this one because this process still runs, so the test deletes it itself.
  EXPECT_EQ(system(("ip netns del " + live).c_str()), 0);
}

}  // namespace
}  // namespace yarvo::test
