// test-deps: yarvo_test_daemon yarvo_test_support OpenSSL::SSL
// The real receive path against a TLS copy, in one run. A running daemon (in its own network
// namespace, paired with this process through a roster row) receives a file from the transfer
// core's sender over a Noise channel on loopback and keeps it as it does any item: row, payload
// file, hash check, synced payload and commit before Delivered. Beside it, a TLS 1.3
// ChaCha20-Poly1305 copy of the same bytes over loopback into a file in the same directory tree,
// synced at the end, with one process per side (libssl; the server is a child process). Each round
// runs both, in turns first, each into a new file that is removed after the round, after a sync
// that leaves no dirty pages from before; the figure is the median of the per-round ratios of the
// daemon's rate to the TLS copy's, with the lowest and highest. Each copy is timed from the connect
// to the receiver's last answer.
//
//   YARVO_BENCH_ROUNDS (default 9) and YARVO_BENCH_MIB (default 512) change the run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/sha256.h"
#include "core/transfer.h"
#include "crypto/identity.h"
#include "daemon/channel_adapter.h"
#include "store/payload.h"
#include "tests/daemon_harness.h"
#include "tests/support/items.h"
#include "tests/support/memory_store.h"

namespace yarvo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 40120;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  const uint64_t n = std::strtoull(v, nullptr, 10);
  return n > 0 ? n : fallback;
}

const uint64_t kSize = env_number("YARVO_BENCH_MIB", 512) << 20;
const int kRounds = static_cast<int>(env_number("YARVO_BENCH_ROUNDS", 9));

// The same random MiB over and over, as much as the item's size: content of any length without
// holding it.
class PatternReader : public core::ContentReader {
 public:
  PatternReader(std::shared_ptr<const core::Bytes> block, uint64_t size)
      : block_(std::move(block)), size_(size) {}
  std::expected<size_t, base::IoError> read(std::span<uint8_t> dst) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>(dst.size(), size_ - pos_));
    for (size_t done = 0; done < n;) {
      const size_t at = (pos_ + done) % block_->size();
      const size_t take = std::min(n - done, block_->size() - at);
      std::copy_n(block_->data() + at, take, dst.data() + done);
      done += take;
    }
    pos_ += n;
    return n;
  }
  std::expected<uint64_t, base::IoError> seek(uint64_t offset) override { return pos_ = offset; }
  std::expected<uint64_t, base::IoError> seek_end() override { return pos_ = size_; }

 private:
  std::shared_ptr<const core::Bytes> block_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

std::string pattern_hash(const std::shared_ptr<const core::Bytes>& block, uint64_t size) {
  base::Sha256 hash;
  for (uint64_t at = 0; at < size; at += block->size()) {
    hash.update(
        std::span(*block).first(static_cast<size_t>(std::min<uint64_t>(block->size(), size - at))));
  }
  return hash.finish_hex();
}

// The daemon side: a running daemon that has this process's identity in its roster.
struct Receiver {
  DaemonHome home;
  crypto::Identity peer = crypto::Identity::generate();
  std::optional<DaemonProcess> process;
  std::string daemon_id;
  std::array<uint8_t, 32> daemon_key{};

  bool start() {
    DaemonOptions options = home.file_keystore("listen_port = " + std::to_string(kPort) + "\n");
    if (!home.add_roster_peer(peer, "Bench peer")) return false;
    auto d = DaemonProcess::start_ready(home, options);
    if (!d) return false;
    process.emplace(std::move(*d));
    auto identity =
        ipc_call(home.socket(),
                 R"({"ipc_protocol_version":1,"request_id":"r","request":{"method":"identity"}})");
    if (!identity) return false;
    daemon_id = json_text(*identity, "fingerprint");
    auto key = crypto::identity::parse_x25519_recipient_bytes(json_text(*identity, "sealing_key"));
    if (!key) return false;
    daemon_key = *key;
    return true;
  }

