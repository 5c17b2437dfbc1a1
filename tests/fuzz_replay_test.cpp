// test-labels: fuzz
// test-deps: yarvo_proto yarvo_net yarvo_crypto yarvo_core yarvo_remote
//
// Replays the seed corpus under tests/fuzz/<target>/ and a few thousand inputs mutated from it
// with a fixed seed through the decoders of outside input: peer envelopes, blob manifests,
// frames, the responder's side of the peer handshake and the transport messages after it, age
// files, sealed blobs, signed rosters, the pairing exchange as one side reads it, the identity
// message of pairing, mDNS TXT records and the answers of the remote service. Under the sanitizers
// a crash, overflow or leak fails the run; beyond that each target checks what it can of the result
// (a decoded value re-encodes to an equal one), and that no single allocation is larger than the
// input (or the target's fixed buffers) could justify.
//
// The seeds of the targets that decrypt were made with the fixed keys below, so that they pass
// every check; mutations of them mostly stop at the first authentication, which is the point.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>

#include "core/pairing.h"
#include "crypto/age.h"
#include "crypto/blob.h"
#include "crypto/identity.h"
#include "crypto/pair.h"
#include "crypto/roster.h"
#include "net/discovery.h"
#include "net/framing.h"
#include "net/noise.h"
#include "proto/blob.h"
#include "proto/encoding.h"
#include "proto/envelope.h"
#include "remote/github.h"
#include "tests/support/files.h"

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
  // Decoders behind an authentication accept almost no mutation: the least share (in
  // thousandths) of mutated inputs that must still decode.
  int min_accepted_per_mille = 50;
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

// The fixed keys of the seeds: this machine (the receiving side of every target) and its peer.
constexpr uint8_t kLocalSeedByte = 0x11, kLocalSealingByte = 0x22, kLocalEphemeralByte = 0x33;

const crypto::Identity& local_identity() {
  static const crypto::Identity identity = [] {
    std::array<uint8_t, 32> sealing;
    sealing.fill(kLocalSealingByte);
    auto x = crypto::age::X25519Identity::from_bytes(sealing);
    std::array<uint8_t, 32> seed;
    seed.fill(kLocalSeedByte);
    std::string text = proto::to_hex(seed) + "\n";
    auto key = x->to_string();
    text.append(reinterpret_cast<const char*>(key.data()), key.size());
    return *crypto::Identity::from_storage_string(text);
  }();
  return identity;
}

// A stream reader over the input: frames as they arrive from a peer.
std::optional<Bytes> next_frame(MemoryStream& s, uint32_t max) {
  auto f = net::framing::read_frame_with_max(s, max);
  if (!f) return std::nullopt;
  return std::move(*f);
}

// The responder of the peer handshake reads the initiator's first and third messages (its own
// second message is built with a fixed ephemeral key and dropped), then decrypts transport
// messages until the input ends.
Outcome run_noise(std::span<const uint8_t> input) {
  namespace noise = net::noise;
  MemoryStream s(input);
  const auto secret = local_identity().sealing_key_x25519_bytes();
  std::array<uint8_t, 32> ephemeral;
  ephemeral.fill(kLocalEphemeralByte);
  auto hs = noise::HandshakeState::create(
      *noise::parse_protocol_name(noise::kProtocolName), noise::Role::Responder, {},
      {.local_static_private = std::span<const uint8_t, 32>(secret.data(), 32),
       .remote_static_public = std::nullopt,
       .fixed_ephemeral_private = std::span<const uint8_t, 32>(ephemeral)});
  EXPECT_TRUE(hs);
  Bytes buf(net::kMaxPeerFrameBytes);
  auto first = next_frame(s, net::kMaxPeerFrameBytes);
  if (!first || !hs->read_message(*first, buf)) return {buf.size(), false};
  if (!hs->write_message({}, buf)) return {buf.size(), false};
  auto third = next_frame(s, net::kMaxPeerFrameBytes);
  if (!third || !hs->read_message(*third, buf)) return {buf.size(), false};
  EXPECT_TRUE(hs->is_finished());
  EXPECT_TRUE(hs->remote_static().has_value());
  auto transport = std::move(*hs).into_transport();
  EXPECT_TRUE(transport);
  while (auto frame = next_frame(s, net::kMaxPeerFrameBytes)) {
    const uint64_t nonce = transport->receiving_nonce();
    auto n = transport->decrypt(*frame, buf);
    if (!n) {
      EXPECT_EQ(transport->receiving_nonce(), nonce) << "a refused message moves no nonce";
      break;
    }
    EXPECT_EQ(*n + noise::kTagLen, frame->size());
  }
  return {buf.size(), true};
}

