// The Noise handshake and transport state machine for the one protocol the daemon speaks between
// peers, "Noise_XK_25519_ChaChaPoly_BLAKE2s": X25519 from libsodium, ChaCha20-Poly1305, BLAKE2s
// and HMAC-BLAKE2s from OpenSSL's libcrypto. It works on byte buffers only; moving the messages
// over a stream is the transport module's job.
//
// Guarantees: private keys, chaining keys and cipher keys live in memory that is wiped when it is
// released; a failed decryption leaves the nonce where it was; an ephemeral key is drawn from the
// OS random source unless a test supplies a fixed one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chacha20poly1305.h"

namespace yarvo::net::noise {

inline constexpr std::string_view kProtocolName = "Noise_XK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kKeyLen = 32;   // X25519 keys, DH outputs and cipher keys
inline constexpr std::size_t kHashLen = 32;  // BLAKE2s-256
inline constexpr std::size_t kTagLen = 16;   // Poly1305
inline constexpr std::size_t kMaxMessageLen = 65535;

class NoiseError {
 public:
  enum class Kind {
    UnsupportedProtocol,  // name
    MissingKey,
    OutOfTurn,
    MessageTooShort,
    BufferTooSmall,
    Decrypt,
    InvalidPublicKey,
    NonceExhausted,
    HandshakeIncomplete,
    NoKey,
    Crypto,  // detail: what the library refused
  };

  static NoiseError unsupported_protocol(std::string_view name) {
    return {Kind::UnsupportedProtocol, std::string(name)};
  }
  static NoiseError crypto(std::string_view what) { return {Kind::Crypto, std::string(what)}; }
  NoiseError(Kind kind) : kind_(kind) {}  // NOLINT: a bare kind is a complete error

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  NoiseError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Zeroes memory in a way the compiler cannot drop.
void secure_wipe(void* p, std::size_t n);

// A fixed-size byte array that wipes itself when destroyed or overwritten.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) { assign(bytes); }
  SecretArray(const SecretArray& other) { assign(other.span()); }
  SecretArray& operator=(const SecretArray& other) {
    if (this != &other) assign(other.span());
    return *this;
  }
  ~SecretArray() { secure_wipe(bytes_.data(), N); }

  std::span<const std::uint8_t, N> span() const { return bytes_; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }

 private:
  void assign(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  std::array<std::uint8_t, N> bytes_{};
};

using Key = SecretArray<kKeyLen>;
using PublicKey = std::array<std::uint8_t, kKeyLen>;
using Hash = std::array<std::uint8_t, kHashLen>;

// The X25519 public key of a private key.
PublicKey x25519_public_key(std::span<const std::uint8_t, kKeyLen> private_key);

// One direction's key and nonce. ENCRYPT is ChaCha20-Poly1305 with a 96-bit nonce of four zero
// bytes and the little-endian 64-bit counter.
class CipherState {
 public:
  CipherState() = default;

  [[nodiscard]] std::expected<void, NoiseError> initialize_key(
      std::span<const std::uint8_t, kKeyLen> key);
  bool has_key() const { return aead_.has_key(); }
  std::uint64_t nonce() const { return n_; }

  // Writes plaintext + tag (or the plaintext alone before a key is set) to `out` and returns the
  // number of bytes written. `out` may be the plaintext's own memory.
  [[nodiscard]] std::expected<std::size_t, NoiseError> encrypt_with_ad(
      std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
      std::span<std::uint8_t> out);
  [[nodiscard]] std::expected<std::size_t, NoiseError> decrypt_with_ad(
      std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
      std::span<std::uint8_t> out);

 private:
  base::ChaCha20Poly1305 aead_;
  std::uint64_t n_ = 0;
};

// The two cipher states of a finished handshake.
class TransportState {
 public:
  TransportState(CipherState send, CipherState recv)
      : send_(std::move(send)), recv_(std::move(recv)) {}

