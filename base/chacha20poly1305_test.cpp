/*
 * Checks the OpenSSL-backed AEAD against libsodium's IETF ChaCha20-Poly1305 as the reference. The
 * tests cover byte-equal output for many sizes, both in place and not, and reuse of one context
 * across messages. They also cover refusal of altered input with the output zeroed, kNoKey and
 * kLength, moved-from objects and key replacement. Random keys, nonces and data come from
 * libsodium through helpers that first make sure it is initialised.
 */
#include "base/chacha20poly1305.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/sodium.h"

namespace yarvo::base {
namespace {

using Aead = ChaCha20Poly1305;
using Key = std::array<uint8_t, Aead::kKeyBytes>;

std::vector<uint8_t> random_bytes(size_t n) {
  ensure_sodium_ready();
  std::vector<uint8_t> v(n);
  // randombytes_buf is skipped for n of zero, where an empty vector's data() may be null.
  if (n > 0) randombytes_buf(v.data(), v.size());
  return v;
}

template <size_t N>
std::array<uint8_t, N> random_array() {
  ensure_sodium_ready();
  std::array<uint8_t, N> a;
  randombytes_buf(a.data(), a.size());
  return a;
}

// A keying failure is recorded as a test failure, but the object is still returned, so the test
// goes on and fails later with kNoKey.
Aead keyed(const Key& key) {
  Aead aead;
  EXPECT_TRUE(aead.set_key(key));
  return aead;
}

// libsodium's IETF ChaCha20-Poly1305, an independent implementation, as the oracle.
std::vector<uint8_t> sodium_seal(const Key& key, const Aead::Nonce& nonce,
                                 const std::vector<uint8_t>& ad,
                                 const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> out(plain.size() + Aead::kTagBytes);
  // The returned length is not checked; only the success result 0 is.
  unsigned long long len = 0;
  EXPECT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(),
                                                      ad.data(), ad.size(), nullptr, nonce.data(),
                                                      key.data()),
            0);
  return out;
}

// Sizes around the block size (64) and of the messages the channel and the content stream carry;
// associated data present and absent, also with an empty message, where only the tag is written.
TEST(ChaCha20Poly1305, AgreesWithLibsodiumSealedAndInPlace) {
  // Pairs of plaintext and associated-data sizes. {0, 0} yields the bare 16-byte tag, and 65,537
  // is one byte past 65,536.
  const std::pair<size_t, size_t> cases[] = {{0, 0},  {0, 32},     {1, 0},         {63, 7},
                                             {64, 0}, {65, 12},    {32'830, 0},    {65'536, 0},
                                             {17, 1}, {1000, 100}, {65'536 + 1, 3}};
  for (auto [plain_size, ad_size] : cases) {
    SCOPED_TRACE(testing::Message() << "plaintext " << plain_size << ", ad " << ad_size);
    const auto key = random_array<Aead::kKeyBytes>();
    const auto nonce = random_array<Aead::kNonceBytes>();
    const auto plain = random_bytes(plain_size);
    const auto ad = random_bytes(ad_size);
    const auto expected = sodium_seal(key, nonce, ad, plain);
    Aead aead = keyed(key);

    std::vector<uint8_t> sealed(expected.size());
    ASSERT_TRUE(aead.seal(nonce, ad, plain, sealed));
    EXPECT_EQ(sealed, expected);

    // In-place sealing: the buffer starts with the plaintext and is grown to hold the tag. The
    // plaintext span is the buffer's own first plain_size bytes, so input and output share their
    // start.
    std::vector<uint8_t> in_place = plain;
    in_place.resize(expected.size());
    ASSERT_TRUE(aead.seal(nonce, ad, std::span(in_place).first(plain_size), in_place));
    EXPECT_EQ(in_place, expected);

    std::vector<uint8_t> opened(plain_size);
    ASSERT_TRUE(aead.open(nonce, ad, expected, opened));
    EXPECT_EQ(opened, plain);

    // Opening in place writes the plaintext over the front of the sealed bytes, and only that
    // front is compared.
    ASSERT_TRUE(aead.open(nonce, ad, in_place, in_place));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), in_place.begin()));
  }
}

// One context serves both directions and many nonces in turn: each message stands alone.
TEST(ChaCha20Poly1305, AlternatesSealAndOpenUnderOneKey) {
  const auto key = random_array<Aead::kKeyBytes>();
  Aead aead = keyed(key);
  for (uint8_t i = 0; i < 6; ++i) {
    Aead::Nonce nonce{};
    // The nonces differ only in their last byte, 0 to 5, and the plaintext length of 100 to 105
    // follows it.
    nonce[11] = i;
    const auto plain = random_bytes(100u + i);
    const auto expected = sodium_seal(key, nonce, {}, plain);
    std::vector<uint8_t> sealed(expected.size());
    ASSERT_TRUE(aead.seal(nonce, {}, plain, sealed));
    EXPECT_EQ(sealed, expected) << "message " << int{i};
    std::vector<uint8_t> opened(plain.size());
    ASSERT_TRUE(aead.open(nonce, {}, expected, opened));
    EXPECT_EQ(opened, plain) << "message " << int{i};
  }
}

