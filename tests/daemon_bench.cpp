// test-deps: yarvo_test_daemon
// The running daemon, measured from outside: `status` requests per second with 1, 4 and 16
// clients at once (one connection per request) beside a minimal server on a Unix socket that
// answers the same frames with a fixed reply from four threads in a process of its own, measured
// in the same run, and the two alternated round by round for the latency of one client and the
// rate of 16; the idle resident memory beside the peak; and the time from start to the second
// start-up line, with the identity in the keychain (only where a Secret Service answers) and in
// the passphrase-encrypted file.
//
// The daemon runs in a private network namespace (root needed), so its mDNS advertisement
// settles at once: the start-up time excludes the probing a real network adds.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/daemon_harness.h"

namespace yarvo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kStatusRequest =
    R"({"ipc_protocol_version":1,"request_id":"b","request":{"method":"status"}})";
const std::string kStatusReply =
    R"({"request_id":"b","outcome":{"outcome":"ok","value":{"result":"status","value":)"
    R"({"protocol_version":2,"ipc_protocol_version":1,"discovery_ok":true,)"
    R"("transport_ok":true,"store_ok":true,"daemon_version":"1.0.1"}}}})";

std::string frame(const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         payload;
}

bool read_exact(int fd, char* dst, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::recv(fd, dst + done, len - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool read_frame(int fd, std::string& out) {
  unsigned char h[4];
  if (!read_exact(fd, reinterpret_cast<char*>(h), 4)) return false;
  uint32_t len = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  out.resize(len);
  return read_exact(fd, out.data(), len);
}

sockaddr_un address(const fs::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// One request on a new connection, as a client does it.
bool round_trip(const fs::path& socket_path, const std::string& request_frame) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = address(socket_path);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, request_frame.data(), request_frame.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request_frame.size());
  std::string reply;
  ok = ok && read_frame(fd, reply);
  ::close(fd);
  return ok;
}

// Four threads accepting on one socket; each reads one frame and writes the fixed reply. It runs
// in a process of its own, as the daemon does, so that each request crosses between two
// processes in both measurements.
class MinimalServer {
 public:
  explicit MinimalServer(fs::path path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(path_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
      std::abort();
    }
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) serve(fd);
    ::close(fd);
  }
  ~MinimalServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  [[noreturn]] static void serve(int fd) {
    const std::string reply = frame(kStatusReply);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([fd, &reply] {
        std::string request;
        for (;;) {
          int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          if (read_frame(c, request)) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
          ::close(c);
        }
      });
    }
    for (auto& t : threads) t.join();
    std::_Exit(0);
  }

  fs::path path_;
  pid_t pid_;
};

// One daemon (identity in a cheap file) for the request benchmarks, started on first use.
struct RunningDaemon {
  RunningDaemon() {
    auto d = DaemonProcess::start_ready(home, home.file_keystore());
    if (!d) std::abort();
    process.emplace(std::move(*d));
  }
  ~RunningDaemon() {
    round_trip(home.socket(), frame(R"([1,"q",["quit",null]])"));
    process->wait_exit(seconds(10));
  }
  DaemonHome home;
  std::optional<DaemonProcess> process;
};

RunningDaemon& daemon_instance() {
  static RunningDaemon d;
  return d;
}

MinimalServer& minimal_server() {
  static DaemonHome home;
  static MinimalServer server(home.root() / "minimal.sock");
  return server;
}

