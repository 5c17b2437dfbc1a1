// XChaCha20-Poly1305 (libsodium) in the one layout every caller stores and sends: a random 24-byte
// nonce, then the ciphertext with its 16-byte tag. No associated data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace yarvo::base::xchacha {

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 24;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kOverhead = kNonceBytes + kTagBytes;

// Seals plaintext under key with a fresh random nonce into out, which must hold exactly
// plaintext.size() + kOverhead bytes; false when it does not or the library fails.
bool seal(std::span<const uint8_t, kKeyBytes> key, std::span<const uint8_t> plaintext,
          std::span<uint8_t> out);

// Opens a sealed unit into out, which must hold exactly unit.size() - kOverhead bytes; false when
// the unit is shorter than kOverhead, out has another size, or the unit is not authentic (out is
// then not to be used).
bool open(std::span<const uint8_t, kKeyBytes> key, std::span<const uint8_t> unit,
          std::span<uint8_t> out);

}  // namespace yarvo::base::xchacha
