// Reading a 64 MiB send_inline request and writing a 64 MiB reply, against a plain copy of the
// same bytes in the same run. Counters: "x_memcpy" is the time per operation over a copy into a
// buffer already in memory, "x_new_copy" over a copy into a freshly allocated string;
// "extra_copies" is the peak memory an operation adds, measured once in a forked child, in units
// of the payload size (the copy itself adds 1).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "proto/encoding.h"
#include "proto/ipc_reply.h"
#include "proto/ipc_request.h"

namespace yarvo::proto {
namespace {

constexpr size_t kFrameBytes = 64u << 20;
double g_memcpy_seconds = 0;
double g_new_copy_seconds = 0;

// Base64 text that, inside its request or reply, keeps the document within one 64 MiB frame.
const std::string& content_base64() {
  static const std::string text = [] {
    std::vector<uint8_t> raw((kFrameBytes - 512) / 4 * 3);
    std::mt19937_64 rng(1);
    for (auto& b : raw) b = static_cast<uint8_t>(rng());
    return to_base64(raw);
  }();
  return text;
}

std::string request_payload() {
  return R"({"ipc_protocol_version":1,"request_id":"bench","request":{"method":"send_inline",)"
         R"("params":{"peer_id":"0123456789abcdef","name":"big.bin","kind":"file",)"
         R"("content_base64":")" +
         content_base64() +
         R"(","ttl_secs":3600,"is_burn_after_read":false,"notify_on_open":false}}})";
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// Peak resident memory that op adds over what setup left, in bytes, measured in a child process.
double peak_extra_bytes(const std::function<void()>& setup, const std::function<void()>& op) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    setup();
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const long before = status_kib("VmRSS:");
    op();
    const long extra = status_kib("VmHWM:") - before;
    (void)!write(fds[1], &extra, sizeof extra);
    _exit(0);
  }
  long extra = -1;
  (void)!read(fds[0], &extra, sizeof extra);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  return static_cast<double>(extra) * 1024;
}

template <class F>
double seconds_per_op(benchmark::State& state, F&& op) {
  size_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    op();
    ++n;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

void BM_Memcpy64MiB(benchmark::State& state) {
  const std::string src = request_payload();
  std::vector<char> dst(src.size());
  g_memcpy_seconds = seconds_per_op(state, [&] {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  });
  state.SetBytesProcessed(state.iterations() * src.size());
  std::string in;
  std::vector<char> out;
  state.counters["extra_copies"] = peak_extra_bytes([&] { in = request_payload(); },
                                                    [&] {
                                                      out.resize(in.size());
                                                      std::memcpy(out.data(), in.data(), in.size());
                                                    }) /
                                   static_cast<double>(src.size());
}

// The same copy into a freshly allocated string, as reading and writing a message must do.
void BM_CopyToNewString64MiB(benchmark::State& state) {
  const std::string src = request_payload();
  g_new_copy_seconds = seconds_per_op(state, [&] {
    std::string dst(src);
    benchmark::DoNotOptimize(dst.data());
  });
  state.SetBytesProcessed(state.iterations() * src.size());
}

void BM_DecodeSendInline64MiB(benchmark::State& state) {
  const std::string payload = request_payload();
  const auto bytes = as_bytes(payload);
  const double s = seconds_per_op(state, [&] {
    auto envelope = IpcEnvelope::deserialize(bytes);
    if (!envelope) state.SkipWithError(envelope.error().message().c_str());
    benchmark::DoNotOptimize(envelope);
  });
  state.SetBytesProcessed(state.iterations() * payload.size());
  if (g_memcpy_seconds > 0) state.counters["x_memcpy"] = s / g_memcpy_seconds;
  if (g_new_copy_seconds > 0) state.counters["x_new_copy"] = s / g_new_copy_seconds;
  std::string in;
  state.counters["extra_copies"] =
      peak_extra_bytes([&] { in = request_payload(); },
                       [&] { benchmark::DoNotOptimize(IpcEnvelope::deserialize(as_bytes(in))); }) /
      static_cast<double>(payload.size());
}

void BM_EncodeOpenReply64MiB(benchmark::State& state) {
  const IpcResponse reply{RequestId("bench"), IpcResult{IpcResult::Open{content_base64()}}};
  size_t size = 0;
  const double s = seconds_per_op(state, [&] {
    std::string json = reply.to_json();
    size = json.size();
    benchmark::DoNotOptimize(json.data());
  });
  state.SetBytesProcessed(state.iterations() * size);
  if (g_memcpy_seconds > 0) state.counters["x_memcpy"] = s / g_memcpy_seconds;
  if (g_new_copy_seconds > 0) state.counters["x_new_copy"] = s / g_new_copy_seconds;
  std::optional<IpcResponse> held;
  state.counters["extra_copies"] =
      peak_extra_bytes(
          [&] {
            held.emplace(
                IpcResponse{RequestId("bench"), IpcResult{IpcResult::Open{content_base64()}}});
          },
          [&] { benchmark::DoNotOptimize(held->to_json()); }) /
      static_cast<double>(size);
}

BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CopyToNewString64MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodeSendInline64MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_EncodeOpenReply64MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace yarvo::proto
