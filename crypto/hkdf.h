// HKDF-SHA256 (RFC 5869) on HMAC-SHA256. An empty salt stands for 32 zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/secret_bytes.h"

namespace yarvo::crypto {

inline constexpr size_t kHkdfSha256MaxOutput = 255 * 32;

// Fills out (at most kHkdfSha256MaxOutput bytes; more is a programming error and aborts).
void hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 std::span<const uint8_t> info, std::span<uint8_t> out);
SecretBytes hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                        std::span<const uint8_t> info, size_t length);

}  // namespace yarvo::crypto
