// Throughput of the authenticated channel over loopback TCP against a plain TCP copy of the same
// messages, in one run. The two alternate, a round of each at a time, on connections opened once,
// so that whatever else the machine does weighs on both alike; the figure is the median over the
// rounds of the channel's rate divided by the plain copy's rate in the same round.
//
// Both move messages of the size the transfer core sends (a 32 KiB chunk in its envelope). The
// plain copy writes each message with one write and reads into a buffer of one message; the
// channel queues each message as the sender's chunk stream does and its receiver reads ahead.
// Every round ends with a one-byte acknowledgement from the receiver, so nothing is left in
// socket buffers when the clock stops.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "net/transport.h"
#include "tests/support/loopback_tcp.h"

namespace yarvo::net {
namespace {

constexpr std::size_t kMessage = 32'768 + 62;  // a chunk envelope with a UUID item id
constexpr int kMessagesPerRound = 2048;        // 64 MiB
constexpr int kRounds = 15;

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> payload() {
  std::vector<std::uint8_t> b(kMessage);
  randombytes_buf(b.data(), b.size());
  return b;
}

// Nagle's algorithm off, as the daemon has it on its peer connections.
std::pair<FdStream, FdStream> connected_pair() {
  auto pair = test::tcp_pair();
  test::set_nodelay(pair.first.fd());
  test::set_nodelay(pair.second.fd());
  return pair;
}

struct Channels {
  AuthenticatedChannel<FdStream> sender;
  AuthenticatedChannel<FdStream> receiver;
};

std::optional<Channels> channel_pair() {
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
  if (!sender || !*responder) return std::nullopt;
  return Channels{std::move(*sender), std::move(**responder)};
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Seconds for one round of `send`, which writes the messages and waits for the acknowledgement;
// the calling thread's processor time is added to `cpu`.
template <class Send>
double timed(Send send, double& cpu) {
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  send();
  cpu += thread_cpu_seconds() - cpu_start;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ChannelAgainstPlainTcp(benchmark::State& state) {
  auto channels = channel_pair();
  if (!channels) {
    state.SkipWithError("handshake failed");
    return;
  }
  auto [plain_out, plain_in] = connected_pair();

  // Each receiver's processor time over all its rounds, read when it ends.
  double plain_sink_cpu = 0, channel_sink_cpu = 0;
  std::thread plain_sink([&, r = std::move(plain_in)]() mutable {
    std::vector<std::uint8_t> buf(kMessage);
    const std::uint8_t ack = 1;
    for (;;) {
      for (int i = 0; i < kMessagesPerRound; ++i) {
        if (!read_exact(r, buf)) return void(plain_sink_cpu = thread_cpu_seconds());
      }
      if (!r.write_all({&ack, 1})) return void(plain_sink_cpu = thread_cpu_seconds());
    }
  });
  std::thread channel_sink([&, r = std::move(channels->receiver)]() mutable {
    const std::uint8_t ack = 1;
    for (;;) {
      for (int i = 0; i < kMessagesPerRound; ++i) {
        if (!r.recv()) return void(channel_sink_cpu = thread_cpu_seconds());
      }
      if (!r.send({&ack, 1})) return void(channel_sink_cpu = thread_cpu_seconds());
    }
  });

  const auto data = payload();
  auto plain_round = [&] {
    for (int i = 0; i < kMessagesPerRound; ++i) {
      if (!plain_out.write_all(data)) state.SkipWithError("write failed");
    }
    std::uint8_t ack;
    if (!read_exact(plain_out, {&ack, 1})) state.SkipWithError("no acknowledgement");
  };
  auto channel_round = [&] {
    for (int i = 0; i < kMessagesPerRound; ++i) {
      if (!channels->sender.queue(data)) state.SkipWithError("send failed");
    }
    if (!channels->sender.recv()) state.SkipWithError("no acknowledgement");
  };

  constexpr double kRoundBytes = double{kMessage} * kMessagesPerRound;
  std::vector<double> ratios, plain_rates, channel_rates;
  double plain_cpu = 0, channel_cpu = 0;
  for (auto _ : state) {
    plain_round();  // warms both paths up
    channel_round();
    for (int round = 0; round < kRounds; ++round) {
      const double plain = kRoundBytes / timed(plain_round, plain_cpu);
      const double channel = kRoundBytes / timed(channel_round, channel_cpu);
      plain_rates.push_back(plain);
      channel_rates.push_back(channel);
      ratios.push_back(channel / plain);
    }
  }
  state.counters["plain_MBps"] = median(plain_rates) / 1e6;
  state.counters["channel_MBps"] = median(channel_rates) / 1e6;
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());

  plain_out.close();
  channels->sender.stream().close();
  plain_sink.join();
  channel_sink.join();
  // Processor time per MiB on each side; the receivers also count the two warm-up rounds.
  const double mib = kRoundBytes * kRounds / (1 << 20);
  const double received_mib = kRoundBytes * (kRounds + 1) / (1 << 20);
  state.counters["plain_send_us_per_MiB"] = plain_cpu / mib * 1e6;
  state.counters["channel_send_us_per_MiB"] = channel_cpu / mib * 1e6;
  state.counters["plain_recv_us_per_MiB"] = plain_sink_cpu / received_mib * 1e6;
  state.counters["channel_recv_us_per_MiB"] = channel_sink_cpu / received_mib * 1e6;
}

BENCHMARK(BM_ChannelAgainstPlainTcp)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace yarvo::net
