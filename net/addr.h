// Cleans up the address of another device as a person types or pastes it ("host:port").
// Surrounding white space, a scheme prefix and trailing slashes are dropped; the host is neither
// validated nor resolved, and the port is returned exactly as typed once it reads as a port.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace yarvo::net::addr {

// Returns the cleaned "host:port" text, or the message to show to the person.
std::expected<std::string, std::string> normalize_host_port(std::string_view input);

}  // namespace yarvo::net::addr
