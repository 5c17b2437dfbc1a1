#include "proto/ids.h"

#include <fmt/format.h>

#include <cstdint>

namespace yarvo::proto {
namespace {

// Length of the well-formed UTF-8 sequence at the front of s and its code point, or 0 when the
// first byte does not start one.
size_t decode_utf8(std::string_view s, char32_t& cp) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    if (!cont(i)) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  // Separators and format characters that would hide or break a line of text.
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || (cp >= 0x200B && cp <= 0x200F)) return false;
  return true;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    char32_t cp = 0;
    size_t len = decode_utf8(text, cp);
    if (len == 0) {
      out += fmt::format("\\x{{{:x}}}", static_cast<uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (printable(cp)) {
          out.append(text.substr(0, len));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        }
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

std::string debug_string(const ItemId& id) { return "ItemId(" + debug_quoted(id.text()) + ")"; }

}  // namespace yarvo::proto
