// Per-item data-encryption keys and the encryption of secret items' chunks at rest.
//
// A key is 32 random bytes, wrapped (sealed) to this machine's own X25519 recipient for storage.
// Each chunk is one self-contained unit: a fresh 24-byte nonce, the XChaCha20-Poly1305
// ciphertext and its 16-byte tag, with nothing bound to its position. Keys and decrypted chunks
// live in holders that lock their pages where the system allows and wipe them when released.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/age.h"
#include "crypto/seal.h"
#include "crypto/secret_bytes.h"

namespace yarvo::crypto {

inline constexpr size_t kDataKeySize = 32;
inline constexpr size_t kChunkNonceSize = 24;
inline constexpr size_t kChunkOverhead = kChunkNonceSize + 16;

class DataEncryptionKey {
 public:
  static DataEncryptionKey generate();
  DataEncryptionKey(DataEncryptionKey&&) = default;
  DataEncryptionKey& operator=(DataEncryptionKey&&) = default;
  DataEncryptionKey(const DataEncryptionKey&) = delete;
  DataEncryptionKey& operator=(const DataEncryptionKey&) = delete;

  std::span<const uint8_t> bytes() const { return key_.span(); }
  bool locked() const { return key_.locked(); }

 private:
  friend struct DataEncryptionKeyAccess;
  explicit DataEncryptionKey(SecretBytes key) : key_(std::move(key)) {}
  SecretBytes key_;
};

// The decrypted content of one chunk.
class Plaintext {
 public:
  explicit Plaintext(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  std::span<const uint8_t> bytes() const { return bytes_.span(); }
  bool locked() const { return bytes_.locked(); }

 private:
  SecretBytes bytes_;
};

class SecretCryptoError {
 public:
  enum class Kind { kWrap, kKeyLength, kChunkTooShort, kChunkEncrypt, kChunkDecrypt };
  static SecretCryptoError wrap(SealError e) { return SecretCryptoError(Kind::kWrap, e, 0); }
  static SecretCryptoError key_length(size_t found) {
    return SecretCryptoError(Kind::kKeyLength, std::nullopt, found);
  }
  static SecretCryptoError chunk_too_short() {
    return SecretCryptoError(Kind::kChunkTooShort, std::nullopt, 0);
  }
  static SecretCryptoError chunk_encrypt() {
    return SecretCryptoError(Kind::kChunkEncrypt, std::nullopt, 0);
  }
  static SecretCryptoError chunk_decrypt() {
    return SecretCryptoError(Kind::kChunkDecrypt, std::nullopt, 0);
  }

  Kind kind() const { return kind_; }
  // For kWrap: the sealing error carried.
  const std::optional<SealError>& seal_error() const { return seal_; }
  // For kKeyLength: the length found.
  size_t found_length() const { return found_; }
  std::string message() const;

 private:
  SecretCryptoError(Kind kind, std::optional<SealError> seal, size_t found)
      : kind_(kind), seal_(std::move(seal)), found_(found) {}
  Kind kind_;
  std::optional<SealError> seal_;
  size_t found_;
};

namespace secret {

[[nodiscard]] std::expected<std::vector<uint8_t>, SecretCryptoError> wrap_dek(
    const age::X25519Recipient& recipient, const DataEncryptionKey& key);
[[nodiscard]] std::expected<DataEncryptionKey, SecretCryptoError> unwrap_dek(
    const age::X25519Identity& identity, std::span<const uint8_t> wrapped);
// Returns nonce, ciphertext and tag: plaintext.size() + 40 bytes.
[[nodiscard]] std::expected<std::vector<uint8_t>, SecretCryptoError> encrypt_chunk(
    const DataEncryptionKey& key, std::span<const uint8_t> plaintext);
[[nodiscard]] std::expected<Plaintext, SecretCryptoError> decrypt_chunk(
    const DataEncryptionKey& key, std::span<const uint8_t> unit);

}  // namespace secret
}  // namespace yarvo::crypto