// One age chunk of ciphertext is held while reading, whatever the input's length.
constexpr size_t kAgeBuffers = 2 * (crypto::age::kChunkSize + 16);

Outcome run_age(std::span<const uint8_t> input) {
  auto plain = crypto::age::decrypt(local_identity().sealing_identity(), input);
  if (plain) {
    EXPECT_LT(plain->size(), input.size());
  } else {
    EXPECT_FALSE(plain.error().message().empty());
  }
  return {kAgeBuffers + input.size(), plain.has_value()};
}

Outcome run_sealed_blob(std::span<const uint8_t> input) {
  auto manifest = crypto::blob::open_blob(local_identity(), input);
  if (manifest) {
    auto again = proto::BlobManifest::deserialize(manifest->serialize());
    EXPECT_TRUE(again && *again == *manifest);
  } else {
    EXPECT_FALSE(manifest.error().message().empty());
  }
  return {kAgeBuffers + input.size(), manifest.has_value()};
}

Outcome run_signed_roster(std::span<const uint8_t> input) {
  auto roster = crypto::SignedRoster::deserialize(input);
  bool verified = false;
  if (roster) {
    auto entries = roster->verify();
    verified = entries.has_value();
    if (!entries) {
      EXPECT_FALSE(entries.error().message().empty());
    }
    std::string text;
    roster->serialize(text);
    auto again = crypto::SignedRoster::deserialize(text);
    EXPECT_TRUE(again && std::ranges::equal(again->entries, roster->entries) &&
                again->signer == roster->signer && again->signature == roster->signature);
  } else {
    EXPECT_FALSE(roster.error().message().empty());
  }
  // A string value may be copied while its escapes are read, and again into the result.
  return {4 * input.size(), verified};
}

std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Outcome run_pairing_identity(std::span<const uint8_t> input) {
  auto payload = core::pairing::read_identity_payload(as_text(input));
  if (payload) {
    auto again =
        core::pairing::read_identity_payload(core::pairing::write_identity_payload(*payload));
    EXPECT_TRUE(again && *again == *payload);
  } else {
    EXPECT_FALSE(payload.error().message().empty());
  }
  return {4 * input.size(), payload.has_value()};
}

// The fixed code and randomness of this side of the seeded pairing exchanges.
constexpr std::string_view kPairingCode = "042917";

// One side of the pairing exchange reads the peer's key-exchange message, its sealed identity
// message and its sealed decision, each in a frame.
Outcome run_pairing_exchange(std::span<const uint8_t> input) {
  MemoryStream s(input);
  std::array<uint8_t, 64> entropy;
  entropy.fill(0x44);
  auto [session, own] = crypto::PairingSession::start_with_entropy(kPairingCode, entropy);
  auto message = next_frame(s, net::kMaxPeerFrameBytes);
  if (!message) return {net::kMaxPeerFrameBytes, false};
  auto channel = crypto::PairingSession::finish(std::move(session), *message);
  if (!channel) return {net::kMaxPeerFrameBytes, false};
  auto sealed_identity = next_frame(s, net::kMaxPeerFrameBytes);
  if (!sealed_identity) return {net::kMaxPeerFrameBytes, false};
  auto identity = channel->decrypt(*sealed_identity);
  if (!identity) return {net::kMaxPeerFrameBytes, false};
  auto payload = core::pairing::read_identity_payload(as_text(*identity));
  EXPECT_TRUE(payload) << "the seeds' identity messages are well formed";
  auto sealed_decision = next_frame(s, net::kMaxPeerFrameBytes);
  if (!sealed_decision) return {net::kMaxPeerFrameBytes, false};
  auto decision = channel->decrypt(*sealed_decision);
  return {net::kMaxPeerFrameBytes, decision.has_value()};
}

