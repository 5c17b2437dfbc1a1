// The age engine: round trips through the whole-buffer and streaming forms at chunk edges,
// the header layout it writes, and its refusals (wrong key, armor, damage, truncation).
#include "crypto/age.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/bech32.h"
#include "proto/encoding.h"

namespace yarvo::crypto::age {
namespace {

// Byte i is i*131 plus i>>16, truncated to eight bits; the added term shifts the pattern every
// 65536 bytes, so equal offsets in different blocks differ.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
  return v;
}

std::vector<uint8_t> to_vector(const SecretBytes& s) { return {s.span().begin(), s.span().end()}; }

// Empty, a single byte, both sides of one chunk, two whole chunks, and three chunks plus a 17-byte
// tail.
const size_t kSizes[] = {
    0, 1, kChunkSize - 1, kChunkSize, kChunkSize + 1, 2 * kChunkSize, 3 * kChunkSize + 17};

// Streams plaintext in pieces of `step` bytes into an encryptor writing to memory.
std::vector<uint8_t> stream_encrypt(const Recipient& r, std::span<const uint8_t> plain,
                                    size_t step) {
  std::vector<uint8_t> out;
  // The sink lambda appends each written piece to out and never fails.
  auto enc = Encryptor::start(r, [&](std::span<const uint8_t> b) -> std::expected<void, AgeError> {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  EXPECT_TRUE(enc);
  // min trims the last piece to whatever remains.
  for (size_t at = 0; at < plain.size(); at += step) {
    EXPECT_TRUE(enc->write(plain.subspan(at, std::min(step, plain.size() - at))));
  }
  EXPECT_TRUE(enc->finish());
  return out;
}

std::expected<std::vector<uint8_t>, AgeError> stream_decrypt(std::span<const Identity> ids,
                                                             std::span<const uint8_t> file,
                                                             size_t step) {
  auto dec = Decryptor::start(ids, memory_source(file));
  if (!dec) return std::unexpected(dec.error());
  std::vector<uint8_t> out, buf(step);
  for (;;) {
    auto n = dec->read(buf);
    if (!n) return std::unexpected(n.error());
    // A zero-byte read ends the plaintext; any error is passed out unchanged.
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

TEST(Age, X25519RoundTripsAtChunkEdges) {
  X25519Identity id = X25519Identity::generate();
  const Identity ids[] = {id};
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    auto plain = pattern(size);
    auto file = encrypt(id.recipient(), plain);
    ASSERT_TRUE(file);
    // An empty plaintext still takes one chunk and so carries one tag; otherwise the count rounds
    // up, so kChunkSize + 1 bytes give two chunks.
    size_t chunks = size == 0 ? 1 : (size + kChunkSize - 1) / kChunkSize;
    auto header_end =
        std::string_view(reinterpret_cast<const char*>(file->data()), file->size()).find("\n--- ");
    ASSERT_NE(header_end, std::string_view::npos);
    // The file is the header up to its last line, five bytes for the newline and '--- ', the 43
    // MAC characters and a newline, the 16-byte nonce, the plaintext, and one 16-byte tag per
    // chunk.
    EXPECT_EQ(file->size(), header_end + 5 + 43 + 1 + 16 + size + 16 * chunks);

    auto whole = decrypt(id, *file);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(to_vector(*whole), plain);
    // Streaming both ways, with steps that do and do not divide the chunk size.
    for (size_t step : {size_t{1000}, kChunkSize, 3 * kChunkSize}) {
      auto streamed = stream_encrypt(id.recipient(), plain, step);
      // A streamed file must be exactly as long as the whole-buffer one, so both forms write the
      // same layout.
      EXPECT_EQ(streamed.size(), file->size());
      auto back = stream_decrypt(ids, streamed, step);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST(Age, PassphraseRoundTripAndWrongPassphrase) {
  auto plain = pattern(kChunkSize + 5);
  auto file = encrypt_with_passphrase("correct horse", 10, plain);
  ASSERT_TRUE(file);
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  EXPECT_TRUE(text.starts_with("age-encryption.org/v1\n-> scrypt "));
  // The work factor appears as the last field of the scrypt stanza line.
  EXPECT_NE(text.find(" 10\n"), std::string_view::npos);
  auto back = decrypt_with_passphrase("correct horse", *file);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(to_vector(*back), plain);

  auto wrong = decrypt_with_passphrase("wrong horse", *file);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), AgeError::Kind::kNoMatch);
  // The third argument caps the accepted work factor; the file's 10 exceeds a cap of 9, and that
  // is reported as kHeader.
  auto capped = decrypt_with_passphrase("correct horse", *file, 9);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind(), AgeError::Kind::kHeader);
  // A passphrase file does not open with an X25519 identity, nor the reverse.
  EXPECT_EQ(decrypt(X25519Identity::generate(), *file).error().kind(), AgeError::Kind::kNoMatch);
  auto x = encrypt(X25519Identity::generate().recipient(), plain);
  EXPECT_EQ(decrypt_with_passphrase("correct horse", *x).error().kind(), AgeError::Kind::kNoMatch);
  // Zero and one past kMaxScryptWorkFactor are refused at sealing time as kInvalidKey.
  for (int bad : {0, kMaxScryptWorkFactor + 1}) {
    EXPECT_EQ(encrypt_with_passphrase("pw", bad, plain).error().kind(),
              AgeError::Kind::kInvalidKey);
  }
}

TEST(Age, RefusesWrongKeyArmorDamageAndTruncation) {
  X25519Identity id = X25519Identity::generate();
  // Two full chunks and a 100-byte third chunk, so the payload carries three tags.
  auto plain = pattern(2 * kChunkSize + 100);
  auto file = *encrypt(id.recipient(), plain);

  EXPECT_EQ(decrypt(X25519Identity::generate(), file).error().kind(), AgeError::Kind::kNoMatch);

  // The same file wrapped in armor lines is not accepted and fails as a header error.
  std::string armored = "-----BEGIN AGE ENCRYPTED FILE-----\n" + proto::to_base64(file) +
                        "\n-----END AGE ENCRYPTED FILE-----\n";
  auto a = decrypt(id, proto::as_bytes(armored));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), AgeError::Kind::kHeader);

  // Every single-byte change is refused (sampled across header, nonce and each chunk).
  for (size_t at = 0; at < file.size(); at += (at < 300 ? 1 : 4099)) {
    auto damaged = file;
    damaged[at] ^= 0x01;
    EXPECT_FALSE(decrypt(id, damaged)) << at;
  }
  // Every truncation point near the chunk edges and the end is refused.
  const size_t payload_start = file.size() - (plain.size() + 3 * 16);
  // Cuts: empty, inside the header, one byte short of the full nonce, right after the nonce with
  // no chunk, inside the first chunk, exactly after the first full chunk, one byte into the
  // second, and one byte short of the end.
  for (size_t cut :
       {size_t{0}, size_t{10}, payload_start - 1, payload_start, payload_start + 16,
        payload_start + kChunkSize + 16, payload_start + kChunkSize + 17, file.size() - 1}) {
    std::span<const uint8_t> part(file.data(), cut);
    EXPECT_FALSE(decrypt(id, part)) << cut;
    const Identity ids[] = {id};
    // The streaming reader must also end in an error rather than a clean zero-byte read.
    EXPECT_FALSE(stream_decrypt(ids, part, 4096)) << cut;
  }
  // A trailing byte after the final chunk is refused too.
  auto extended = file;
  extended.push_back(0);
  EXPECT_FALSE(decrypt(id, extended));
}

TEST(Age, KeyTexts) {
  // The example pair from the format's description.
  auto id = X25519Identity::parse(
      "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->recipient().to_string(),
            "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj");
  EXPECT_EQ(id->to_string().view(),
            "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX");
  auto r = X25519Recipient::parse("age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, id->recipient());
  // Wrong prefixes, a secret key as recipient and the reverse, bad checksums.
  for (const char* bad :
       {"age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwk",
        "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX", "", "age1"}) {
    EXPECT_FALSE(X25519Recipient::parse(bad)) << bad;
  }
  EXPECT_FALSE(
      X25519Identity::parse("age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj"));

  // Refusals name the kind of key they expected.
  const std::vector<uint8_t> short_key(31, 7);
  struct Refusal {
    std::string text;
    bool identity;
    std::string message;
  };
  // Each wrong kind of text and each short key must yield the "invalid key: " message that names
  // the key type the parser expected.
  const Refusal refusals[] = {
      {"AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX", false,
       "invalid key: not an X25519 recipient"},
      {"age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj", true,
       "invalid key: not an X25519 identity"},
      {bech32::encode_bytes("age", short_key, bech32::Variant::kBech32), false,
       "invalid key: X25519 recipient is not 32 bytes"},
      {bech32::encode_bytes("age-secret-key-", short_key, bech32::Variant::kBech32,
                            bech32::Case::kUpper),
       true, "invalid key: X25519 identity is not 32 bytes"},
  };
  for (const auto& refusal : refusals) {
    std::optional<AgeError> error;
    if (refusal.identity) {
      if (auto parsed = X25519Identity::parse(refusal.text); !parsed) error = parsed.error();
    } else {
      if (auto parsed = X25519Recipient::parse(refusal.text); !parsed) error = parsed.error();
    }
    ASSERT_TRUE(error) << refusal.text;
    EXPECT_EQ(error->message(), refusal.message) << refusal.text;
  }
}

}  // namespace
}  // namespace yarvo::crypto::age