  // `out` needs plaintext.size() + kTagLen bytes and may be the plaintext's memory. A state
  // whose keys were moved away refuses rather than pass plaintext through.
  [[nodiscard]] std::expected<std::size_t, NoiseError> encrypt(
      std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
    if (!send_.has_key()) return std::unexpected(NoiseError::Kind::NoKey);
    return send_.encrypt_with_ad({}, plaintext, out);
  }
  // `out` needs ciphertext.size() - kTagLen bytes and may be the ciphertext's memory.
  [[nodiscard]] std::expected<std::size_t, NoiseError> decrypt(
      std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
    if (!recv_.has_key()) return std::unexpected(NoiseError::Kind::NoKey);
    return recv_.decrypt_with_ad({}, ciphertext, out);
  }
  std::uint64_t sending_nonce() const { return send_.nonce(); }
  std::uint64_t receiving_nonce() const { return recv_.nonce(); }

 private:
  CipherState send_;
  CipherState recv_;
};

enum class Token { E, S, EE, ES, SE, SS };

struct MessagePattern {
  bool from_initiator;
  std::vector<Token> tokens;
};

struct HandshakePattern {
  std::string name;
  bool initiator_knows_responder_static;  // the "<- s" pre-message
  std::vector<MessagePattern> messages;
};

struct Protocol {
  std::string name;
  HandshakePattern pattern;
};

// Accepts exactly kProtocolName's pattern and primitives.
[[nodiscard]] std::expected<Protocol, NoiseError> parse_protocol_name(std::string_view name);

enum class Role { Initiator, Responder };

struct HandshakeKeys {
  std::span<const std::uint8_t, kKeyLen> local_static_private;
  std::optional<PublicKey> remote_static_public;
  // Only for replaying published vectors; left empty, each handshake draws a fresh key.
  std::optional<std::span<const std::uint8_t, kKeyLen>> fixed_ephemeral_private;
};

class HandshakeState {
 public:
  [[nodiscard]] static std::expected<HandshakeState, NoiseError> create(
      const Protocol& protocol, Role role, std::span<const std::uint8_t> prologue,
      const HandshakeKeys& keys);

  // Writes the next handshake message carrying `payload` into `out`; returns its length.
  [[nodiscard]] std::expected<std::size_t, NoiseError> write_message(
      std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
  // Processes the next handshake message and decrypts its payload into `payload_out`; returns
  // the payload's length.
  [[nodiscard]] std::expected<std::size_t, NoiseError> read_message(
      std::span<const std::uint8_t> message, std::span<std::uint8_t> payload_out);

  bool is_finished() const { return next_ == pattern_.messages.size(); }
  const std::optional<PublicKey>& remote_static() const { return rs_; }
  const Hash& handshake_hash() const { return h_; }

  // Split(): the first cipher state encrypts initiator-to-responder messages.
  [[nodiscard]] std::expected<TransportState, NoiseError> into_transport() &&;

 private:
  HandshakeState() = default;
  [[nodiscard]] std::expected<void, NoiseError> mix_key(
      std::span<const std::uint8_t> input_key_material);
  std::expected<void, NoiseError> mix_hash(std::span<const std::uint8_t> data);
  [[nodiscard]] std::expected<void, NoiseError> mix_dh(Token token);
  std::expected<std::size_t, NoiseError> encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                          std::span<std::uint8_t> out);
  [[nodiscard]] std::expected<std::size_t, NoiseError> decrypt_and_hash(
      std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);

  HandshakePattern pattern_;
  std::size_t next_ = 0;
  bool initiator_ = false;
  CipherState cipher_;
  SecretArray<kHashLen> ck_;
  Hash h_{};
  Key s_;
  PublicKey s_pub_{};
  std::optional<Key> fixed_e_;
  Key e_;
  PublicKey e_pub_{};
  bool has_e_ = false;
  std::optional<PublicKey> rs_;
  std::optional<PublicKey> re_;
};

}  // namespace yarvo::net::noise
