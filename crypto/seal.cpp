/*
 * Wraps the age library's single-recipient encrypt and decrypt. Any library failure becomes a
 * SealError whose kind names the direction and whose detail is the library's own message.
 */
#include "crypto/seal.h"

#include <fmt/format.h>

namespace yarvo::crypto {

std::string SealError::message() const {
  // Any kind other than kSeal is reported as an open failure.
  if (kind_ == Kind::kSeal) return fmt::format("failed to seal payload: {}", detail_);
  return fmt::format("failed to open sealed payload: {}", detail_);
}

namespace seal {

std::expected<std::vector<uint8_t>, SealError> seal(const age::X25519Recipient& recipient,
                                                    std::span<const uint8_t> plaintext) {
  auto file = age::encrypt(recipient, plaintext);
  if (!file) return std::unexpected(SealError(SealError::Kind::kSeal, file.error().message()));
  return std::move(*file);
}

std::expected<SecretBytes, SealError> open(const age::X25519Identity& identity,
                                           std::span<const uint8_t> sealed) {
  auto plain = age::decrypt(identity, sealed);
  if (!plain) return std::unexpected(SealError(SealError::Kind::kOpen, plain.error().message()));
  // The decrypted bytes come back in the wiping SecretBytes holder.
  return std::move(*plain);
}

}  // namespace seal
}  // namespace yarvo::crypto