// The input is TXT record data: strings of one length byte and that many bytes.
Outcome run_txt(std::span<const uint8_t> input) {
  net::ResolvedService service{.fullname = "peer._yarvo._tcp.local.",
                               .host = "peer.local.",
                               .addresses = {},
                               .port = 47821,
                               .txt = {}};
  size_t at = 0;
  while (at < input.size()) {
    const size_t n = std::min<size_t>(input[at], input.size() - at - 1);
    service.txt.emplace_back(reinterpret_cast<const char*>(input.data() + at + 1), n);
    at += 1 + n;
  }
  auto peer = net::discovery::peer_from_resolved(service);
  EXPECT_EQ(peer.fullname, service.fullname);
  EXPECT_EQ(peer.port, service.port);
  for (const auto* value : {&peer.fingerprint, &peer.protocol_version}) {
    if (*value) {
      EXPECT_LE((*value)->size(), input.size());
    }
  }
  // The list of strings (the test's own) may hold one string per input byte, twice over while it
  // grows.
  return {64 * input.size(), peer.fingerprint.has_value()};
}

// The remote service's answers as its client reads them: a device authorization, a token poll, a
// login and a published gist. Accepted when any of the readers takes the input.
Outcome run_github_response(std::span<const uint8_t> input) {
  const std::string_view text = as_text(input);
  bool any = false;
  if (auto code = remote::github::read_device_code(text)) {
    any = true;
    EXPECT_LE(code->device_code.size() + code->user_code.size() + code->verification_uri.size(),
              input.size());
  }
  struct Shape {
    std::string_view record;
    std::span<const proto::json::Field> fields;
  };
  const Shape shapes[] = {{"struct TokenResponse", remote::github::kTokenFields},
                          {"struct GithubLogin", remote::github::kLoginFields},
                          {"struct GistResponse", remote::github::kGistFields}};
  for (const auto& shape : shapes) {
    auto values = remote::github::read_text_fields(text, shape.record, shape.fields);
    if (!values) {
      EXPECT_FALSE(values.error().message().empty());
      continue;
    }
    any = true;
    EXPECT_EQ(values->size(), shape.fields.size());
    for (size_t i = 0; i < values->size(); ++i) {
      if (shape.fields[i].required) {
        EXPECT_TRUE((*values)[i].has_value()) << shape.fields[i].key;
      }
    }
  }
  return {4 * input.size(), any};
}

const Target kTargets[] = {
    {"envelope", run_envelope},
    {"blob_manifest", run_manifest},
    {"frame", run_frames},
    {"noise_handshake", run_noise, 0},
    {"age_file", run_age, 0},
    {"sealed_blob", run_sealed_blob, 0},
    {"signed_roster", run_signed_roster, 0},
    {"pairing_identity", run_pairing_identity, 10},
    {"pairing_exchange", run_pairing_exchange, 0},
    {"txt_record", run_txt, 4},
    {"github_response", run_github_response},
};

std::vector<Bytes> load_corpus(const std::string& target) {
  std::vector<Bytes> out;
  std::filesystem::path dir = std::filesystem::path(YARVO_SOURCE_DIR) / "tests/fuzz" / target;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) out.push_back(support::read_bytes(f));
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
  // Keys made once per process would otherwise count as the first input's allocations.
  local_identity();
  g_largest_allocation = 0;
  Outcome o = t.run(input);
  EXPECT_LE(g_largest_allocation.load(), o.allowed_allocation + kSlack) << t.name << " " << label;
  return o.accepted;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, SeedCorpus) {
  auto corpus = load_corpus(GetParam().name);
  ASSERT_GE(corpus.size(), 3u);
  size_t accepted = 0;
  for (size_t i = 0; i < corpus.size(); ++i) {
    accepted += run_checked(GetParam(), corpus[i], std::to_string(i));
  }
  // The seeds reach the end of each decoder, past every authentication.
  EXPECT_GT(accepted, 0u);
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
  EXPECT_GE(accepted * 1000, kInputs * GetParam().min_accepted_per_mille);
  EXPECT_LT(accepted, kInputs);
}

INSTANTIATE_TEST_SUITE_P(Decoders, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace yarvo
