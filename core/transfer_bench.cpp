// test-deps: yarvo_test_support
// One file item sent from a file on disk through the in-memory channel pair to a receiver whose
// in-memory store hashes each chunk and then discards it (it keeps only the count and a running
// SHA-256), so the figures show the exchange itself: envelope encoding, 32 KiB chunking, the
// receiver's checks and SHA-256 over every byte. Peak resident memory (getrusage maxrss) is
// reported after each size; sizes run smallest first, so a flat figure means memory does not
// grow with the item. Baseline in the same run: `openssl dgst -sha256` over the same file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/sha256.h"
#include "core/transfer.h"
#include "tests/support/channel_pair.h"
#include "tests/support/items.h"
#include "tests/support/memory_store.h"
#include "tests/support/readers.h"

namespace {

using namespace yarvo;

constexpr int64_t kMiB = 1 << 20;

double maxrss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

struct TestFile {
  std::filesystem::path path;
  std::string hash;
};

// One file per size, written once per process and removed at exit.
const TestFile& test_file(int64_t size) {
  static std::map<int64_t, TestFile> files;
  static struct Cleanup {
    ~Cleanup() {
      for (auto& [size, f] : files) std::filesystem::remove(f.path);
    }
  } cleanup;
  auto it = files.find(size);
  if (it != files.end()) return it->second;
  auto path = std::filesystem::temp_directory_path() /
              ("yarvo-transfer-bench-" + std::to_string(::getpid()) + "-" + std::to_string(size));
  std::ofstream out(path, std::ios::binary);
  base::Sha256 hash;
  for (int64_t at = 0; at < size; at += kMiB) {
    auto block = support::make_content(static_cast<size_t>(std::min(kMiB, size - at)),
                                       static_cast<uint32_t>(at / kMiB));
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size()));
    hash.update(block);
  }
  out.close();
  return files[size] = TestFile{path, hash.hex_so_far()};
}

void BM_SendFileItem(benchmark::State& state) {
  const int64_t size = state.range(0) * kMiB;
  const TestFile& file = test_file(size);
  core::ExpiryClock clock;
  for (auto _ : state) {
    support::MemoryStore sender;
    support::MemoryStore::Options discard;
    discard.payload = support::MemoryStore::Payload::Discard;
    support::MemoryStore receiver(discard);
    core::NewOutboundItem item{.peer_id = "bob",
                               .name = "big.bin",
                               .hash_hex = file.hash,
                               .source = file.path.string(),
                               .size_bytes = static_cast<uint64_t>(size),
                               .ttl_secs = 3600,
                               .kind = core::ItemKind::File};
    auto id = *sender.create_and_enqueue_outbound(item, "local");
    auto pair = support::make_channel_pair(std::chrono::seconds(60), /*capacity=*/32);

    std::optional<core::transfer::Result<void>> sent;
    std::thread t([&] {
      auto reader = support::FileReader::open(item.source);
      sent = core::transfer::send_item_reporting(*pair.a, sender, id, item, std::move(*reader), {});
    });
    auto received =
        core::transfer::receive_next_inbound(*pair.b, receiver, clock, "alice", "alice", true, {});
    t.join();
    if (!received || !*sent || !received->is<core::InboundOutcome::Received>()) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["maxrss_MiB"] = maxrss_mib();
}
BENCHMARK(BM_SendFileItem)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OpensslDgstBaseline(benchmark::State& state) {
  const int64_t size = state.range(0) * kMiB;
  const TestFile& file = test_file(size);
  for (auto _ : state) {
    std::string cmd = "openssl dgst -sha256 -r '" + file.path.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[256] = {};
    bool ok = p && std::fgets(line, sizeof line, p) != nullptr;
    if (p) pclose(p);
    if (!ok || std::string(line).substr(0, 64) != file.hash) {
      state.SkipWithError("openssl dgst failed or disagreed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_OpensslDgstBaseline)
    ->Arg(1024)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
