// A throwaway network of namespaces for tests that need real multicast between hosts. Needs root.
//
//   auto lab = yarvo::test::NetnsLab::create(2);     // hosts 0 and 1, joined by a veth pair
//   ASSERT_TRUE(lab) << lab.error();
//   {
//     auto in = lab->enter(0);                        // this thread is now in host 0
//     ASSERT_TRUE(in) << in.error();
//     start_a_server();                               // its sockets and threads stay in host 0
//   }                                                 // back in the namespace it came from
//   auto child = lab->spawn(1, {"/usr/bin/python3", "-c", "print('hi')"});
//   auto line = child->read_line(deadline);           // "hi"
//   int status = lab->run(1, [] { return 0; });       // a forked child inside host 1
//
// Layout. Every host i (0-based) is a namespace with `lo` up and one interface `eth0` (up,
// multicast on) holding 198.18.0.<i+1>/24 and an IPv6 link-local address that is usable at
// once (duplicate address detection is off), with a route 224.0.0.0/4 on eth0 so that multicast
// needs no explicit interface. Two hosts are joined directly by a veth pair; three or more hang
// on a bridge (multicast snooping off) inside an extra "switch" namespace that holds no
// addresses. The root namespace is never touched.
//
// Clean-up. Namespaces are named "yvt-<pid>-<seq>-<role>" and deleted by the destructor (so
// also when an assertion fails). A test process that crashes leaves its namespaces behind;
// `create` first deletes every "yvt-" namespace whose pid no longer runs. Children started by
// `spawn` die with the thread that started them (PR_SET_PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace yarvo::test {

struct NetnsHost {
  std::string ns;      // namespace name, as `ip netns exec` and `ip -n` take it
  std::string ifname;  // "eth0"
  std::string ipv4;    // "198.18.0.<i+1>"
};

// A process started inside a host, with its standard input and output on pipes (standard error
// is inherited). The destructor kills and reaps it if it is still running.
class NetnsChild {
 public:
  NetnsChild(pid_t pid, int in_fd, int out_fd) : pid_(pid), in_(in_fd), out_(out_fd) {}
  NetnsChild(NetnsChild&& other) noexcept;
  NetnsChild& operator=(NetnsChild&&) = delete;
  ~NetnsChild();

  pid_t pid() const { return pid_; }
  // The next line of standard output without its line feed; nothing at end of output or when
  // the deadline passes first.
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);
  bool write(const std::string& text);
  void close_stdin();
  // Waits for the child to end; its wait status.
  int wait();

 private:
  pid_t pid_;
  int in_;
  int out_;
  std::string buffered_;
};

class NetnsLab {
 public:
  // Moves the calling thread into a host's namespace for its lifetime, then back.
  class Scope {
   public:
    explicit Scope(int saved_fd) : saved_(saved_fd) {}
    Scope(Scope&& other) noexcept : saved_(other.saved_) { other.saved_ = -1; }
    Scope& operator=(Scope&&) = delete;
    ~Scope();

   private:
    int saved_;
  };

  [[nodiscard]] static std::expected<NetnsLab, std::string> create(int hosts);
  NetnsLab(NetnsLab&& other) noexcept;
  NetnsLab& operator=(NetnsLab&&) = delete;
  ~NetnsLab();

  const NetnsHost& host(int i) const { return hosts_.at(i); }
  int size() const { return static_cast<int>(hosts_.size()); }

  [[nodiscard]] std::expected<Scope, std::string> enter(int i) const;
  // Runs `command` with /bin/sh inside host i; its exit status, or -1.
  int sh(int i, const std::string& command) const;
  // Runs `fn` in a forked child inside host i; its exit code, or -1 if it did not exit normally.
  int run(int i, const std::function<int()>& fn) const;
  // Starts argv[0] (a full path) with its arguments inside host i.
  [[nodiscard]] std::expected<NetnsChild, std::string> spawn(
      int i, const std::vector<std::string>& argv) const;

  // Deletes the namespaces that processes no longer running left behind.
  static void sweep_stale();

 private:
  NetnsLab() = default;

  std::vector<NetnsHost> hosts_;
  std::vector<std::string> namespaces_;  // every namespace made, the switch included
};

}  // namespace yarvo::test
