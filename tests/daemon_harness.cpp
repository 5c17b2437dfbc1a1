/*
 * Runs the daemon binary as a child process in its own network and mount namespaces and drives it
 * from tests. DaemonHome owns a temporary root holding the daemon's data directory, config,
 * identity file and roster database. DaemonProcess::start builds the child's environment, forks,
 * sets up namespaces, mounts and sockets, then execs the daemon with standard output and error
 * sent to files under that root, which the other methods poll. Tests reach the daemon through
 * /proc/<pid>: its network namespace for TCP, its root for the IPC socket, where IpcClient
 * exchanges 4-byte big-endian length-prefixed frames. PairedDaemons starts two daemons on a
 * two-host NetnsLab and pairs each with the other over IPC.
 */
#include "tests/daemon_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "crypto/identity_store.h"
#include "proto/encoding.h"
#include "store/connection.h"
#include "store/roster.h"

extern char** environ;

namespace yarvo::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassphrase = "end-to-end passphrase";

// Returns only lines ended by '\n', so a line still being written is not counted: "a\nb" gives
// {"a"}.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Identity files at a low work factor, made once each and copied into data directories.
const std::string& cheap_identity_file(int which) {
  static std::mutex mu;
  static std::map<int, std::string> made;
  std::lock_guard lock(mu);
  auto [it, fresh] = made.try_emplace(which);
  if (!fresh) return it->second;
  // mkdtemp replaces the X's inside dir's own buffer, so dir then names the created directory.
  std::string dir = (fs::temp_directory_path() / "yarvo-e2e-id-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return it->second;
  crypto::KeyBackend backend(crypto::KeyBackend::File{
      dir, crypto::SecretBytes::copy_of(std::string_view(kPassphrase)), 10});
  if (crypto::identity::load_or_generate_with(backend)) {
    it->second = read_file(fs::path(dir) / crypto::kIdentityFileName);
  }
  fs::remove_all(dir);
  return it->second;
}

// Sets IFF_UP on "lo" of the calling thread's network namespace. Only system calls, so that a
// forked child may use it.
bool bring_loopback_up() {
  // Any socket serves as a handle for interface ioctls.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Flags are read first so that setting IFF_UP keeps the others; if the read fails the write is
  // skipped.
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

}  // namespace

// Gives an empty string when the read fails or yields nothing, so a missing file and an empty one
// look the same to callers.
std::string read_file(const fs::path& path) {
  auto text = base::read_file<std::string>(path, std::numeric_limits<uintmax_t>::max());
  return text && *text ? std::move(**text) : std::string();
}

DaemonHome::DaemonHome() {
  std::string dir = (fs::temp_directory_path() / "yarvo-e2e-XXXXXX").string();
  // root_ is set only when the directory was created.
  if (::mkdtemp(dir.data()) != nullptr) root_ = dir;
  fs::create_directories(root_ / "home");
}

DaemonHome::~DaemonHome() {
  // The error_code overload keeps the destructor from throwing.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void DaemonHome::write_config(const std::string& text) const {
  fs::create_directories(data_dir());
  // The temporary stream writes and closes at the end of the statement, replacing any earlier
  // config.
  std::ofstream(data_dir() / "config.toml", std::ios::binary) << text;
}

// The same `which` copies identical identity bytes, so homes given the same number share one
// identity; the returned passphrase decrypts it.
std::string DaemonHome::place_identity(int which) const {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / crypto::kIdentityFileName, std::ios::binary)
      << cheap_identity_file(which);
  return kPassphrase;
}

// The keystore line comes first with extra_config appended; the passphrase reaches the daemon only
// through the environment variable.
DaemonOptions DaemonHome::file_keystore(const std::string& extra_config, int which) const {
  write_config("identity_keystore = \"file\"\n" + extra_config);
  DaemonOptions options;
  options.env.push_back("YARVO_IDENTITY_PASSPHRASE=" + place_identity(which));
  return options;
}

std::expected<void, std::string> DaemonHome::add_roster_peer(
    const crypto::Identity& peer, const std::string& display_name) const {
  fs::create_directories(data_dir());
  auto conn = store::connection::open(data_dir() / "yarvo.sqlite");
  if (!conn) return std::unexpected(conn.error().message());
  auto added = store::roster::insert_peer(*conn, peer.fingerprint(), display_name,
                                          proto::to_hex(peer.signing_public_key()),
                                          peer.public_identity().recipient);
  if (!added) return std::unexpected(added.error().message());
  return {};
}

