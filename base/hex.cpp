/*
 * Encodes bytes as lowercase hex and decodes either case, with hex_fault naming the first problem
 * for messages. from_hex sizes a vector and leaves the decoding to from_hex_into.
 */
#include "base/hex.h"

#include <fmt/format.h>

namespace yarvo::base {
namespace {

// The value of one hex digit, or -1 for any other character.
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

bool from_hex_into(std::string_view text, std::span<uint8_t> out) {
  // For "abcd", out must hold exactly 2 bytes.
  if (text.size() % 2 != 0 || out.size() != text.size() / 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit(text[2 * i]);
    int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  // The odd-length check comes first, so no vector is allocated for input that cannot decode.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  if (!from_hex_into(text, out)) return std::nullopt;
  return out;
}

std::optional<std::string> hex_fault(std::string_view text) {
  if (text.size() % 2 != 0) return "odd number of digits";
  for (size_t i = 0; i < text.size(); ++i) {
    // {:?} prints the character quoted and escaped, for example '\n' for a newline.
    if (digit(text[i]) < 0) return fmt::format("invalid character {:?} at position {}", text[i], i);
  }
  return std::nullopt;
}

}  // namespace yarvo::base
