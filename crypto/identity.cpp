/*
 * Holds a machine's two key pairs and the checks applied to other peers' keys. An Identity keeps
 * only a 32-byte Ed25519 seed and an age X25519 identity; the signing public key is derived once
 * at construction, and the signing secret is rebuilt for each signature. The storage form is the
 * seed in hex, a line feed, then the age identity's text, which from_storage_string reads back.
 * The identity helpers validate a peer's signing key, sealing recipient and id, derive the
 * fingerprint, and unwrap bech32 texts that must carry exactly 32 bytes.
 */
#include "crypto/identity.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "base/hex.h"
#include "base/sha256.h"
#include "base/sodium.h"
#include "crypto/bech32.h"
#include "proto/encoding.h"

namespace yarvo::crypto {
namespace {

// Decodes hex straight into a secret holder, describing the first fault.
std::expected<SecretBytes, std::string> decode_hex(std::string_view text) {
  // Any fault is reported before allocating, and from_hex_into only runs on text that passed the
  // check. The holder gets one byte per two digits.
  if (auto fault = base::hex_fault(text)) return std::unexpected(std::move(*fault));
  SecretBytes out(text.size() / 2);
  base::from_hex_into(text, std::span(out.data(), out.size()));
  return out;
}

}  // namespace

// Kinds with detail text include it, and kIo also appends its source error's message. The final
// return is only reached for a value outside the enum.
std::string IdentityError::message() const {
  switch (kind_) {
    case Kind::kKeychain:
      return fmt::format("keychain error: {}", text_);
    case Kind::kCorrupt:
      return fmt::format("stored identity material is corrupt: {}", text_);
    case Kind::kIo:
      return fmt::format("identity keystore I/O error at {}: {}", text_, source_.message());
    case Kind::kMissingPassphrase:
      return fmt::format(
          "the file-backed identity keystore needs a passphrase — set the {} environment "
          "variable or point identity_passphrase_file at a file containing one",
          kIdentityPassphraseEnv);
    case Kind::kWeakPassphrase:
      return fmt::format("the identity passphrase is too short — use at least {} characters",
                         kMinIdentityPassphraseLength);
    case Kind::kSeal:
      return fmt::format("failed to seal the identity file: {}", text_);
    case Kind::kUnseal:
      return fmt::format(
          "failed to open the identity file — wrong passphrase or a corrupt file: {}", text_);
  }
  return text_;
}

// Each message names the peer id under check, never the key values.
std::string PeerKeysError::message() const {
  switch (kind_) {
    case Kind::kSigningKey:
      return fmt::format("signing key of peer {} is not 64 hex digits of an Ed25519 public key",
                         peer_id_);
    case Kind::kSealingKey:
      return fmt::format("sealing key of peer {} is not a valid age recipient", peer_id_);
    case Kind::kPeerId:
      return fmt::format("peer id {} is not the fingerprint of its signing key", peer_id_);
  }
  return {};
}

// A structured form for logs: {:?} writes the text quoted and escaped, and the two passphrase
// kinds carry no text.
std::string IdentityError::debug() const {
  switch (kind_) {
    case Kind::kKeychain:
      return fmt::format("Keychain({:?})", text_);
    case Kind::kCorrupt:
      return fmt::format("Corrupt({:?})", text_);
    case Kind::kIo:
      return fmt::format("Io {{ path: {:?}, source: {:?} }}", text_, source_.message());
    case Kind::kMissingPassphrase:
      return "MissingPassphrase";
    case Kind::kWeakPassphrase:
      return "WeakPassphrase";
    case Kind::kSeal:
      return fmt::format("Seal({:?})", text_);
    case Kind::kUnseal:
      return fmt::format("Unseal({:?})", text_);
  }
  return text_;
}

std::expected<std::array<uint8_t, 32>, IdentityError> PublicIdentity::sealing_key_x25519_bytes()
    const {
  return identity::parse_x25519_recipient_bytes(recipient);
}

// Only the seed is kept. The full secret key computed here lives in a SecretBytes that ends with
// the constructor, while the call fills signing_public_.
Identity::Identity(SecretBytes seed, age::X25519Identity sealing)
    : seed_(std::move(seed)), sealing_(std::move(sealing)) {
  base::ensure_sodium_ready();
  SecretBytes secret(crypto_sign_ed25519_SECRETKEYBYTES);
  crypto_sign_ed25519_seed_keypair(signing_public_.data(), secret.data(), seed_.data());
}

Identity Identity::generate() {
  base::ensure_sodium_ready();
  SecretBytes seed(32);
  randombytes_buf(seed.data(), seed.size());
  return Identity(std::move(seed), age::X25519Identity::generate());
}

std::expected<Identity, IdentityError> Identity::from_storage_string(std::string_view text) {
  // Lines end at a line feed, which takes one carriage return before it along; a last piece
  // without a line feed is a line as it is.
  auto next_line = [&text]() -> std::optional<std::string_view> {
    if (text.empty()) return std::nullopt;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  auto signing_line = next_line();
  if (!signing_line) return std::unexpected(IdentityError::corrupt("missing signing key line"));
  // Only the first two lines are read; anything after them is never examined.
  auto sealing_line = next_line();
  if (!sealing_line) return std::unexpected(IdentityError::corrupt("missing sealing key line"));
  auto seed = decode_hex(*signing_line);
  if (!seed) {
    return std::unexpected(
        IdentityError::corrupt(fmt::format("signing key not valid hex: {}", seed.error())));
  }
  // The seed must be exactly 32 bytes, which is 64 hex digits, as to_storage_string writes it.
  if (seed->size() != 32) {
    return std::unexpected(IdentityError::corrupt("signing key is not 32 bytes"));
  }
  auto sealing = age::X25519Identity::parse(*sealing_line);
  if (!sealing) {
    return std::unexpected(
        IdentityError::corrupt(fmt::format("sealing key: {}", sealing.error().detail())));
  }
  return Identity(std::move(*seed), std::move(*sealing));
}

// Writes straight into a SecretBytes with no intermediate std::string. The size is 64 digits, one
// line feed and the key text, with no line feed after it, which from_storage_string accepts as a
// final line.
SecretBytes Identity::to_storage_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  SecretBytes key_text = sealing_.to_string();
  SecretBytes out(seed_.size() * 2 + 1 + key_text.size());
  uint8_t* at = out.data();
  for (uint8_t b : seed_.span()) {
    *at++ = static_cast<uint8_t>(kDigits[b >> 4]);
    *at++ = static_cast<uint8_t>(kDigits[b & 0x0f]);
  }
  *at++ = '\n';
  std::copy(key_text.span().begin(), key_text.span().end(), at);
  return out;
}

PublicIdentity Identity::public_identity() const {
  return PublicIdentity{sealing_.recipient().to_string(), signing_public_};
}

std::string Identity::fingerprint() const { return identity::fingerprint_of(signing_public_); }

// Decodes this identity's own age text, not the recipient text that PublicIdentity's method of the
// same name decodes. Since the text is produced locally, a failure aborts instead of returning an
// error.
SecretBytes Identity::sealing_key_x25519_bytes() const {
  SecretBytes key_text = sealing_.to_string();
  auto bytes = identity::bech32_payload_32(key_text.view());
  if (!bytes) {
    std::fprintf(stderr, "a locally generated identity's own sealing key must decode: %s\n",
                 bytes.error().debug().c_str());
    std::abort();
  }
  return std::move(*bytes);
}

// The Ed25519 secret key is rebuilt from the seed on every call and held in a SecretBytes only for
// this signature; pub is just a by-product.
std::array<uint8_t, 64> Identity::sign(std::span<const uint8_t> message) const {
  base::ensure_sodium_ready();
  std::array<uint8_t, 32> pub;
  SecretBytes secret(crypto_sign_ed25519_SECRETKEYBYTES);
  crypto_sign_ed25519_seed_keypair(pub.data(), secret.data(), seed_.data());
  std::array<uint8_t, 64> sig;
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), secret.data());
  return sig;
}

