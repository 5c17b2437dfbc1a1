// Text encodings shared by every layer: lowercase hexadecimal and standard Base64 with padding.
// Decoders are strict: they accept only the canonical form and report failure as nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"

namespace yarvo::proto {

// Hexadecimal is written below every library, in base; it is named here too, beside Base64.
using base::from_hex;
using base::to_hex;

// Standard alphabet with "=" padding (RFC 4648 section 4).
std::string to_base64(std::span<const uint8_t> bytes);
// Refuses missing padding, non-canonical trailing bits, white space and foreign characters.
std::optional<std::vector<uint8_t>> from_base64(std::string_view text);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace yarvo::proto
