/*
 * Makes data encryption keys and uses them in two ways. A key is wrapped to one machine by sealing
 * its bytes with age, and chunk units are encrypted with XChaCha under the key's leading bytes.
 * Unwrapping opens the sealed bytes, checks their length, then builds the key through
 * DataEncryptionKeyAccess. Every failure is a SecretCryptoError whose kind selects its message.
 */
#include "crypto/secret.h"

#include <fmt/format.h>
#include <sodium.h>

#include "base/sodium.h"
#include "base/xchacha.h"

namespace yarvo::crypto {

struct DataEncryptionKeyAccess {
  static DataEncryptionKey make(SecretBytes key) { return DataEncryptionKey(std::move(key)); }
};

DataEncryptionKey DataEncryptionKey::generate() {
  // Sodium must be initialized before randombytes_buf is called.
  base::ensure_sodium_ready();
  SecretBytes key(kDataKeySize, SecretBytes::Lock::kYes);
  randombytes_buf(key.data(), key.size());
  return DataEncryptionKey(std::move(key));
}

std::string SecretCryptoError::message() const {
  switch (kind_) {
    case Kind::kWrap:
      return fmt::format("failed to wrap/unwrap data encryption key: {}", seal_->message());
    case Kind::kKeyLength:
      return fmt::format("data encryption key must be exactly {} bytes, got {}", kDataKeySize,
                         found_);
    case Kind::kChunkTooShort:
      return "chunk was too short to contain a nonce";
    case Kind::kChunkEncrypt:
      return "chunk encryption failed";
    case Kind::kChunkDecrypt:
      return "chunk decryption failed — tampered, wrong key, or corrupt";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return {};
}

namespace secret {

std::expected<std::vector<uint8_t>, SecretCryptoError> wrap_dek(
    const age::X25519Recipient& recipient, const DataEncryptionKey& key) {
  auto sealed = seal::seal(recipient, key.bytes());
  if (!sealed) return std::unexpected(SecretCryptoError::wrap(sealed.error()));
  return std::move(*sealed);
}

std::expected<DataEncryptionKey, SecretCryptoError> unwrap_dek(const age::X25519Identity& identity,
                                                               std::span<const uint8_t> wrapped) {
  auto plain = seal::open(identity, wrapped);  // wiped when it goes out of scope
  if (!plain) return std::unexpected(SecretCryptoError::wrap(plain.error()));
  // A wrapped file that opens correctly but holds another length is refused with that length. For
  // example, 16 bytes gives "... got 16".
  if (plain->size() != kDataKeySize) {
    return std::unexpected(SecretCryptoError::key_length(plain->size()));
  }
  // The key is copied into a fresh locked buffer; the opened plaintext is wiped at scope end.
  return DataEncryptionKeyAccess::make(
      SecretBytes::copy_of(plain->span(), SecretBytes::Lock::kYes));
}

std::expected<std::vector<uint8_t>, SecretCryptoError> encrypt_chunk(
    const DataEncryptionKey& key, std::span<const uint8_t> plaintext) {
  // The unit holds nonce and tag overhead plus the plaintext, so an empty plaintext still yields
  // kChunkOverhead bytes.
  std::vector<uint8_t> unit(kChunkOverhead + plaintext.size());
  if (!base::xchacha::seal(key.bytes().first<base::xchacha::kKeyBytes>(), plaintext, unit)) {
    return std::unexpected(SecretCryptoError::chunk_encrypt());
  }
  return unit;
}

std::expected<Plaintext, SecretCryptoError> decrypt_chunk(const DataEncryptionKey& key,
                                                          std::span<const uint8_t> unit) {
  // There are two thresholds. Below the nonce size the error is chunk_too_short; with a whole
  // nonce but less than the full overhead it is the ordinary decrypt failure.
  if (unit.size() < kChunkNonceSize) return std::unexpected(SecretCryptoError::chunk_too_short());
  if (unit.size() < kChunkOverhead) return std::unexpected(SecretCryptoError::chunk_decrypt());
  // Left unfilled here because open writes every byte; on failure the buffer is discarded.
  SecretBytes plain =
      SecretBytes::for_overwrite(unit.size() - kChunkOverhead, SecretBytes::Lock::kYes);
  if (!base::xchacha::open(key.bytes().first<base::xchacha::kKeyBytes>(), unit,
                           std::span(plain.data(), plain.size()))) {
    return std::unexpected(SecretCryptoError::chunk_decrypt());
  }
  return Plaintext(std::move(plain));
}

}  // namespace secret
}  // namespace yarvo::crypto