// Every flipped bit position, another nonce, other associated data or another key is refused,
// and nothing of the unauthenticated plaintext is left in the output.
TEST(ChaCha20Poly1305, RefusesWhatIsNotAuthenticAndLeavesNoPlaintext) {
  const auto key = random_array<Aead::kKeyBytes>();
  const auto nonce = random_array<Aead::kNonceBytes>();
  const std::vector<uint8_t> plain(40, 0x5a);
  const std::vector<uint8_t> ad = {1, 2, 3};
  const auto sealed = sodium_seal(key, nonce, ad, plain);
  Aead aead = keyed(key);
  const std::vector<uint8_t> zeros(plain.size(), 0);

  auto refused = [&](Aead& with, const Aead::Nonce& n, const std::vector<uint8_t>& a,
                     const std::vector<uint8_t>& unit) {
    // The output is pre-filled with 0xee, so a zeroed result shows that open cleansed it rather
    // than leaving it untouched.
    std::vector<uint8_t> out(plain.size(), 0xee);
    auto r = with.open(n, a, unit, out);
    return !r && r.error() == AeadError::kNotAuthentic && out == zeros;
  };
  for (size_t i = 0; i < sealed.size(); ++i) {
    auto flipped = sealed;
    // Flipping the top bit of each byte in turn reaches all 40 ciphertext bytes and all 16 tag
    // bytes.
    flipped[i] ^= 0x80;
    EXPECT_TRUE(refused(aead, nonce, ad, flipped)) << "byte " << i;
  }
  auto other_nonce = nonce;
  other_nonce[0] ^= 1;
  EXPECT_TRUE(refused(aead, other_nonce, ad, sealed));
  // Empty associated data and a changed last byte both differ from the {1, 2, 3} used when
  // sealing.
  EXPECT_TRUE(refused(aead, nonce, {}, sealed));
  EXPECT_TRUE(refused(aead, nonce, {1, 2, 4}, sealed));
  Aead other_key = keyed(random_array<Aead::kKeyBytes>());
  EXPECT_TRUE(refused(other_key, nonce, ad, sealed));

  // Still usable afterwards.
  std::vector<uint8_t> opened(plain.size());
  ASSERT_TRUE(aead.open(nonce, ad, sealed, opened));
  EXPECT_EQ(opened, plain);
}

TEST(ChaCha20Poly1305, RefusesWithoutAKeyOrRoom) {
  const auto key = random_array<Aead::kKeyBytes>();
  const Aead::Nonce nonce{};
  const std::vector<uint8_t> plain(10, 1);
  std::vector<uint8_t> room(plain.size() + Aead::kTagBytes);

  Aead none;
  EXPECT_FALSE(none.has_key());
  EXPECT_EQ(none.seal(nonce, {}, plain, room).error(), AeadError::kNoKey);
  EXPECT_EQ(none.open(nonce, {}, room, room).error(), AeadError::kNoKey);

  Aead aead = keyed(key);
  // Moving hands the context over, so the source holds none and reports kNoKey.
  Aead moved = std::move(aead);
  EXPECT_TRUE(moved.has_key());
  EXPECT_FALSE(aead.has_key());  // NOLINT(bugprone-use-after-move): a moved-from object has no key
  EXPECT_EQ(aead.seal(nonce, {}, plain, room).error(), AeadError::kNoKey);

  // One byte short: 25 of the 26 bytes needed for plaintext plus tag.
  std::vector<uint8_t> short_room(plain.size() + Aead::kTagBytes - 1);
  EXPECT_EQ(moved.seal(nonce, {}, plain, short_room).error(), AeadError::kLength);
  ASSERT_TRUE(moved.seal(nonce, {}, plain, room));
  // 9 bytes cannot take the 10-byte plaintext of the 26-byte sealed buffer.
  std::vector<uint8_t> opened(plain.size() - 1);
  EXPECT_EQ(moved.open(nonce, {}, room, opened).error(), AeadError::kLength);
  // 15 bytes are shorter than a tag alone.
  const std::vector<uint8_t> tag_only_cut(Aead::kTagBytes - 1);
  EXPECT_EQ(moved.open(nonce, {}, tag_only_cut, opened).error(), AeadError::kLength);

  // A new key replaces the old one.
  const auto other = random_array<Aead::kKeyBytes>();
  ASSERT_TRUE(moved.set_key(other));
  opened.resize(plain.size());
  // The message sealed under the first key no longer opens once set_key has replaced that key.
  EXPECT_EQ(moved.open(nonce, {}, room, opened).error(), AeadError::kNotAuthentic);
  EXPECT_TRUE(moved.open(nonce, {}, sodium_seal(other, nonce, {}, plain), opened));
  EXPECT_EQ(opened, plain);
}

}  // namespace
}  // namespace yarvo::base
