// Bech32 (BIP-173) and Bech32m (BIP-350) text encoding of key material.
//
// Unlike the Bitcoin address rules there is no 90-character limit; a text of kMaxTextLength
// characters or more is refused instead. Texts are all lower case or all upper case; the
// checksum is always computed over the lower-case form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secret_bytes.h"

namespace yarvo::crypto::bech32 {

inline constexpr size_t kMaxTextLength = 1024;

enum class Variant { kBech32, kBech32m };
enum class Case { kLower, kUpper };

struct Decoded {
  std::string hrp;   // lower case
  SecretBytes data;  // 5-bit values, checksum excluded
  Variant variant;
};

// Accepts either checksum (Bech32m is tried first). The error is a short description.
[[nodiscard]] std::expected<Decoded, std::string> decode(std::string_view text);

// Packs 5-bit values into bytes; refuses more than 4 bits of padding or non-zero padding.
std::optional<SecretBytes> to_bytes(std::span<const uint8_t> data5);

// Length of the text that encode_bytes writes for a payload of n bytes.
size_t encoded_length(std::string_view hrp, size_t n);
// Writes hrp, "1", the payload as 5-bit characters and the checksum into out, which must hold
// exactly encoded_length(hrp, bytes.size()) characters. hrp must be lower case.
void encode_bytes_to(std::string_view hrp, std::span<const uint8_t> bytes, Variant variant,
                     Case letter_case, std::span<char> out);
std::string encode_bytes(std::string_view hrp, std::span<const uint8_t> bytes, Variant variant,
                         Case letter_case = Case::kLower);

}  // namespace yarvo::crypto::bech32
