// Runs the daemon binary for end-to-end tests: each instance in a fresh, private network
// namespace (only a loopback interface, left down, so mDNS traffic never leaves it), or in a host
// of a NetnsLab where two daemons reach each other, with its own HOME and XDG data directory, and
// standard output and error captured in files. Also a minimal client for the IPC socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/identity.h"
#include "net/stream.h"
#include "net/transport.h"
#include "tests/netns.h"

namespace yarvo::test {

struct DaemonOptions;

// A private directory tree: <root>/home and <root>/xdg, whose data directory is
// <root>/xdg/yarvo. Removed with everything in it.
class DaemonHome {
 public:
  DaemonHome();
  ~DaemonHome();
  DaemonHome(const DaemonHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "xdg" / "yarvo"; }
  std::filesystem::path socket() const { return data_dir() / "yarvo.sock"; }
  // Writes config.toml in the default data directory (created as needed).
  void write_config(const std::string& text) const;
  // Places an identity file made with a cheap work factor (made once per test process for each
  // `which`: homes given different numbers get different identities) and returns the passphrase
  // that opens it.
  std::string place_identity(int which = 0) const;
  // Writes config.toml choosing the file keystore, followed by `extra_config`, places identity
  // `which`, and gives options whose environment holds the passphrase that opens it.
  DaemonOptions file_keystore(const std::string& extra_config = "", int which = 0) const;
  // Adds `peer` to the roster in the daemon's database (made when missing), as pairing would.
  [[nodiscard]] std::expected<void, std::string> add_roster_peer(
      const crypto::Identity& peer, const std::string& display_name) const;

 private:
  std::filesystem::path root_;
};

// What a running process holds, from /proc: resident memory, threads, open descriptors.
struct ProcessFigures {
  long rss_kib = 0;
  long threads = 0;
  long fds = 0;
};

struct DaemonOptions {
  std::vector<std::string> env;           // extra NAME=value entries
  bool blank_hostname = false;            // /etc/hostname reads empty for the daemon
  std::optional<uint16_t> hold_tcp_port;  // a TCP port taken in the namespace before start
  // A named network namespace (NetnsLab's) to run in instead of a private one of its own.
  std::optional<std::string> netns;
  // Files bind-mounted over others in the daemon's private mount namespace: (source, target).
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> bind_files;
  bool loopback_up = false;  // the namespace's loopback interface is up from the start
  // The data directory becomes a tmpfs of this many bytes in the daemon's own mount namespace
  // (the files already in it are copied in); the test reaches it under /proc/<pid>/root.
  std::optional<uint64_t> data_dir_tmpfs_bytes;
};

class DaemonProcess {
 public:
  [[nodiscard]] static std::expected<DaemonProcess, std::string> start(
      const DaemonHome& home, const DaemonOptions& options = {});
  // Starts the daemon and waits for its start-up lines (see wait_started).
  [[nodiscard]] static std::expected<DaemonProcess, std::string> start_ready(
      const DaemonHome& home, const DaemonOptions& options = {});
  DaemonProcess(DaemonProcess&& other) noexcept;
  DaemonProcess& operator=(DaemonProcess&&) = delete;
  // Kills and reaps the process if it still runs.
  ~DaemonProcess();

  pid_t pid() const { return pid_; }
  // Waits until standard output holds `count` lines (or the process ended); gives them.
  std::vector<std::string> wait_stdout_lines(size_t count, std::chrono::seconds limit);
  // Waits until the daemon has printed its two start-up lines; what it printed on both streams
  // when it did not within `limit`.
  [[nodiscard]] std::expected<void, std::string> wait_started(
      std::chrono::seconds limit = std::chrono::seconds(60));
  // The complete lines on standard output so far.
  std::vector<std::string> stdout_lines() const;
  // Waits until standard error holds a line containing `needle`; true when it does.
  bool wait_stderr(const std::string& needle, std::chrono::seconds limit);
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits for the exit; the exit status, or -1 on a signal or when the limit passes.
  int wait_exit(std::chrono::seconds limit);
  void signal(int sig) const;
  // A TCP connection to 127.0.0.1:port inside the daemon's network namespace, whose loopback
  // interface is brought up first; the connected socket, owned by the caller.
  [[nodiscard]] std::expected<int, std::string> connect_loopback(uint16_t port) const;
  // A finished handshake with the P2P listener at `port` as `who`, pinned to the daemon's static
  // key, over a connection from connect_loopback with 10 s time-outs; the failure's text.
  [[nodiscard]] std::expected<net::AuthenticatedChannel<net::FdStream>, std::string> handshake_as(
      uint16_t port, const crypto::Identity& who, const std::array<uint8_t, 32>& daemon_key) const;
  ProcessFigures figures() const;
  // Starts argv[0] (a full path) with its arguments inside the daemon's network namespace, with
  // its standard input and output on pipes.
  [[nodiscard]] std::expected<NetnsChild, std::string> spawn_in_namespace(
      const std::vector<std::string>& argv) const;
  // A path as the daemon sees it, through its root: inside its own mounts (a tmpfs data
  // directory) as well.
  std::filesystem::path view(const std::filesystem::path& path) const;

