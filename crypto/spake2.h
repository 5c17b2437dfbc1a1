// SPAKE2 over the Ed25519 group in symmetric mode: both sides play the same role, send
// "S" followed by a 32-byte group element, and derive the same 32-byte key when they used the
// same password. Byte-compatible with the widely deployed Python implementation of this
// variant (password scalar from HKDF, the "symmetric" blinding element, sorted transcript).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace yarvo::crypto::spake2 {

inline constexpr uint8_t kSideSymmetric = 0x53;  // 'S'
inline constexpr size_t kMessageBytes = 33;

class Symmetric {
 public:
  // Starts an exchange with OS randomness.
  Symmetric(std::span<const uint8_t> password, std::span<const uint8_t> identity);
  // Starts an exchange with a caller-chosen 64-byte secret (reproducible tests only).
  Symmetric(std::span<const uint8_t> password, std::span<const uint8_t> identity,
            std::span<const uint8_t, 64> entropy);
  ~Symmetric();
  Symmetric(const Symmetric&) = delete;
  Symmetric& operator=(const Symmetric&) = delete;

  // The 33-byte message to send: the side byte, then this side's element.
  const std::array<uint8_t, kMessageBytes>& message() const { return message_; }

  // The shared key, or nothing when the peer's message is not 33 bytes, has another side byte,
  // is not an element of the prime-order group, or reflects our own message.
  std::optional<std::array<uint8_t, 32>> finish(std::span<const uint8_t> peer_message) const;

 private:
  void init(std::span<const uint8_t, 64> entropy);

  std::vector<uint8_t> password_;
  std::vector<uint8_t> identity_;
  std::array<uint8_t, 32> x_{};   // our secret scalar
  std::array<uint8_t, 32> w_{};   // password scalar
  std::array<uint8_t, 32> ws_{};  // w * S
  std::array<uint8_t, kMessageBytes> message_{};
};

}  // namespace yarvo::crypto::spake2
