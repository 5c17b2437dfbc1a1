/*
 * Implements HKDF-SHA256 as extract then expand on libsodium's incremental HMAC-SHA256. Extract
 * turns salt and input key material into a 32-byte key, and expand chains HMAC blocks into the
 * output. The SecretBytes overload allocates and delegates to the span overload.
 */
#include "crypto/hkdf.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "base/sodium.h"

namespace yarvo::crypto {

void hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 std::span<const uint8_t> info, std::span<uint8_t> out) {
  // The block counter is one byte, so there are at most 255 blocks of 32 bytes; a 256th block
  // would wrap the counter to zero.
  if (out.size() > kHkdfSha256MaxOutput) std::abort();
  base::ensure_sodium_ready();
  static constexpr uint8_t kZeroSalt[32] = {};
  if (salt.empty()) salt = kZeroSalt;

  uint8_t prk[32];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk);

  uint8_t block[32];
  size_t done = 0;
  // Block n is HMAC(prk, block n-1 || info || n), with no previous block for n = 1. A 42-byte
  // request takes 32 bytes from block 1 and 10 from block 2.
  for (uint8_t counter = 1; done < out.size(); ++counter) {
    crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
    if (counter > 1) crypto_auth_hmacsha256_update(&st, block, sizeof block);
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, block);
    size_t take = std::min(sizeof block, out.size() - done);
    std::copy_n(block, take, out.begin() + static_cast<ptrdiff_t>(done));
    done += take;
  }
  // Clears the key, the last block and the HMAC state, each of which holds key-derived data.
  sodium_memzero(block, sizeof block);
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(&st, sizeof st);
}

SecretBytes hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                        std::span<const uint8_t> info, size_t length) {
  SecretBytes out(length);
  hkdf_sha256(salt, ikm, info, out.span());
  return out;
}

}  // namespace yarvo::crypto
