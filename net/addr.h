// Addresses of other devices: plain IP addresses and socket addresses as discovery reports them
// and connections use them, and the cleaning of an address a person types or pastes
// ("host:port"): surrounding white space, a scheme prefix and trailing slashes are dropped; the
// host is neither validated nor resolved, and the port is returned exactly as typed once it reads
// as a port.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace yarvo::net {

// A plain IPv4 or IPv6 address, without interface scope.
struct IpAddress {
  enum class Family : uint8_t { kV4, kV6 };
  Family family = Family::kV4;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address uses the first four

  static IpAddress v4(const std::array<uint8_t, 4>& b);
  static IpAddress v6(const std::array<uint8_t, 16>& b);
  bool is_v4() const { return family == Family::kV4; }
  // Dotted quad, or the RFC 5952 text of an IPv6 address.
  std::string to_string() const;
  auto operator<=>(const IpAddress&) const = default;
};

// An IP address and a TCP port.
struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;

  // The address from a system socket address of family AF_INET or AF_INET6 (scope dropped).
  [[nodiscard]] static std::expected<SocketAddress, std::string> from_sockaddr(const sockaddr* sa);
  // "1.2.3.4:80" or "[2001:db8::1]:80".
  std::string to_string() const;
  // The system form; gives its length.
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  auto operator<=>(const SocketAddress&) const = default;
};

}  // namespace yarvo::net

namespace yarvo::net::addr {

// Returns the cleaned "host:port" text, or the message to show to the person.
[[nodiscard]] std::expected<std::string, std::string> normalize_host_port(std::string_view input);

}  // namespace yarvo::net::addr
