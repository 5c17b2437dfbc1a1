// Pairing key exchange: two machines whose users typed the same code derive the same 32-byte
// channel key (SPAKE2, symmetric mode), then exchange small XChaCha20-Poly1305 messages under
// it. A different code is not detected by the exchange itself; it shows as the first failed
// decrypt on each side.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yarvo::crypto {

namespace spake2 {
class Symmetric;
}

class PairingError {
 public:
  enum class Kind { Exchange, KeyDerivation, Encrypt, Decrypt };
  explicit PairingError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const;
  bool operator==(const PairingError&) const = default;

 private:
  Kind kind_;
};

inline constexpr size_t kPairingMessageBytes = 33;
inline constexpr size_t kConfirmationOverhead = 40;  // 24-byte nonce + 16-byte tag

class ConfirmedChannel {
 public:
  explicit ConfirmedChannel(const std::array<uint8_t, 32>& key) : key_(key) {}

  [[nodiscard]] std::expected<std::vector<uint8_t>, PairingError> encrypt(
      std::span<const uint8_t> plaintext) const;
  [[nodiscard]] std::expected<std::vector<uint8_t>, PairingError> decrypt(
      std::span<const uint8_t> message) const;

  const std::array<uint8_t, 32>& key() const { return key_; }

 private:
  std::array<uint8_t, 32> key_;
};

class PairingSession {
 public:
  // Starts an exchange for `code` (its bytes, unchanged, are the password); returns the session
  // and the 33-byte message to send to the peer.
  static std::pair<PairingSession, std::array<uint8_t, kPairingMessageBytes>> start(
      std::string_view code);
  // The same with a fixed 64-byte secret instead of OS randomness, for reproducible tests.
  static std::pair<PairingSession, std::array<uint8_t, kPairingMessageBytes>> start_with_entropy(
      std::string_view code, std::span<const uint8_t, 64> entropy);

  PairingSession(PairingSession&&) noexcept;
  PairingSession& operator=(PairingSession&&) noexcept;
  ~PairingSession();

  // Consumes the session whatever the outcome.
  [[nodiscard]] static std::expected<ConfirmedChannel, PairingError> finish(
      PairingSession session, std::span<const uint8_t> peer_message);

 private:
  explicit PairingSession(std::unique_ptr<spake2::Symmetric> state);
  std::unique_ptr<spake2::Symmetric> state_;
};

}  // namespace yarvo::crypto
