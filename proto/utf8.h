// UTF-8 decoding for every place that looks at outside text byte by byte. Well-formed means
// what Unicode means: no overlong form, no surrogate, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace yarvo::proto::utf8 {

// What stands at the front of a text.
struct Sequence {
  // Valid: the bytes of the sequence. Otherwise its maximal subpart (at least 1): the bytes that
  // could still begin a well-formed sequence.
  size_t length;
  bool valid;
  // Not valid only because the text ends inside a sequence that was well-formed so far.
  bool truncated;
};

// The sequence at p, with n > 0 bytes available.
inline Sequence scan(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {1, true, false};
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return {1, false, false};
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= n) return {i, false, true};
    const unsigned char b = p[i];
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {i, false, false};
  }
  return {need + 1, true, false};
}

inline Sequence scan(std::string_view s) {
  return scan(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// The length and code point of the well-formed sequence at the start of `s`, or nothing for an
// empty text or one that does not start with a well-formed sequence.
inline std::optional<std::pair<size_t, char32_t>> decode(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const Sequence seq = scan(s);
  if (!seq.valid) return std::nullopt;
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<unsigned char>(s[0]) & kLeadMask[seq.length];
  for (size_t i = 1; i < seq.length; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return std::pair<size_t, char32_t>{seq.length, c};
}

inline bool is_valid(std::string_view s) {
  while (!s.empty()) {
    const Sequence seq = scan(s);
    if (!seq.valid) return false;
    s.remove_prefix(seq.length);
  }
  return true;
}

}  // namespace yarvo::proto::utf8
