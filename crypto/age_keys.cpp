// X25519 recipients and identities and their Bech32 texts.
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "base/sodium.h"
#include "crypto/age.h"
#include "crypto/bech32.h"

namespace yarvo::crypto::age {
namespace {

constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "age-secret-key-";

// The 32-byte key in a Bech32 text of the given human-readable part; `what` names the key in
// refusals.
std::expected<SecretBytes, AgeError> decode_key(std::string_view text, std::string_view hrp,
                                                std::string_view what) {
  // Bech32 decoding lowercases the human-readable part, so an upper-case identity text compares
  // equal to kIdentityHrp.
  auto d = bech32::decode(text);
  if (!d) return std::unexpected(AgeError(AgeError::Kind::kInvalidKey, d.error()));
  // Bech32m checksums and any other prefix are refused, which keeps a secret-key text from parsing
  // as a recipient and the reverse.
  if (d->variant != bech32::Variant::kBech32 || d->hrp != hrp) {
    return std::unexpected(AgeError(AgeError::Kind::kInvalidKey, fmt::format("not an {}", what)));
  }
  // Regroups the 5-bit values into bytes. A 32-byte key takes 52 values with four zero padding
  // bits; any other count, or nonzero padding, ends in the refusal below.
  auto bytes = bech32::to_bytes(d->data.span());
  if (!bytes || bytes->size() != 32) {
    return std::unexpected(
        AgeError(AgeError::Kind::kInvalidKey, fmt::format("{} is not 32 bytes", what)));
  }
  return std::move(*bytes);
}

}  // namespace

std::expected<X25519Recipient, AgeError> X25519Recipient::parse(std::string_view text) {
  auto bytes = decode_key(text, kRecipientHrp, "X25519 recipient");
  if (!bytes) return std::unexpected(bytes.error());
  std::array<uint8_t, 32> key;
  // The size check in decode_key guarantees exactly 32 bytes here.
  std::copy_n(bytes->data(), 32, key.begin());
  return X25519Recipient(key);
}

std::string X25519Recipient::to_string() const {
  return bech32::encode_bytes(kRecipientHrp, key_, bech32::Variant::kBech32);
}

X25519Identity X25519Identity::generate() {
  // libsodium must be initialised before its random generator is used.
  base::ensure_sodium_ready();
  SecretBytes key(32);
  randombytes_buf(key.data(), key.size());
  return X25519Identity(std::move(key));
}

std::expected<X25519Identity, AgeError> X25519Identity::parse(std::string_view text) {
  auto bytes = decode_key(text, kIdentityHrp, "X25519 identity");
  if (!bytes) return std::unexpected(bytes.error());
  return X25519Identity(std::move(*bytes));
}

std::expected<X25519Identity, AgeError> X25519Identity::from_bytes(std::span<const uint8_t> key) {
  if (key.size() != 32) {
    return std::unexpected(
        AgeError(AgeError::Kind::kInvalidKey, "X25519 identity is not 32 bytes"));
  }
  return X25519Identity(SecretBytes::copy_of(key));
}

SecretBytes X25519Identity::to_string() const {
  // The text is written straight into a SecretBytes of the exact encoded length, in upper case, so
  // the secret key text is never held in an ordinary string; encode_bytes_to aborts on any other
  // length.
  SecretBytes text(bech32::encoded_length(kIdentityHrp, key_.size()));
  bech32::encode_bytes_to(kIdentityHrp, key_.span(), bech32::Variant::kBech32, bech32::Case::kUpper,
                          std::span<char>(reinterpret_cast<char*>(text.data()), text.size()));
  return text;
}

X25519Recipient X25519Identity::recipient() const {
  base::ensure_sodium_ready();
  std::array<uint8_t, 32> pub;
  // The recipient is the X25519 public key: the secret scalar multiplied by the curve's base
  // point.
  crypto_scalarmult_curve25519_base(pub.data(), key_.data());
  return X25519Recipient::from_bytes(pub);
}

}  // namespace yarvo::crypto::age