  // Seconds from the connect to the daemon's Delivered for one item of kSize bytes.
  std::optional<double> send(const std::shared_ptr<const core::Bytes>& block,
                             const std::string& hash) {
    support::MemoryStore sender;
    auto item = support::outbound_item(daemon_id, core::ItemKind::File, {}, "src");
    item.size_bytes = kSize;
    item.hash_hex = hash;
    auto id = sender.create_and_enqueue_outbound(item, "local");
    if (!id) return std::nullopt;
    const auto start = Clock::now();
    auto fd = process->connect_loopback(kPort);
    if (!fd) return std::nullopt;
    net::FdStream stream(*fd);
    timeval tv{30, 0};
    ::setsockopt(stream.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(stream.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(stream.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto secret = peer.sealing_key_x25519_bytes();
    auto channel = net::transport::connect_initiator(
        std::move(stream), std::span<const uint8_t, 32>(secret.data(), 32), daemon_key,
        net::transport::accept_every_key());
    if (!channel) return std::nullopt;
    daemon::NetChannel net_channel(std::move(*channel));
    auto sent = core::transfer::send_item_reporting(
        net_channel, sender, *id, item, std::make_unique<PatternReader>(block, kSize), {});
    if (!sent) {
      std::fprintf(stderr, "send failed: %s\n", sent.error().message().c_str());
      return std::nullopt;
    }
    const double taken = std::chrono::duration<double>(Clock::now() - start).count();
    // The item stays on record; only its bytes go, as the TLS copy's do.
    auto payload = store::payload::path_for(home.data_dir() / "payloads", *id);
    std::error_code ignored;
    if (payload) fs::remove(process->view(*payload), ignored);
    return taken;
  }
};

// The TLS side: a self-signed Ed25519 certificate, made once with the openssl tool.
struct TlsCopy {
  fs::path dir;
  fs::path cert() const { return dir / "cert.pem"; }
  fs::path key() const { return dir / "key.pem"; }
  fs::path target() const { return dir / "tls-copy.bin"; }

  bool prepare() {
    const std::string command =
        "openssl req -x509 -newkey ed25519 -nodes -days 1 -subj /CN=localhost -keyout '" +
        key().string() + "' -out '" + cert().string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  static SSL_CTX* context(bool server) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, "TLS_CHACHA20_POLY1305_SHA256");
    return ctx;
  }

  // The receiving process: one connection, every byte into the file, synced, then one byte back.
  [[noreturn]] void serve(int listener) {
    SSL_CTX* ctx = context(true);
    if (SSL_CTX_use_certificate_file(ctx, cert().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key().c_str(), SSL_FILETYPE_PEM) != 1) {
      _exit(2);
    }
    int c = ::accept(listener, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) != 1) _exit(3);
    int out = ::open(target().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t total = 0;
    while (total < kSize) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) _exit(4);
      for (size_t done = 0; done < static_cast<size_t>(n);) {
        ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n) - done);
        if (w <= 0) _exit(5);
        done += static_cast<size_t>(w);
      }
      total += static_cast<uint64_t>(n);
    }
    if (::fdatasync(out) != 0) _exit(6);
    const uint8_t ack = 1;
    if (SSL_write(ssl, &ack, 1) != 1) _exit(7);
    SSL_shutdown(ssl);
    _exit(0);
  }

  // Seconds from the connect to the server's answer after its sync.
  std::optional<double> copy(const std::shared_ptr<const core::Bytes>& block) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return std::nullopt;
    }
    pid_t child = ::fork();
    if (child == 0) serve(listener);
    ::close(listener);

    SSL_CTX* ctx = context(false);
    const auto start = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::optional<double> seconds_taken;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      bool ok = SSL_connect(ssl) == 1;
      PatternReader reader(block, kSize);
      std::vector<uint8_t> buf(256 * 1024);
      while (ok) {
        auto n = reader.read(buf);
        if (!n || *n == 0) break;
        ok = SSL_write(ssl, buf.data(), static_cast<int>(*n)) == static_cast<int>(*n);
      }
      uint8_t ack = 0;
      if (ok && SSL_read(ssl, &ack, 1) == 1) {
        seconds_taken = std::chrono::duration<double>(Clock::now() - start).count();
      }
      SSL_free(ssl);
    }
    ::close(fd);
    SSL_CTX_free(ctx);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::error_code ignored;
    fs::remove(target(), ignored);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return seconds_taken;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ReceivePathAgainstTlsCopy(benchmark::State& state) {
  Receiver receiver;
  if (!receiver.start()) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  TlsCopy tls{receiver.home.root()};
  if (!tls.prepare()) {
    state.SkipWithError("no certificate (is the openssl tool installed?)");
    return;
  }
  auto block = std::make_shared<core::Bytes>(1 << 20);
  randombytes_buf(block->data(), block->size());
  std::shared_ptr<const core::Bytes> pattern = block;
  const std::string hash = pattern_hash(pattern, kSize);

  std::vector<double> daemon_rates, tls_rates, ratios;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Neither copy waits for dirty pages left by the other one or by anything else.
      auto run_tls = [&] {
        ::sync();
        return tls.copy(pattern);
      };
      auto run_daemon = [&] {
        ::sync();
        return receiver.send(pattern, hash);
      };
      std::optional<double> tls_seconds, daemon_seconds;
      if (round % 2 == 0) {
        tls_seconds = run_tls();
        daemon_seconds = run_daemon();
      } else {
        daemon_seconds = run_daemon();
        tls_seconds = run_tls();
      }
      if (!tls_seconds || !daemon_seconds) {
        state.SkipWithError("a round failed");
        return;
      }
      tls_rates.push_back(static_cast<double>(kSize) / *tls_seconds);
      daemon_rates.push_back(static_cast<double>(kSize) / *daemon_seconds);
      ratios.push_back(daemon_rates.back() / tls_rates.back());
      std::fprintf(stderr, "round %d: daemon %.0f MB/s, TLS copy %.0f MB/s, ratio %.2f\n", round,
                   daemon_rates.back() / 1e6, tls_rates.back() / 1e6, ratios.back());
    }
  }
  state.counters["daemon_MBps"] = median(daemon_rates) / 1e6;
  state.counters["tls_copy_MBps"] = median(tls_rates) / 1e6;
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

BENCHMARK(BM_ReceivePathAgainstTlsCopy)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace yarvo::test