void run_requests(benchmark::State& state, const fs::path& socket_path) {
  const std::string request = frame(kStatusRequest);
  for (auto _ : state) {
    if (!round_trip(socket_path, request)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DaemonStatus(benchmark::State& state) {
  run_requests(state, daemon_instance().home.socket());
}
void BM_MinimalServerBaseline(benchmark::State& state) {
  run_requests(state, minimal_server().path());
}

// The daemon against the minimal server in one run, alternating: each round times `status` round
// trips of one client against each, then 16 clients at once against each. The figures are the
// medians over the rounds of the per-round ratios: the daemon's median (and 90th percentile)
// latency over the minimal server's, and the daemon's requests per second over the minimal
// server's.
void BM_StatusAgainstMinimalServer(benchmark::State& state) {
  constexpr int kRounds = 9;
  constexpr int kSingleRequests = 300;
  constexpr int kClients = 16;
  constexpr int kRequestsPerClient = 60;
  const std::string request = frame(kStatusRequest);
  const fs::path daemon_socket = daemon_instance().home.socket();
  const fs::path minimal_socket = minimal_server().path();
  std::atomic<bool> failed = false;

  struct Latency {
    double p50;
    double p90;
  };
  auto latency = [&](const fs::path& socket) {
    std::vector<double> micros;
    for (int i = 0; i < kSingleRequests; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!round_trip(socket, request)) failed = true;
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::sort(micros.begin(), micros.end());
    return Latency{micros[micros.size() / 2], micros[micros.size() * 9 / 10]};
  };
  auto requests_per_second = [&](const fs::path& socket) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < kRequestsPerClient; ++i) {
          if (!round_trip(socket, request)) failed = true;
        }
      });
    }
    for (auto& t : clients) t.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return kClients * kRequestsPerClient / elapsed.count();
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };

  std::vector<double> p50_ratio, p90_ratio, rate_ratio, daemon_p50, minimal_p50, daemon_p90,
      minimal_p90, daemon_rate, minimal_rate;
  for (auto _ : state) {
    latency(minimal_socket);  // warm-up
    latency(daemon_socket);
    for (int round = 0; round < kRounds; ++round) {
      const Latency minimal = latency(minimal_socket);
      const Latency daemon = latency(daemon_socket);
      minimal_p50.push_back(minimal.p50);
      daemon_p50.push_back(daemon.p50);
      p50_ratio.push_back(daemon.p50 / minimal.p50);
      minimal_p90.push_back(minimal.p90);
      daemon_p90.push_back(daemon.p90);
      p90_ratio.push_back(daemon.p90 / minimal.p90);
      minimal_rate.push_back(requests_per_second(minimal_socket));
      daemon_rate.push_back(requests_per_second(daemon_socket));
      rate_ratio.push_back(daemon_rate.back() / minimal_rate.back());
    }
  }
  if (failed) state.SkipWithError("a request failed");
  state.counters["p50_us_daemon"] = median(daemon_p50);
  state.counters["p50_us_minimal"] = median(minimal_p50);
  state.counters["p50_ratio"] = median(p50_ratio);
  state.counters["p90_us_daemon"] = median(daemon_p90);
  state.counters["p90_us_minimal"] = median(minimal_p90);
  state.counters["p90_ratio"] = median(p90_ratio);
  state.counters["rps16_daemon"] = median(daemon_rate);
  state.counters["rps16_minimal"] = median(minimal_rate);
  state.counters["rps16_ratio"] = median(rate_ratio);
}

// Resident memory of the daemon after it has served requests and sat idle for a second, beside
// its peak so far, which start-up sets when it derives the identity file's key (scrypt).
void BM_DaemonIdleRss(benchmark::State& state) {
  auto& d = daemon_instance();
  for (auto _ : state) std::this_thread::sleep_for(seconds(1));
  std::ifstream status("/proc/" + std::to_string(d.process->pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) state.counters["rss_kib"] = std::stod(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) state.counters["peak_rss_kib"] = std::stod(line.substr(6));
  }
}

// From start to the second start-up line, with an identity already stored, then quit.
void measure_start(benchmark::State& state, const DaemonHome& home, const DaemonOptions& options) {
  for (auto _ : state) {
    auto d = DaemonProcess::start_ready(home, options);
    if (!d) {
      state.SkipWithError(d.error().c_str());
      break;
    }
    state.PauseTiming();
    round_trip(home.socket(), frame(R"([1,"q",["quit",null]])"));
    d->wait_exit(seconds(10));
    state.ResumeTiming();
  }
}

void BM_StartUpFileKeystore(benchmark::State& state) {
  // The identity file is generated by a first start at the daemon's own work factor.
  DaemonHome home;
  home.write_config("identity_keystore = \"file\"\n");
  DaemonOptions options;
  options.env.push_back("YARVO_IDENTITY_PASSPHRASE=benchmark passphrase");
  auto first = DaemonProcess::start_ready(home, options);
  if (!first) {
    state.SkipWithError("first start failed");
    return;
  }
  round_trip(home.socket(), frame(R"([1,"q",["quit",null]])"));
  first->wait_exit(seconds(10));
  measure_start(state, home, options);
}

void BM_StartUpKeychain(benchmark::State& state) {
  if (std::system("timeout 5 gdbus introspect --session --dest org.freedesktop.secrets "
                  "--object-path /org/freedesktop/secrets >/dev/null 2>&1") != 0) {
    state.SkipWithError("no Secret Service on the session bus (run under tools/with-keyring.sh)");
    return;
  }
  DaemonHome home;
  auto first = DaemonProcess::start_ready(home);
  if (!first) {
    state.SkipWithError("first start failed");
    return;
  }
  round_trip(home.socket(), frame(R"([1,"q",["quit",null]])"));
  first->wait_exit(seconds(10));
  measure_start(state, home, {});
}

BENCHMARK(BM_MinimalServerBaseline)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DaemonStatus)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StatusAgainstMinimalServer)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonIdleRss)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpFileKeystore)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpKeychain)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace yarvo::test
