// Sealing to one machine: a binary age v1 file with exactly one X25519 recipient.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "crypto/age.h"
#include "crypto/secret_bytes.h"

namespace yarvo::crypto {

class SealError {
 public:
  enum class Kind { kSeal, kOpen };
  SealError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  // The age library's own text.
  const std::string& detail() const { return detail_; }
  // "failed to seal payload: {}" or "failed to open sealed payload: {}".
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

namespace seal {

// Any plaintext, the empty one included; the complete file as one new buffer.
[[nodiscard]] std::expected<std::vector<uint8_t>, SealError> seal(
    const age::X25519Recipient& recipient, std::span<const uint8_t> plaintext);
// Binary form only; every failure (no valid header, no stanza for this identity, a bad header
// MAC, a chunk that fails to authenticate, a truncated payload) is SealError::Kind::kOpen.
[[nodiscard]] std::expected<SecretBytes, SealError> open(const age::X25519Identity& identity,
                                                         std::span<const uint8_t> sealed);

}  // namespace seal
}  // namespace yarvo::crypto
