// UTF-8 decoding for the few places in net that must look at code points of outside text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace yarvo::net::utf8 {

// The length and code point of the well-formed sequence at the start of `s`, or nothing for an
// empty text, a malformed, overlong or truncated sequence, a surrogate or a value past U+10FFFF.
inline std::optional<std::pair<size_t, char32_t>> decode(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return std::pair<size_t, char32_t>{1, b0};
  size_t len;
  char32_t c;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    c = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    c = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    c = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  return std::pair<size_t, char32_t>{len, c};
}

inline bool is_valid(std::string_view s) {
  while (!s.empty()) {
    auto d = decode(s);
    if (!d) return false;
    s.remove_prefix(d->first);
  }
  return true;
}

}  // namespace yarvo::net::utf8
