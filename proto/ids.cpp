/*
 * Renders texts for debugging by walking them one UTF-8 character at a time and escaping whatever
 * would hide or break a line. Also checks whether an item id can name a file.
 */
#include "proto/ids.h"

#include <fmt/format.h>

#include <cstdint>

#include "proto/utf8.h"

namespace yarvo::proto {
namespace {

// Control characters below 0x20 and from 0x7F to 0x9F are unprintable.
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
    auto decoded = utf8::decode(text);
    // A byte that starts no valid character is escaped on its own, and decoding resumes at the
    // next byte, so a trailing \xc3 becomes \x{c3}.
    if (!decoded) {
      out += fmt::format("\\x{{{:x}}}", static_cast<uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const auto [len, cp] = *decoded;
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

bool names_a_file(std::string_view item_id) {
  // 251 characters plus ".bin" fill a 255-byte name. Each byte is checked on its own, so every
  // byte of a non-ASCII character fails the check.
  if (item_id.empty() || item_id.size() > kMaxFileNameItemIdBytes) return false;
  for (char c : item_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string debug_string(const ItemId& id) { return "ItemId(" + debug_quoted(id.text()) + ")"; }

}  // namespace yarvo::proto
