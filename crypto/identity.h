// The machine identity: an Ed25519 signing key (its public key, hashed, is the machine's
// fingerprint and peer id) and an X25519 sealing key pair in the age format (also the static
// key pair of the peer-to-peer handshake).
//
// An Identity never changes once built; copies are independent and each wipes its own secrets.
// Its storage text is two lines: the signing seed in hex and the sealing secret-key text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "crypto/age.h"
#include "crypto/secret_bytes.h"

namespace yarvo::crypto {

inline constexpr std::string_view kIdentityPassphraseEnv = "YARVO_IDENTITY_PASSPHRASE";
inline constexpr size_t kMinIdentityPassphraseLength = 8;

class IdentityError {
 public:
  enum class Kind { kKeychain, kCorrupt, kIo, kMissingPassphrase, kWeakPassphrase, kSeal, kUnseal };

  static IdentityError keychain(std::string description) {
    return IdentityError(Kind::kKeychain, std::move(description));
  }
  static IdentityError corrupt(std::string text) {
    return IdentityError(Kind::kCorrupt, std::move(text));
  }
  static IdentityError io(std::string path, std::error_code source) {
    IdentityError e(Kind::kIo, std::move(path));
    e.source_ = source;
    return e;
  }
  static IdentityError missing_passphrase() { return IdentityError(Kind::kMissingPassphrase, ""); }
  static IdentityError weak_passphrase() { return IdentityError(Kind::kWeakPassphrase, ""); }
  static IdentityError seal(std::string text) {
    return IdentityError(Kind::kSeal, std::move(text));
  }
  static IdentityError unseal(std::string text) {
    return IdentityError(Kind::kUnseal, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The carried text: the description, the corrupt reason, or the path for kIo.
  const std::string& text() const { return text_; }
  const std::error_code& source() const { return source_; }
  // The fixed message shown to users.
  std::string message() const;
  // Case name and carried values, for invariant-failure stop messages only.
  std::string debug() const;

 private:
  IdentityError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::error_code source_;
};

// Why a peer's keys, as another machine or a user presents them, cannot be stored.
class PeerKeysError {
 public:
  enum class Kind { kSigningKey, kSealingKey, kPeerId };
  PeerKeysError(Kind kind, std::string peer_id) : kind_(kind), peer_id_(std::move(peer_id)) {}
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string peer_id_;
};

// The public half, safe to show and send.
struct PublicIdentity {
  std::string recipient;                // "age1...", 62 characters
  std::array<uint8_t, 32> signing_key;  // Ed25519 public key

  // The X25519 public key decoded from the recipient text.
  [[nodiscard]] std::expected<std::array<uint8_t, 32>, IdentityError> sealing_key_x25519_bytes()
      const;
  bool operator==(const PublicIdentity&) const = default;
};

class Identity {
 public:
  // Fresh keys from the OS random source.
  static Identity generate();
  [[nodiscard]] static std::expected<Identity, IdentityError> from_storage_string(
      std::string_view text);

  // Two lines: 64 lower-case hex digits of the seed, a line feed, the secret-key text.
  SecretBytes to_storage_string() const;
  PublicIdentity public_identity() const;
  std::string fingerprint() const;
  // The 32-byte X25519 secret (the handshake's static private key).
  SecretBytes sealing_key_x25519_bytes() const;

  const std::array<uint8_t, 32>& signing_public_key() const { return signing_public_; }
  // Ed25519 signature of message by the signing key.
  std::array<uint8_t, 64> sign(std::span<const uint8_t> message) const;
  const age::X25519Identity& sealing_identity() const { return sealing_; }
  age::X25519Recipient sealing_recipient() const { return sealing_.recipient(); }

 private:
  Identity(SecretBytes seed, age::X25519Identity sealing);
  SecretBytes seed_;
  std::array<uint8_t, 32> signing_public_;
  age::X25519Identity sealing_;
};

namespace identity {

// 16 lower-case hex characters: the first 8 bytes of SHA-256 of the key.
std::string fingerprint_of(std::span<const uint8_t, 32> signing_public_key);
// True when the 32 bytes decode as a compressed Edwards25519 point, the form of a public signing
// key. Points of small order and points outside the prime-order subgroup decode too.
bool decodes_as_signing_key(std::span<const uint8_t, 32> key);
// The 32-byte X25519 public key of a sealing-key text ("age1...").
[[nodiscard]] std::expected<std::array<uint8_t, 32>, IdentityError> parse_x25519_recipient_bytes(
    std::string_view text);
// Checks that a peer's record is bound to its keys before anything stores it: the signing key is
// an Ed25519 public key (as text, exactly 64 hex digits), the sealing key parses as an age X25519
// recipient, and the peer id is the fingerprint of the signing key. Checked in that order.
[[nodiscard]] std::expected<void, PeerKeysError> check_peer_keys(std::string_view peer_id,
                                                                 std::string_view signing_key_hex,
                                                                 std::string_view sealing_key);
[[nodiscard]] std::expected<void, PeerKeysError> check_peer_keys(
    std::string_view peer_id, std::span<const uint8_t, 32> signing_key,
    std::string_view sealing_key);
// The 32-byte payload of any Bech32 or Bech32m text, whatever its prefix.
[[nodiscard]] std::expected<SecretBytes, IdentityError> bech32_payload_32(std::string_view text);

}  // namespace identity
}  // namespace yarvo::crypto
