// The age header, shared by the stream and whole-buffer forms in crypto/age.cpp: the
// recipient stanzas that wrap the file key, the header MAC and the payload nonce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/age.h"
#include "crypto/secret_bytes.h"

namespace yarvo::crypto::age {

inline constexpr size_t kTagSize = 16;

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct HeaderOut {
  std::string text;  // header and nonce
  SecretBytes payload_key;
};

// A fresh file key wrapped for the recipient: the header text with the nonce after it, and the
// key the payload is encrypted with.
[[nodiscard]] std::expected<HeaderOut, AgeError> write_header(const Recipient& recipient);

struct Opened {
  SecretBytes payload_key;
  std::vector<uint8_t> ahead;
};

// Reads the header and nonce from the source and unwraps the file key with the first identity
// that can. ahead holds the payload bytes read past the nonce.
[[nodiscard]] std::expected<Opened, AgeError> open_header(std::span<const Identity> identities,
                                                          Source& source);

}  // namespace yarvo::crypto::age
