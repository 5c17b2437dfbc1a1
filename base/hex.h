// Lowercase hexadecimal, as hashes, keys and wrapped keys are written in text. Decoders accept
// lowercase and uppercase digits; an odd length or any other character fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yarvo::base {

std::string to_hex(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);
// Decodes into out, which must hold exactly text.size() / 2 bytes (a holder for a secret, say);
// false when text is not hexadecimal of that length. out may be partly written then.
bool from_hex_into(std::string_view text, std::span<uint8_t> out);

// Why text is not hexadecimal, for messages: "odd number of digits" when its length is odd, else
// "invalid character 'g' at position 1" for the first foreign character; nullopt when it is.
std::optional<std::string> hex_fault(std::string_view text);

}  // namespace yarvo::base
