// test-labels: fuzz
// test-deps: yarvo_proto yarvo_net
//
// Replays the seed corpus under tests/fuzz/<target>/ and a few thousand inputs mutated from it
// with a fixed seed through the decoders of outside input: peer envelopes, blob manifests and
// frames. Under the sanitizers a crash, overflow or leak fails the run; beyond that each target
// checks that whatever decodes re-encodes to an equal value, and that no single allocation is
// larger than the input (or, for frames, the maximum) could justify.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>

#include "net/framing.h"
#include "proto/blob.h"
#include "proto/envelope.h"

// The largest single allocation since the last reset, seen through the replaceable global
// allocation functions.
static std::atomic<size_t> g_largest_allocation{0};

static void* counted_alloc(size_t n) {
  size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
  while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace yarvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Fixed overhead that any decode may allocate regardless of the input (small strings, results).
constexpr size_t kSlack = 256;

struct Outcome {
  size_t allowed_allocation;  // the largest single allocation the input may justify
  bool accepted;              // the input decoded (for frames: at least one frame was read)
};

struct Target {
  const char* name;
  Outcome (*run)(std::span<const uint8_t> input);
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

Outcome run_envelope(std::span<const uint8_t> input) {
  auto e = proto::Envelope::deserialize(input);
  if (e) {
    auto bytes = e->serialize();
    EXPECT_EQ(bytes.size(), e->encoded_size());
    EXPECT_LE(bytes.size(), input.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), input.begin()));
    EXPECT_EQ(proto::Envelope::deserialize(bytes), e);
    EXPECT_FALSE(proto::debug_string(e->message).empty());
  } else {
    EXPECT_FALSE(e.error().message().empty());
  }
  // The debug rendering writes up to six characters per input byte ("255, ", "\\u{1f}"), and a
  // growing string may briefly hold twice that.
  return {12 * input.size(), e.has_value()};
}

Outcome run_manifest(std::span<const uint8_t> input) {
  auto m = proto::BlobManifest::deserialize(input);
  if (m) {
    auto bytes = m->serialize();
    EXPECT_EQ(bytes.size(), m->encoded_size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), input.begin()));
    EXPECT_EQ(proto::BlobManifest::deserialize(bytes), m);
  } else {
    EXPECT_FALSE(m.error().message().empty());
  }
  return {input.size(), m.has_value()};
}

