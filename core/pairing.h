// The pairing exchange two machines run over one connection to become peers: a key exchange
// keyed by a six-digit code, an encrypted swap of public identities, a verification phrase both
// users compare, and a mutual confirmation. Both sides run the same steps (there is no initiator
// role); each writes its message before reading the peer's. The result is the peer's identity,
// which the caller records; nothing is written here. Errors are the texts shown to the user.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "crypto/identity.h"
#include "net/stream.h"
#include "proto/json.h"

namespace yarvo::core {

// The identity message, JSON with the keys "signing_key" (array of 32 integers), "sealing_key"
// and "display_name" in that order.
struct IdentityPayload {
  std::array<uint8_t, 32> signing_key{};
  std::string sealing_key;
  std::string display_name;
  bool operator==(const IdentityPayload&) const = default;
};

// What the exchange learned about the peer.
struct PairingOutcome {
  std::string fingerprint;      // the peer id, 16 lowercase hex characters
  std::string display_name;     // as received
  std::string signing_key_hex;  // 64 lowercase hex characters
  std::string sealing_key;      // as received, not validated here
  bool operator==(const PairingOutcome&) const = default;
};

namespace pairing {

// A fresh code: a uniform draw from 0 to 999,999 from the OS random source, six digits.
std::string generate_code();
// The code text of one draw (below 1,000,000): six digits with leading zeros.
std::string format_code(uint32_t draw);

// Compact JSON, keys in the fixed order.
std::string write_identity_payload(const IdentityPayload& payload);
// Accepts the object form (keys by name, unknown keys skipped, each known key exactly once) or
// an array of the three values in order; only white space may follow.
[[nodiscard]] std::expected<IdentityPayload, proto::json::Error> read_identity_payload(
    std::string_view text);

// Runs the whole exchange over stream, which it closes before returning. on_ready is called once,
// right before confirm, after the phrase is known; confirm shows the phrase and returns the
// local user's decision. Neither is called when the exchange fails earlier. A read or write that
// runs into the stream's timeout fails with "io error: Connection timed out".
[[nodiscard]] std::expected<PairingOutcome, std::string> run_pairing_exchange(
    net::FdStream stream, std::string_view code, const crypto::Identity& identity,
    std::string_view display_name, const std::function<void()>& on_ready,
    const std::function<bool(const std::string& phrase)>& confirm);

}  // namespace pairing
}  // namespace yarvo::core
