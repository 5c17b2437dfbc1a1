/*
 * Converts IP and socket addresses between raw bytes, system sockaddr structures and text, and
 * normalizes host:port strings that users type. IpAddress pairs a family tag with a 16-byte array,
 * of which IPv4 fills the first four bytes; SocketAddress adds a port kept in host byte order and
 * converted with ntohs and htons at the sockaddr boundary. normalize_host_port trims Unicode white
 * space, a scheme and trailing slashes, then checks only that a non-empty host comes before a
 * valid decimal port.
 */
#include "net/addr.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "proto/utf8.h"

namespace yarvo::net {

IpAddress IpAddress::v4(const std::array<uint8_t, 4>& b) {
  IpAddress a;
  a.family = Family::kV4;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

IpAddress IpAddress::v6(const std::array<uint8_t, 16>& b) {
  IpAddress a;
  a.family = Family::kV6;
  a.bytes = b;
  return a;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(family == Family::kV4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::expected<SocketAddress, std::string> SocketAddress::from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return SocketAddress{IpAddress::v4(b), ntohs(in->sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return SocketAddress{IpAddress::v6(b), ntohs(in6->sin6_port)};
  }
  return std::unexpected(fmt::format("address family {} is not IP", sa->sa_family));
}

std::string SocketAddress::to_string() const {
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
  // IPv6 is bracketed so that the port's colon is not read as part of the address, as in
  // "[::1]:8080".
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  // Zeroing the whole storage first leaves unused fields, such as the IPv6 flow info and scope id,
  // at zero; the returned length tells bind or connect which structure was filled.
  out = sockaddr_storage{};
  if (ip.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(&in6->sin6_addr, ip.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

}  // namespace yarvo::net

namespace yarvo::net::addr {
namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading white space is removed one decoded sequence at a time, until a character that is not
  // white space or a byte that does not decode.
  while (auto d = proto::utf8::decode(s)) {
    if (!is_white_space(d->second)) break;
    s.remove_prefix(d->first);
  }
  // White space is at most three bytes long in UTF-8: look back that far for the last sequence.
  for (;;) {
    bool trimmed = false;
    // The shortest tail that decodes as exactly one whole sequence is taken as the last character;
    // if it is not white space, or no tail within three bytes decodes, trimming stops.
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
    // Checking after each digit keeps the value within uint32_t and rejects "65536"; leading
    // zeros, as in "00080", are accepted.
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

  // The last colon splits host from port, so a bracketed IPv6 host such as "[::1]:80" keeps its
  // inner colons in the host.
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
  // The trimmed form is returned; the error messages quote the original input instead.
  return std::string(s);
}

}  // namespace yarvo::net::addr
