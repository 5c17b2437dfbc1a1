// Throughput of the authenticated channel over loopback TCP with the largest messages, next to a
// plain TCP copy of the same bytes in the same run. Each iteration moves one batch of messages
// and waits for the receiver's one-byte acknowledgement, so nothing is left in socket buffers
// when the clock stops. The channel benchmark reports its rate as a fraction of the plain copy's.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <thread>

#include "net/transport.h"
#include "tests/support/loopback_tcp.h"

namespace yarvo::net {
namespace {

constexpr std::size_t kMessage = transport::kMaxPlaintextBytes;  // 65,519 bytes
constexpr int kBatch = 256;                                      // about 16 MiB per iteration

double g_plain_bytes_per_second = 0;

std::vector<std::uint8_t> payload() {
  std::vector<std::uint8_t> b(kMessage);
  randombytes_buf(b.data(), b.size());
  return b;
}

// Runs `batch` for every iteration and returns the bytes per second over the whole loop.
template <class Batch>
double run(benchmark::State& state, Batch batch) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) batch();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double bytes = static_cast<double>(state.iterations()) * kBatch * kMessage;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  return bytes / elapsed.count();
}

// Both benchmarks turn Nagle's algorithm off, as the daemon does on its peer connections.
std::pair<FdStream, FdStream> connected_pair() {
  auto pair = test::tcp_pair();
  test::set_nodelay(pair.first.fd());
  test::set_nodelay(pair.second.fd());
  return pair;
}

void BM_PlainTcpCopy(benchmark::State& state) {
  auto [sender, receiver] = connected_pair();
  std::thread sink([r = std::move(receiver)]() mutable {
    std::vector<std::uint8_t> buf(kMessage);
    const std::uint8_t ack = 1;
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        if (!read_exact(r, buf)) return;
      }
      if (!r.write_all({&ack, 1})) return;
    }
  });
  const auto data = payload();
  g_plain_bytes_per_second = run(state, [&] {
    for (int i = 0; i < kBatch; ++i) {
      if (!sender.write_all(data)) state.SkipWithError("write failed");
    }
    std::uint8_t ack;
    if (!read_exact(sender, {&ack, 1})) state.SkipWithError("no acknowledgement");
  });
  sender.close();
  sink.join();
}

void BM_AuthenticatedChannel(benchmark::State& state) {
  noise::Key init_key, resp_key;
  randombytes_buf(init_key.data(), 32);
  randombytes_buf(resp_key.data(), 32);
  auto [a, b] = connected_pair();
  std::optional<std::expected<AuthenticatedChannel<FdStream>, TransportError>> responder;
  std::thread accept([&, s = std::move(b)]() mutable {
    responder.emplace(
        transport::accept_responder(std::move(s), resp_key.span(), transport::accept_every_key()));
  });
  auto sender = transport::connect_initiator(std::move(a), init_key.span(),
                                             noise::x25519_public_key(resp_key.span()),
                                             transport::accept_every_key());
  accept.join();
  if (!sender || !*responder) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::thread sink([r = std::move(**responder)]() mutable {
    const std::uint8_t ack = 1;
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        if (!r.recv()) return;
      }
      if (!r.send({&ack, 1})) return;
    }
  });
  const auto data = payload();
  const double rate = run(state, [&] {
    for (int i = 0; i < kBatch; ++i) {
      if (!sender->send(data)) state.SkipWithError("send failed");
    }
    if (!sender->recv()) state.SkipWithError("no acknowledgement");
  });
  if (g_plain_bytes_per_second > 0) {
    state.counters["plain_MBps"] = g_plain_bytes_per_second / 1e6;
    state.counters["channel_MBps"] = rate / 1e6;
    state.counters["ratio_to_plain"] = rate / g_plain_bytes_per_second;
  }
  sender->stream().close();
  sink.join();
}

// The plain copy runs first so that the channel can be compared with it.
BENCHMARK(BM_PlainTcpCopy)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AuthenticatedChannel)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace yarvo::net
