#include "net/addr.h"

#include <fmt/format.h>

#include <cstdint>

#include "proto/utf8.h"

namespace yarvo::net::addr {
namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  while (auto d = proto::utf8::decode(s)) {
    if (!is_white_space(d->second)) break;
    s.remove_prefix(d->first);
  }
  // White space is at most three bytes long in UTF-8: look back that far for the last sequence.
  for (;;) {
    bool trimmed = false;
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      auto tail = s.substr(s.size() - len);
      auto d = proto::utf8::decode(tail);
      if (d && d->first == len) {
        if (is_white_space(d->second)) {
          s.remove_suffix(len);
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) return s;
  }
}

// An optional "+", then one or more decimal digits, with a value that fits in 16 bits.
bool is_port_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint32_t value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<uint32_t>(ch - '0');
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> normalize_host_port(std::string_view input) {
  std::string_view s = trim_white_space(input);
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  s = trim_white_space(s);

  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(fmt::format(
        "\"{}\" is missing a port \u2014 use the full host:port shown on the other device, e.g. "
        "192.168.1.20:53124",
        input));
  }
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (host.empty() || !is_port_number(port)) {
    return std::unexpected(fmt::format(
        "\"{}\" is not a valid address \u2014 expected host:port (\"{}\" is not a port number)",
        input, port));
  }
  return std::string(s);
}

}  // namespace yarvo::net::addr
