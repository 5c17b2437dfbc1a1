/*
 * Builds units as a nonce followed by libsodium's combined ciphertext and tag. Buffer sizes are
 * checked before any library call, and a wrong size or any libsodium failure gives false.
 */
#include "base/xchacha.h"

#include <sodium.h>

#include "base/sodium.h"

namespace yarvo::base::xchacha {

// The header's constants must equal libsodium's, or the build fails.
static_assert(kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);

bool seal(std::span<const uint8_t, kKeyBytes> key, std::span<const uint8_t> plaintext,
          std::span<uint8_t> out) {
  if (out.size() != plaintext.size() + kOverhead) return false;
  ensure_sodium_ready();
  // The nonce is written straight into the unit's first bytes, and the encryption reads it from
  // there.
  randombytes_buf(out.data(), kNonceBytes);
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &len,
                                                    plaintext.data(), plaintext.size(), nullptr, 0,
                                                    nullptr, out.data(), key.data()) == 0;
}

bool open(std::span<const uint8_t, kKeyBytes> key, std::span<const uint8_t> unit,
          std::span<uint8_t> out) {
  // Checking unit.size() first keeps the subtraction from wrapping.
  if (unit.size() < kOverhead || out.size() != unit.size() - kOverhead) return false;
  ensure_sodium_ready();
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(
             out.data(), &len, nullptr, unit.data() + kNonceBytes, unit.size() - kNonceBytes,
             nullptr, 0, unit.data(), key.data()) == 0;
}

}  // namespace yarvo::base::xchacha