std::expected<DaemonProcess, std::string> DaemonProcess::start(const DaemonHome& home,
                                                               const DaemonOptions& options) {
  // A per-call number gives each start its own output files, so a restart in the same home keeps
  // earlier output.
  static int sequence = 0;
  int n = ++sequence;
  fs::path out = home.root() / ("stdout-" + std::to_string(n));
  fs::path err = home.root() / ("stderr-" + std::to_string(n));
  std::string binary = std::string(YARVO_BINARY_DIR) + "/daemon/yarvo-daemon";

  // Everything the child needs is prepared before fork: it only makes system calls.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Proxy variables would steer the daemon's HTTPS requests out of its namespace.
    const bool proxy = entry.starts_with("http_proxy=") || entry.starts_with("HTTP_PROXY=") ||
                       entry.starts_with("https_proxy=") || entry.starts_with("HTTPS_PROXY=") ||
                       entry.starts_with("all_proxy=") || entry.starts_with("ALL_PROXY=");
    // HOME, XDG_DATA_HOME and YARVO_* are dropped from the inherited environment so that only the
    // values set below and options.env, appended last, reach the daemon.
    if (proxy || entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME=") ||
        entry.starts_with("YARVO_")) {
      continue;
    }
    env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + (home.root() / "home").string());
  env_text.push_back("XDG_DATA_HOME=" + (home.root() / "xdg").string());
  for (const auto& e : options.env) env_text.push_back(e);
  std::vector<char*> envp;
  // envp points into env_text's strings, so env_text must not change until execve.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {binary.data(), nullptr};
  // Recorded so the child can tell whether its parent died before the death signal was armed.
  const pid_t parent = ::getpid();
  int netns_fd = -1;
  if (options.netns) {
    netns_fd = ::open(("/run/netns/" + *options.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (netns_fd < 0) {
      return std::unexpected("open namespace " + *options.netns + ": " + std::strerror(errno));
    }
  }

  // What a tmpfs over the data directory would hide, read now: after fork only plain system
  // calls are safe.
  const std::string data_dir = home.data_dir().string();
  // Built even when no tmpfs is wanted; it is then unused.
  const std::string tmpfs_options =
      "size=" + std::to_string(options.data_dir_tmpfs_bytes.value_or(0)) + ",mode=0700";
  std::vector<std::pair<std::string, std::string>> kept_files;
  if (options.data_dir_tmpfs_bytes) {
    std::error_code ec;
    // Only regular files directly in the data directory are kept; subdirectories are not, and an
    // iteration error just leaves the list short.
    for (const auto& entry : fs::directory_iterator(home.data_dir(), ec)) {
      if (entry.is_regular_file()) {
        kept_files.emplace_back(entry.path().string(), read_file(entry.path()));
      }
    }
  }
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    // Output files are opened before any namespace change, so they land in the host's view of the
    // home root.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Each setup step exits with its own code (118 to 127) so a failed start can be traced from
    // the exit status.
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(120);
    // With a named namespace the child joins it and only gets a private mount namespace; otherwise
    // it gets a fresh network namespace too, whose lo starts down.
    if (netns_fd >= 0 ? ::setns(netns_fd, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0
                      : ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      ::_exit(121);
    }
    // Making / recursively private keeps the mounts below from propagating back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(122);
    if (options.data_dir_tmpfs_bytes) {
      // The tmpfs hides the files already in the data directory, so each kept file is written back
      // into it.
      if (::mount("tmpfs", data_dir.c_str(), "tmpfs", 0, tmpfs_options.c_str()) != 0) ::_exit(126);
      for (const auto& [path, bytes] : kept_files) {
        int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (f < 0 || ::write(f, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
          ::_exit(127);
        }
        ::close(f);
      }
    }
    // The bind over /etc/hostname is seen only in the child's mount namespace.
    if (options.blank_hostname &&
        ::mount("/dev/null", "/etc/hostname", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(123);
    }
    for (const auto& [source, target] : options.bind_files) {
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(118);
    }
    if (options.loopback_up && !bring_loopback_up()) ::_exit(119);
    // The socket has no SOCK_CLOEXEC, so it survives execve and keeps the port taken inside the
    // namespace; the zeroed address binds every local address.
    if (options.hold_tcp_port) {
      // Held by the daemon process itself (the descriptor survives exec): taken all the same.
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(*options.hold_tcp_port);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::listen(s, 1) != 0) {
        ::_exit(124);
      }
    }
    // fork and execve keep the signal mask, so every signal is unblocked before the daemon starts.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, envp.data());
    ::_exit(125);
  }
  // The child already holds its own copy of the namespace descriptor.
  if (netns_fd >= 0) ::close(netns_fd);
  return DaemonProcess(pid, out, err);
}

std::expected<DaemonProcess, std::string> DaemonProcess::start_ready(const DaemonHome& home,
                                                                     const DaemonOptions& options) {
  // If the daemon does not print its start-up lines, d is destroyed on return, which kills and
  // reaps the child.
  auto d = start(home, options);
  if (!d) return d;
  if (auto started = d->wait_started(); !started) return std::unexpected(started.error());
  return d;
}

DaemonProcess::DaemonProcess(DaemonProcess&& other) noexcept
    : pid_(other.pid_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(other.status_) {
  // A pid of -1 stops the moved-from destructor from killing the process.
  other.pid_ = -1;
}

DaemonProcess::~DaemonProcess() {
  // A process already reaped by wait_exit is left alone; otherwise it is killed and waited for so
  // no zombie remains.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

// Polls every 10 ms until count lines exist, the process has ended, or the deadline passes, and
// returns whatever lines it has, so callers must check the size.
std::vector<std::string> DaemonProcess::wait_stdout_lines(size_t count,
                                                          std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lines = split_lines(stdout_text());
    bool ended = status_.has_value() || ::waitpid(pid_, nullptr, WNOHANG | WNOWAIT) == pid_;
    if (lines.size() >= count || ended || std::chrono::steady_clock::now() > deadline) {
      return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<void, std::string> DaemonProcess::wait_started(std::chrono::seconds limit) {
  // Two complete stdout lines count as a finished start-up.
  if (wait_stdout_lines(2, limit).size() >= 2) return {};
  return std::unexpected("the daemon did not print its start-up lines; standard output:\n" +
                         stdout_text() + "standard error:\n" + stderr_text());
}

std::vector<std::string> DaemonProcess::stdout_lines() const { return split_lines(stdout_text()); }

// Polls every 20 ms; the check after the loop catches text that arrived at the deadline.
bool DaemonProcess::wait_stderr(const std::string& needle, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderr_text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return stderr_text().find(needle) != std::string::npos;
}

std::expected<int, std::string> DaemonProcess::connect_loopback(uint16_t port) const {
  // A thread of its own enters the namespace: the socket stays in it, the test's threads don't.
  std::expected<int, std::string> result = std::unexpected(std::string("not run"));
  // setns changes only the calling thread, so a short-lived thread enters the daemon's namespace
  // and the socket it creates stays there; join finishes before the captured result is read.
  std::thread([&] {
    auto fail = [&](const char* what) {
      result = std::unexpected(std::string(what) + ": " + std::strerror(errno));
    };
    int ns = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return fail("open namespace");
    int entered = ::setns(ns, CLONE_NEWNET);
    ::close(ns);
    if (entered != 0) return fail("setns");
    // lo is brought up in case the daemon's namespace still has it down.
    if (!bring_loopback_up()) return fail("bring up lo");
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      fail("connect");
      ::close(s);
      return;
    }
    result = s;
  }).join();
  return result;
}

std::expected<net::AuthenticatedChannel<net::FdStream>, std::string> DaemonProcess::handshake_as(
    uint16_t port, const crypto::Identity& who, const std::array<uint8_t, 32>& daemon_key) const {
  auto fd = connect_loopback(port);
  if (!fd) return std::unexpected(fd.error());
  net::FdStream stream(*fd);
  // Ten-second send and receive timeouts make a stalled handshake fail instead of hanging the
  // test.
  timeval tv{10, 0};
  ::setsockopt(stream.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(stream.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The caller's X25519 sealing key is the initiator's static secret and daemon_key the responder
  // key it expects.
  auto secret = who.sealing_key_x25519_bytes();
  auto channel = net::transport::connect_initiator(std::move(stream),
                                                   std::span<const uint8_t, 32>(secret.data(), 32),
                                                   daemon_key, net::transport::accept_every_key());
  if (!channel) return std::unexpected(channel.error().message());
  return std::move(*channel);
}

// Maps a path as the daemon sees it to the host: "/tmp/x/sock" becomes "/proc/42/root/tmp/x/sock"
// for pid 42, reaching tmpfs and bind mounts visible only in its mount namespace.
fs::path DaemonProcess::view(const fs::path& path) const {
  return fs::path("/proc/" + std::to_string(pid_) + "/root") / path.relative_path();
}

ProcessFigures DaemonProcess::figures() const {
  ProcessFigures f;
  const fs::path proc = "/proc/" + std::to_string(pid_);
  // VmRSS is in kiB and stol skips the padding after the label; if the process is gone the text is
  // empty and the fields keep their defaults.
  std::istringstream status(read_file(proc / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stol(line.substr(8));
  }
  std::error_code ec;
  // Counts open descriptors as entries of /proc/<pid>/fd, stopping quietly on an error.
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

std::expected<NetnsChild, std::string> DaemonProcess::spawn_in_namespace(
    const std::vector<std::string>& argv) const {
  // A copy gives writable buffers for execv's pointers; argv[0] must be a path because execv does
  // not search PATH.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const std::string ns_path = "/proc/" + std::to_string(pid_) + "/ns/net";
  int in[2], out[2];
  // The pipes are close-on-exec, but dup2 clears that on descriptors 0 and 1, so only those copies
  // reach the program.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(std::string("pipe"));
  }
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    int ns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(121);
    // in feeds the child's standard input and out carries its standard output; the parent keeps
    // in[1] to write and out[0] to read.
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) ::_exit(120);
    ::execv(argp[0], argp.data());
    ::_exit(125);
  }
  ::close(in[0]);
  ::close(out[1]);
  return NetnsChild(child, in[1], out[0]);
}

std::string DaemonProcess::stdout_text() const { return read_file(out_); }
std::string DaemonProcess::stderr_text() const { return read_file(err_); }

// Returns the exit code, or -1 on timeout or a signal death; once status_ is set, later calls
// return at once and the destructor skips the kill.
int DaemonProcess::wait_exit(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
}

void DaemonProcess::signal(int sig) const { ::kill(pid_, sig); }

std::expected<IpcClient, std::string> IpcClient::connect(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Paths longer than sun_path are cut to fit, leaving room for the terminating zero.
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("connect " + socket.string() + ": " + why);
  }
  // Fifteen-second timeouts turn a silent daemon into a failed send or read.
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return IpcClient(fd);
}

IpcClient::IpcClient(IpcClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

IpcClient::~IpcClient() { close(); }

void IpcClient::shutdown() {
  // Ends both directions for the peer while keeping the descriptor until close.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void IpcClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool IpcClient::send_raw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into a false return instead of SIGPIPE; short sends are
    // resumed where they stopped.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool IpcClient::send_frame(const std::string& payload) {
  // The length goes big-endian in four bytes: 300 bytes gives 00 00 01 2C.
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string header = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8), static_cast<char>(n)};
  return send_raw(header + payload);
}

void IpcClient::set_read_timeout(std::chrono::milliseconds timeout) {
  // The count is split into seconds and microseconds: 1500 ms gives 1 s and 500000 us.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Gives nullopt on end of stream, an error or a timeout, including one in the middle of a frame.
std::optional<std::string> IpcClient::read_frame() {
  auto read_exact = [&](char* dst, size_t len) {
    size_t done = 0;
    while (done < len) {
      ssize_t n = ::recv(fd_, dst + done, len - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  unsigned char header[4];
  if (!read_exact(reinterpret_cast<char*>(header), 4)) return std::nullopt;
  uint32_t len = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                 (uint32_t{header[2]} << 8) | header[3];
  std::string payload(len, '\0');
  if (!read_exact(payload.data(), len)) return std::nullopt;
  return payload;
}

std::optional<std::string> ipc_call(const fs::path& socket, const std::string& json) {
  // One connection per call; it closes when client goes out of scope.
  auto client = IpcClient::connect(socket);
  if (!client || !client->send_frame(json)) return std::nullopt;
  return client->read_frame();
}

std::expected<std::unique_ptr<PairedDaemons>, std::string> PairedDaemons::create(
    uint16_t port, const std::array<DaemonOptions, 2>& options) {
  auto lab = NetnsLab::create(2);
  if (!lab) return std::unexpected(lab.error());
  // Both daemons are started before pairing because each pair_complete needs the other daemon's
  // identity and fingerprint.
  std::unique_ptr<PairedDaemons> pair(new PairedDaemons(std::move(*lab), port));
  pair->options_ = options;
  for (int i = 0; i < 2; ++i) {
    if (auto started = pair->start(i); !started) return std::unexpected(started.error());
  }
  for (int i = 0; i < 2; ++i) {
    const int other = 1 - i;
    const std::string identity = pair->call(other, "identity");
    // Daemon i is told the other's fingerprint, keys and a display name "Peer <other>"; only a
    // reply containing "result":"ack" counts as success.
    const std::string reply =
        pair->call(i, "pair_complete",
                   R"({"peer_id":")" + pair->fingerprint_[other] + R"(","display_name":"Peer )" +
                       std::to_string(other) + R"(","signing_key_hex":")" +
                       json_text(identity, "signing_key_hex") + R"(","sealing_key":")" +
                       json_text(identity, "sealing_key") + R"("})");
    if (reply.find(R"("result":"ack")") == std::string::npos) {
      return std::unexpected("pairing " + std::to_string(i) + ": " + reply);
    }
  }
  return pair;
}

std::expected<void, std::string> PairedDaemons::start(int i) {
  // Resetting first kills any earlier daemon, so a restart reuses the same home and port.
  process_[i].reset();
  const DaemonHome& home = *home_[i];
  home.write_config("identity_keystore = \"file\"\nlisten_port = " + std::to_string(port_) + "\n");
  // The identity is placed only once and its passphrase kept, so restarts keep the same identity;
  // using i as the number gives the two daemons different ones.
  if (passphrase_[i].empty()) passphrase_[i] = home.place_identity(i);
  DaemonOptions options = options_[i];
  options.netns = lab_.host(i).ns;
  options.env.push_back("YARVO_IDENTITY_PASSPHRASE=" + passphrase_[i]);
  auto d = DaemonProcess::start_ready(home, options);
  if (!d) return std::unexpected("daemon " + std::to_string(i) + ": " + d.error());
  process_[i].emplace(std::move(*d));
  // Index 1 exists because start_ready returned only after two lines.
  if (process_[i]->stdout_lines()[1] != "transport_ok=true discovery_ok=true") {
    return std::unexpected("daemon " + std::to_string(i) + " did not start: " +
                           process_[i]->stdout_text() + process_[i]->stderr_text());
  }
  fingerprint_[i] = json_text(call(i, "identity"), "fingerprint");
  if (fingerprint_[i].empty()) return std::unexpected("daemon " + std::to_string(i) + " has no id");
  return {};
}

std::string PairedDaemons::call(int i, const std::string& method, const std::string& params) const {
  // Gives an empty string when the daemon is not running or the call fails.
  if (!process_[i]) return {};
  return ipc_method(process_[i]->view(home_[i]->socket()), method, params);
}

std::string ipc_method(const fs::path& socket, const std::string& method,
                       const std::string& params) {
  // A failed call gives an empty string.
  return ipc_call(socket, ipc_request(method, params)).value_or("");
}

std::string ipc_request(const std::string& method, const std::string& params, const std::string& id,
                        int version) {
  // Method and id are inserted without escaping and params as raw JSON: method "identity", id "x",
  // version 1 and no params give
  // {"ipc_protocol_version":1,"request_id":"x","request":{"method":"identity"}}.
  std::string text = R"({"ipc_protocol_version":)" + std::to_string(version) +
                     R"(,"request_id":")" + id + R"(","request":{"method":")" + method + "\"";
  if (!params.empty()) text += R"(,"params":)" + params;
  return text + "}}";
}

std::string json_text(const std::string& json, const std::string& key, size_t from) {
  // Matches only "key":" with no space around the colon, at or after from, and returns the raw
  // text up to the next unescaped quote, escapes undecoded: {"a":"x\"y"} with key a gives x\"y; an
  // absent key gives an empty string.
  const std::string open = "\"" + key + "\":\"";
  size_t at = json.find(open, from);
  if (at == std::string::npos) return {};
  at += open.size();
  size_t end = at;
  while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
  return json.substr(at, end - at);
}

}  // namespace yarvo::test
