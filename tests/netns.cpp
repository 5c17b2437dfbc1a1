/*
 * Builds throwaway test labs out of Linux network namespaces and runs code or programs inside
 * them. NetnsLab::create names each namespace from the prefix, the process id and a per-process
 * counter, adds them with the ip tool and wires them: one host gets only loopback, two hosts share
 * one veth pair, and three or more hang off a bridge in an extra switch namespace. enter moves the
 * calling thread in for the life of a Scope, run and sh fork a child that joins a host, and spawn
 * starts a program there with pipes held by NetnsChild. The lab's destructor deletes the
 * namespaces it added, and sweep_stale removes those of processes that no longer exist.
 */
#include "tests/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace yarvo::test {
namespace {

// The pid after this prefix is what sweep_stale tests for liveness; in "yvt-4242-0-h1", strtol
// stops at the dash and yields 4242.
constexpr std::string_view kPrefix = "yvt-";
constexpr const char* kNetnsDir = "/run/netns/";

// Gives labs made by the same process distinct names.
std::atomic<int> next_lab{0};

// Runs a shell command line; its output when it fails.
std::expected<void, std::string> run_command(const std::string& command) {
  // Stderr is merged into the pipe so the error text carries the command's own messages; pclose
  // reports nonzero for a nonzero exit or a signal.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return std::unexpected("popen failed: " + command);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (status != 0) return std::unexpected(command + ": " + out);
  return {};
}

// Without O_CREAT this only writes files that already exist, such as sysctl entries; a short write
// counts as failure.
bool write_file(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

int open_namespace(const std::string& ns) {
  return open((kNetnsDir + ns).c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

// The moved-from child gets -1 everywhere so its destructor neither closes descriptors nor kills
// the process.
NetnsChild::NetnsChild(NetnsChild&& other) noexcept
    : pid_(other.pid_), in_(other.in_), out_(other.out_), buffered_(std::move(other.buffered_)) {
  other.pid_ = -1;
  other.in_ = -1;
  other.out_ = -1;
}

// Kills and reaps a child that wait has not already collected, so no process or zombie outlives
// the object.
NetnsChild::~NetnsChild() {
  close_stdin();
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Returns whole lines without the newline and keeps a partial line in buffered_ for the next call;
// each poll waits only the time left. After end of file or a read error out_ is closed, and a
// trailing line without a newline is never returned.
std::optional<std::string> NetnsChild::read_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remainder is truncated to milliseconds, so under 1 ms left ends the wait.
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

// Retries partial writes and EINTR; false once stdin is closed or a write fails.
bool NetnsChild::write(const std::string& text) {
  if (in_ < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void NetnsChild::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Clearing pid_ keeps the destructor from signalling a reaped pid; the raw status is left for the
// caller to decode.
int NetnsChild::wait() {
  if (pid_ <= 0) return -1;
  int status = -1;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

// saved_ is the namespace the thread was in before enter.
NetnsLab::Scope::~Scope() {
  if (saved_ < 0) return;
  // Failing to come back would leave the test thread in a namespace about to vanish.
  if (setns(saved_, CLONE_NEWNET) != 0) abort();
  close(saved_);
}

// Only ESRCH marks a pid as dead; EPERM counts as alive. Names are gathered first and deleted
// after closedir so the directory isn't changed while it is read.
void NetnsLab::sweep_stale() {
  DIR* dir = opendir(kNetnsDir);
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kPrefix)) continue;
    long pid = std::strtol(std::string(name.substr(kPrefix.size())).c_str(), nullptr, 10);
    if (pid <= 0) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.emplace_back(name);
  }
  closedir(dir);
  for (const auto& ns : stale) (void)run_command("ip netns del " + ns);
}

// Each added namespace goes into namespaces_ at once, so an early error return destroys lab and
// deletes what was already made.
std::expected<NetnsLab, std::string> NetnsLab::create(int hosts) {
  if (hosts < 1) return std::unexpected("a lab needs at least one host");
  sweep_stale();
  NetnsLab lab;
  std::string base = std::string(kPrefix) + std::to_string(getpid()) + "-" +
                     std::to_string(next_lab.fetch_add(1)) + "-";
  auto add_ns = [&](const std::string& name) -> std::expected<void, std::string> {
    auto r = run_command("ip netns add " + name);
    if (r) lab.namespaces_.push_back(name);
    return r;
  };
  for (int i = 0; i < hosts; ++i) {
    NetnsHost h{base + "h" + std::to_string(i), "eth0", "198.18.0." + std::to_string(i + 1)};
    if (auto r = add_ns(h.ns); !r) return std::unexpected(r.error());
    lab.hosts_.push_back(std::move(h));
  }
  // Addresses on links created from now on skip duplicate address detection.
  for (int i = 0; i < hosts; ++i) {
    auto in = lab.enter(i);
    if (!in) return std::unexpected(in.error());
    // /proc/sys/net shows the sysctls of the caller's namespace, hence entering each host; the
    // Scope takes the thread back at the end of each pass.
    for (const char* conf : {"all", "default"}) {
      std::string path = std::string("/proc/sys/net/ipv6/conf/") + conf + "/accept_dad";
      if (!write_file(path, "0")) return std::unexpected("cannot write " + path);
    }
  }
  std::string sw;
  // Multicast snooping is off so multicast traffic reaches every bridge port.
  if (hosts >= 3) {
    sw = base + "sw";
    if (auto r = add_ns(sw); !r) return std::unexpected(r.error());
    if (auto r =
            run_command("ip -n " + sw + " link add br0 type bridge mcast_snooping 0 && ip -n " +
                        sw + " link set br0 up");
        !r)
      return std::unexpected(r.error());
  }
  for (int i = 0; i < hosts; ++i) {
    const NetnsHost& h = lab.hosts_[i];
    std::string cmd;
    if (hosts == 2 && i == 1) {
      // eth0 was made together with host 0's.
    } else if (hosts == 2) {
      cmd = "ip link add eth0 netns " + h.ns + " type veth peer name eth0 netns " +
            lab.hosts_[1].ns + " && ";
    } else if (hosts >= 3) {
      std::string port = "p";
      port += std::to_string(i);
      // Host i's peer end sits in the switch as p followed by i, e.g. p2, enslaved to br0.
      cmd = "ip link add eth0 netns " + h.ns + " type veth peer name " + port + " netns " + sw +
            " && ip -n " + sw + " link set " + port + " master br0 up && ";
    }
    cmd += "ip -n " + h.ns + " link set lo up";
    if (hosts >= 2) {
      cmd += " && ip -n " + h.ns + " addr add " + h.ipv4 + "/24 dev eth0 && ip -n " + h.ns +
             " link set eth0 multicast on up && ip -n " + h.ns + " route add 224.0.0.0/4 dev eth0";
    }
    if (auto r = run_command(cmd); !r) return std::unexpected(r.error());
  }
  return lab;
}

// Clearing the source's list stops its destructor from deleting namespaces now owned here.
NetnsLab::NetnsLab(NetnsLab&& other) noexcept
    : hosts_(std::move(other.hosts_)), namespaces_(std::move(other.namespaces_)) {
  other.namespaces_.clear();
}

NetnsLab::~NetnsLab() {
  for (const auto& ns : namespaces_) (void)run_command("ip netns del " + ns);
}

std::expected<NetnsLab::Scope, std::string> NetnsLab::enter(int i) const {
  // setns moves only the calling thread, so the thread's own namespace is what must be saved.
  int saved = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (saved < 0)
    return std::unexpected(std::string("cannot open own namespace: ") + strerror(errno));
  int target = open_namespace(host(i).ns);
  if (target < 0 || setns(target, CLONE_NEWNET) != 0) {
    std::string err = std::string("cannot enter ") + host(i).ns + ": " + strerror(errno);
    if (target >= 0) close(target);
    close(saved);
    return std::unexpected(err);
  }
  close(target);
  return Scope(saved);
}

int NetnsLab::sh(int i, const std::string& command) const {
  return run(i, [&] {
    // execl returns only on failure, and 127 then becomes the exit status.
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
}

// Flushing before fork keeps buffered stdio from being written twice. Returns the child's exit
// code (126 if it could not join), or -1 when the namespace can't be opened, fork fails or the
// child dies of a signal.
int NetnsLab::run(int i, const std::function<int()>& fn) const {
  int target = open_namespace(host(i).ns);
  if (target < 0) return -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(target);
    return -1;
  }
  if (pid == 0) {
    if (setns(target, CLONE_NEWNET) != 0) _exit(126);
    _exit(fn());
  }
  close(target);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pipes are O_CLOEXEC; dup2 makes flagless copies on 0 and 1, so only those survive exec.
std::expected<NetnsChild, std::string> NetnsLab::spawn(int i,
                                                       const std::vector<std::string>& argv) const {
  if (argv.empty()) return std::unexpected("nothing to run");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int target = open_namespace(host(i).ns);
  if (target < 0) return std::unexpected("cannot open " + host(i).ns + ": " + strerror(errno));
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(target);
    return std::unexpected(std::string("pipe: ") + strerror(errno));
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(target);
    close(in[0]);
    close(in[1]);
    return std::unexpected(std::string("pipe: ") + strerror(errno));
  }
  fflush(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The child dies with the test process; the getppid check catches a parent that died before
    // prctl took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125);
    if (setns(target, CLONE_NEWNET) != 0) _exit(126);
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(args[0], args.data());
    _exit(127);
  }
  // errno is saved before the close calls can overwrite it.
  int err = errno;
  close(target);
  // With the child's ends closed here, the child sees end of file after close_stdin and read_line
  // sees it when the child exits.
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return std::unexpected(std::string("fork: ") + strerror(err));
  }
  return NetnsChild(pid, in[1], out[0]);
}

}  // namespace yarvo::test
