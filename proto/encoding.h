// Text encodings shared by every layer: lowercase hexadecimal and standard Base64 with padding.
// Decoders are strict: they accept only the canonical form and report failure as nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yarvo::proto {

std::string to_hex(std::span<const uint8_t> bytes);
// Accepts lowercase and uppercase digits; an odd length or any other character fails.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

// Standard alphabet with "=" padding (RFC 4648 section 4).
std::string to_base64(std::span<const uint8_t> bytes);
// Refuses missing padding, non-canonical trailing bits, white space and foreign characters.
std::optional<std::vector<uint8_t>> from_base64(std::string_view text);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace yarvo::proto
