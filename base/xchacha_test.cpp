/*
 * Tests the unit layout against libsodium called directly. It also checks that each seal uses a
 * fresh nonce, that open refuses flipped bytes, a wrong key, truncated units and wrong output
 * sizes, and that an empty plaintext round-trips.
 */
#include "base/xchacha.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <vector>

namespace yarvo::base::xchacha {
namespace {

std::array<uint8_t, kKeyBytes> key_of(uint8_t fill) {
  std::array<uint8_t, kKeyBytes> key;
  key.fill(fill);
  return key;
}

std::vector<uint8_t> sealed(const std::array<uint8_t, kKeyBytes>& key,
                            const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> unit(plain.size() + kOverhead);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(seal(key, plain, unit));
  return unit;
}

// The layout is libsodium's own: a unit opens with the library called directly.
TEST(XChaCha, SealsNonceThenCiphertextAndTag) {
  const auto key = key_of(7);
  const std::vector<uint8_t> plain = {'h', 'e', 'l', 'l', 'o'};
  const auto unit = sealed(key, plain);
  std::vector<uint8_t> out(plain.size());
  unsigned long long len = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                out.data(), &len, nullptr, unit.data() + kNonceBytes, unit.size() - kNonceBytes,
                nullptr, 0, unit.data(), key.data()),
            0);
  EXPECT_EQ(out, plain);
  EXPECT_NE(sealed(key, plain), unit);  // a fresh nonce each time

  std::vector<uint8_t> opened(plain.size());
  ASSERT_TRUE(open(key, unit, opened));
  EXPECT_EQ(opened, plain);
}

TEST(XChaCha, RefusesWhatIsNotAuthenticOrDoesNotFit) {
  const auto key = key_of(7);
  const std::vector<uint8_t> plain(100, 0x42);
  const auto unit = sealed(key, plain);
  std::vector<uint8_t> out(plain.size());
  // Flipping one bit anywhere, in the nonce, the ciphertext or the tag, must fail authentication.
  for (size_t i = 0; i < unit.size(); ++i) {
    auto flipped = unit;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(open(key, flipped, out)) << "byte " << i;
  }
  EXPECT_FALSE(open(key_of(8), unit, out));
  // Cuts at 0 and at 39 bytes fail the length check. A cut of one byte short of 140 gets a
  // matching 99-byte out, so it fails authentication instead.
  for (size_t cut : {size_t{0}, kOverhead - 1, unit.size() - 1}) {
    std::vector<uint8_t> shorter(unit.begin(), unit.begin() + static_cast<ptrdiff_t>(cut));
    std::vector<uint8_t> room(cut >= kOverhead ? cut - kOverhead : 0);
    EXPECT_FALSE(open(key, shorter, room)) << "cut at " << cut;
  }
  // One extra byte of room is refused even though the unit is authentic.
  std::vector<uint8_t> wrong_room(plain.size() + 1);
  EXPECT_FALSE(open(key, unit, wrong_room));
  std::vector<uint8_t> small(plain.size());
  EXPECT_FALSE(seal(key, plain, small));

  // An empty plaintext seals to exactly kOverhead bytes.
  std::vector<uint8_t> empty_unit(kOverhead);
  ASSERT_TRUE(seal(key, {}, empty_unit));
  std::vector<uint8_t> nothing;
  EXPECT_TRUE(open(key, empty_unit, nothing));
}

}  // namespace
}  // namespace yarvo::base::xchacha