namespace identity {

// True when the 32 bytes decode as a curve point by libsodium's rule; the sum itself is discarded.
bool decodes_as_signing_key(std::span<const uint8_t, 32> key) {
  // libsodium's point addition decodes both operands by exactly this rule, so adding the base
  // point tells.
  static constexpr uint8_t kBase[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  base::ensure_sodium_ready();
  uint8_t sum[32];
  return crypto_core_ed25519_add(sum, key.data(), kBase) == 0;
}

std::expected<void, PeerKeysError> check_peer_keys(std::string_view peer_id,
                                                   std::string_view signing_key_hex,
                                                   std::string_view sealing_key) {
  // The 64-digit length check comes first, so a key that decodes is exactly 32 bytes, matching the
  // fixed-extent span below.
  auto key = signing_key_hex.size() == 64 ? proto::from_hex(signing_key_hex) : std::nullopt;
  if (!key)
    return std::unexpected(PeerKeysError(PeerKeysError::Kind::kSigningKey, std::string(peer_id)));
  return check_peer_keys(peer_id, std::span<const uint8_t, 32>(key->data(), 32), sealing_key);
}

std::expected<void, PeerKeysError> check_peer_keys(std::string_view peer_id,
                                                   std::span<const uint8_t, 32> signing_key,
                                                   std::string_view sealing_key) {
  using Kind = PeerKeysError::Kind;
  // Checks run signing key, then sealing key, then id, so when there are several faults the first
  // in that order is reported.
  if (!decodes_as_signing_key(signing_key)) {
    return std::unexpected(PeerKeysError(Kind::kSigningKey, std::string(peer_id)));
  }
  if (!age::X25519Recipient::parse(sealing_key)) {
    return std::unexpected(PeerKeysError(Kind::kSealingKey, std::string(peer_id)));
  }
  if (fingerprint_of(signing_key) != peer_id) {
    return std::unexpected(PeerKeysError(Kind::kPeerId, std::string(peer_id)));
  }
  return {};
}

// The first 8 bytes of the key's SHA-256, as 16 hex digits; check_peer_keys compares peer ids
// against this text.
std::string fingerprint_of(std::span<const uint8_t, 32> signing_public_key) {
  const auto digest = base::sha256(signing_public_key);
  return proto::to_hex(std::span(digest).first(8));
}

std::expected<std::array<uint8_t, 32>, IdentityError> parse_x25519_recipient_bytes(
    std::string_view text) {
  // Errors pass through unchanged, and on success the payload is copied into a fixed array.
  auto bytes = bech32_payload_32(text);
  if (!bytes) return std::unexpected(bytes.error());
  std::array<uint8_t, 32> out;
  std::copy(bytes->span().begin(), bytes->span().end(), out.begin());
  return out;
}

// Neither the human-readable part nor the checksum variant is checked, so any valid bech32 text
// whose data packs to 32 bytes is accepted.
std::expected<SecretBytes, IdentityError> bech32_payload_32(std::string_view text) {
  auto decoded = bech32::decode(text);
  if (!decoded) {
    return std::unexpected(
        IdentityError::corrupt(fmt::format("not valid bech32: {}", decoded.error())));
  }
  auto bytes = bech32::to_bytes(decoded->data.span());
  if (!bytes) {
    return std::unexpected(IdentityError::corrupt("not valid bech32: invalid padding"));
  }
  // 32 bytes arrive as 52 data characters: 260 bits, of which 256 are data and 4 are zero padding,
  // the most to_bytes allows.
  if (bytes->size() != 32) {
    return std::unexpected(IdentityError::corrupt("expected a 32-byte payload"));
  }
  return std::move(*bytes);
}

}  // namespace identity
}  // namespace yarvo::crypto