class MemoryStream : public net::Stream {
 public:
  explicit MemoryStream(std::span<const uint8_t> in) : in_(in) {}
  std::expected<size_t, net::IoError> read(std::span<uint8_t> dst) override {
    // Short reads of varying length exercise the refilling.
    size_t n = std::min({dst.size(), in_.size() - pos_, size_t{1} + (pos_ % 7)});
    std::copy_n(in_.begin() + pos_, n, dst.begin());
    pos_ += n;
    return n;
  }
  std::expected<void, net::IoError> write_all(std::span<const uint8_t> src) override {
    out.insert(out.end(), src.begin(), src.end());
    return {};
  }
  size_t pos() const { return pos_; }
  Bytes out;

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

constexpr uint32_t kFuzzFrameMax = 1024;

Outcome run_frames(std::span<const uint8_t> input) {
  MemoryStream s(input);
  size_t start = 0;
  bool any = false;
  for (;;) {
    auto f = net::framing::read_frame_with_max(s, kFuzzFrameMax);
    if (!f) {
      if (f.error().is_too_large()) {
        EXPECT_GT(f.error().length, kFuzzFrameMax);
        EXPECT_EQ(s.pos(), start + 4) << "the payload of a refused frame stays unread";
      } else {
        EXPECT_TRUE(f.error().io.is_eof());
      }
      break;
    }
    any = true;
    EXPECT_LE(f->size(), kFuzzFrameMax);
    EXPECT_TRUE(net::framing::write_frame_with_max(s, *f, kFuzzFrameMax));
    EXPECT_TRUE(std::equal(s.out.begin(), s.out.end(), input.begin() + start));
    s.out.clear();
    start = s.pos();
  }
  return {kFuzzFrameMax, any};
}

const Target kTargets[] = {
    {"envelope", run_envelope},
    {"blob_manifest", run_manifest},
    {"frame", run_frames},
};

std::vector<Bytes> load_corpus(const std::string& target) {
  std::vector<Bytes> out;
  std::filesystem::path dir = std::filesystem::path(YARVO_SOURCE_DIR) / "tests/fuzz" / target;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Values that sit on the edges of counts and indexes.
constexpr uint64_t kInteresting[] = {0,          1,          2,          3,      7,
                                     0x7F,       0x80,       0xFF,       0xFFFF, 0x10000,
                                     0xFFFFFFFF, 1ull << 32, 1ull << 63, ~0ull,  ~0ull - 5};

Bytes mutate(const std::vector<Bytes>& corpus, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Bytes b = corpus[pick(corpus.size())];
  const int rounds = 1 + static_cast<int>(pick(4));
  for (int r = 0; r < rounds; ++r) {
    switch (pick(7)) {
      case 0:  // flip a bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1:  // set a byte
        if (!b.empty()) b[pick(b.size())] = static_cast<uint8_t>(kInteresting[pick(15)]);
        break;
      case 2: {  // overwrite 1, 2, 4 or 8 bytes with an edge value, either byte order
        size_t width = size_t{1} << pick(4);
        if (b.size() < width) break;
        size_t at = pick(b.size() - width + 1);
        uint64_t v = kInteresting[pick(15)];
        bool big = pick(2);
        for (size_t i = 0; i < width; ++i) {
          b[at + i] = static_cast<uint8_t>(v >> (8 * (big ? width - 1 - i : i)));
        }
        break;
      }
      case 3:  // cut
        b.resize(pick(b.size() + 1));
        break;
      case 4: {  // insert random bytes
        size_t at = pick(b.size() + 1), n = 1 + pick(16);
        Bytes ins(n);
        for (auto& x : ins) x = static_cast<uint8_t>(rng());
        b.insert(b.begin() + static_cast<ptrdiff_t>(at), ins.begin(), ins.end());
        break;
      }
      case 5: {  // erase a range
        if (b.empty()) break;
        size_t at = pick(b.size()), n = 1 + pick(std::min<size_t>(16, b.size() - at));
        b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
        break;
      }
      case 6: {  // splice in the tail of another seed
        const Bytes& other = corpus[pick(corpus.size())];
        size_t at = pick(b.size() + 1), from = pick(other.size() + 1);
        b.resize(at);
        b.insert(b.end(), other.begin() + static_cast<ptrdiff_t>(from), other.end());
        break;
      }
    }
  }
  return b;
}

bool run_checked(const Target& t, const Bytes& input, const std::string& label) {
  g_largest_allocation = 0;
  Outcome o = t.run(input);
  EXPECT_LE(g_largest_allocation.load(), o.allowed_allocation + kSlack) << t.name << " " << label;
  return o.accepted;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, SeedCorpus) {
  auto corpus = load_corpus(GetParam().name);
  ASSERT_GE(corpus.size(), 3u);
  for (size_t i = 0; i < corpus.size(); ++i) run_checked(GetParam(), corpus[i], std::to_string(i));
}

TEST_P(FuzzReplay, MutatedInputsFromAFixedSeed) {
  auto corpus = load_corpus(GetParam().name);
  std::mt19937_64 rng(0x7961727630);
  const int kInputs = 4000;
  int accepted = 0;
  for (int i = 0; i < kInputs; ++i) {
    Bytes input = mutate(corpus, rng);
    accepted += run_checked(GetParam(), input, "mutation " + std::to_string(i));
    if (HasFailure()) break;
  }
  // The mutations must keep reaching the decoders' success paths, not only their first refusal.
  EXPECT_GT(accepted, kInputs / 20);
  EXPECT_LT(accepted, kInputs);
}

INSTANTIATE_TEST_SUITE_P(Decoders, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace yarvo