 private:
  DaemonProcess(pid_t pid, std::filesystem::path out, std::filesystem::path err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  pid_t pid_;
  std::filesystem::path out_;
  std::filesystem::path err_;
  std::optional<int> status_;
};

// Two daemons, one in each host of a two-host NetnsLab, each with its own identity file and
// paired with the other through its socket; they find each other over mDNS and deliver.
class PairedDaemons {
 public:
  // Each daemon starts with its entry of `options` (network namespace and passphrase aside),
  // also when it is started again.
  [[nodiscard]] static std::expected<std::unique_ptr<PairedDaemons>, std::string> create(
      uint16_t port, const std::array<DaemonOptions, 2>& options = {});

  // Starts daemon i, or starts it again after it ended or was killed.
  [[nodiscard]] std::expected<void, std::string> start(int i);
  // SIGKILL, then reaped.
  void kill(int i) { process_[i].reset(); }

  const DaemonHome& home(int i) const { return *home_[i]; }
  DaemonProcess& process(int i) { return *process_[i]; }
  const std::string& fingerprint(int i) const { return fingerprint_[i]; }
  // One request to daemon i; the reply, or an empty text.
  std::string call(int i, const std::string& method, const std::string& params = "null") const;

 private:
  PairedDaemons(NetnsLab lab, uint16_t port) : lab_(std::move(lab)), port_(port) {}
  NetnsLab lab_;
  uint16_t port_;
  std::unique_ptr<DaemonHome> home_[2] = {std::make_unique<DaemonHome>(),
                                          std::make_unique<DaemonHome>()};
  std::optional<DaemonProcess> process_[2];
  std::string fingerprint_[2];
  std::string passphrase_[2];
  std::array<DaemonOptions, 2> options_;
};

// One client connection to the IPC socket (10 s timeouts on both directions).
class IpcClient {
 public:
  [[nodiscard]] static std::expected<IpcClient, std::string> connect(
      const std::filesystem::path& socket);
  IpcClient(IpcClient&& other) noexcept;
  IpcClient& operator=(IpcClient&&) = delete;
  ~IpcClient();

  bool send_raw(const std::string& bytes);
  bool send_frame(const std::string& payload);
  // The next frame's payload; none at the end of the connection or on a timeout.
  std::optional<std::string> read_frame();
  // Sets the read timeout of later reads.
  void set_read_timeout(std::chrono::milliseconds timeout);
  // Ends both directions, so that a read blocked in another thread returns.
  void shutdown();
  void close();

 private:
  explicit IpcClient(int fd) : fd_(fd) {}
  int fd_;
};

// One request on its own connection; the reply, or none when the connection ended first.
std::optional<std::string> ipc_call(const std::filesystem::path& socket, const std::string& json);
// The text of a request of `method` with `params` (JSON text; left out when empty) under `id`.
std::string ipc_request(const std::string& method, const std::string& params = "",
                        const std::string& id = "r", int version = 1);
// One request of `method` with `params` (JSON text) on its own connection; the reply, or an empty
// text when none came.
std::string ipc_method(const std::filesystem::path& socket, const std::string& method,
                       const std::string& params = "null");
// The text of the first string member `key` in a JSON text at or after `from`, as written (escapes
// are kept).
std::string json_text(const std::string& json, const std::string& key, size_t from = 0);

// The whole file, or an empty text when it is missing or cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace yarvo::test
