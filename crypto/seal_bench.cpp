// Sealing and opening (age, one X25519 recipient) at 64 KiB and 16 MiB, and secret-item chunk
// units at 64 KiB.
#include <benchmark/benchmark.h>

#include "crypto/seal.h"
#include "crypto/secret.h"

namespace yarvo::crypto {
namespace {

// Deterministic, non-constant filler: byte i is the low eight bits of i*7. For example, i = 40
// gives 280 mod 256 = 24.
std::vector<uint8_t> content(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7);
  return v;
}

void BM_Seal(benchmark::State& state) {
  auto id = age::X25519Identity::generate();
  auto recipient = id.recipient();
  auto plain = content(static_cast<size_t>(state.range(0)));
  // Each iteration seals the whole buffer anew; dereferencing the result assumes sealing succeeds.
  for (auto _ : state) {
    auto sealed = seal::seal(recipient, plain);
    benchmark::DoNotOptimize(sealed->data());
  }
  // Throughput counts plaintext bytes only, not the age header or chunk overhead.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Open(benchmark::State& state) {
  auto id = age::X25519Identity::generate();
  // The file is sealed once, outside the loop, so only opening is timed.
  auto sealed = *seal::seal(id.recipient(), content(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto opened = seal::open(id, sealed);
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ChunkEncrypt(benchmark::State& state) {
  auto key = DataEncryptionKey::generate();
  auto plain = content(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto unit = secret::encrypt_chunk(key, plain);
    benchmark::DoNotOptimize(unit->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ChunkDecrypt(benchmark::State& state) {
  auto key = DataEncryptionKey::generate();
  // One unit is built beforehand, so the loop times decryption alone.
  auto unit = *secret::encrypt_chunk(key, content(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto plain = secret::decrypt_chunk(key, unit);
    benchmark::DoNotOptimize(plain->bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// 64 << 10 is 65536 bytes and 16 << 20 is 16777216. The age benchmarks report wall-clock time; the
// chunk benchmarks run only at 64 KiB.
BENCHMARK(BM_Seal)->Arg(64 << 10)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_Open)->Arg(64 << 10)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_ChunkEncrypt)->Arg(64 << 10);
BENCHMARK(BM_ChunkDecrypt)->Arg(64 << 10);

}  // namespace
}  // namespace yarvo::crypto
