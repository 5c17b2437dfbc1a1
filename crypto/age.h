// The age v1 file format (binary form only) with X25519 and scrypt-passphrase recipients.
//
// An age file is a text header that wraps a random 16-byte file key for one or more
// recipients, authenticated by an HMAC, followed by a 16-byte nonce and the payload encrypted
// with ChaCha20-Poly1305 in 64 KiB chunks (STREAM). Files are produced and consumed either
// whole, from and into memory, or incrementally through a Sink and a Source, so that large
// content never has to be held in memory. The ASCII-armored form is refused.
//
// Reading is strict: the header must follow the grammar exactly (canonical unpadded Base64,
// 64-column stanza bodies, no stray bytes), a scrypt stanza must be alone in its header, and
// plaintext is released only after its chunk has authenticated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/secret_bytes.h"

namespace yarvo::crypto::age {

// Base-two logarithm of the scrypt work factor used when none is chosen.
inline constexpr int kDefaultScryptWorkFactor = 18;
// Largest scrypt work factor accepted when reading (and when writing).
inline constexpr int kMaxScryptWorkFactor = 22;
inline constexpr size_t kChunkSize = 64 * 1024;
// A header longer than this is refused before it is read further.
inline constexpr size_t kMaxHeaderSize = 1 << 20;

class AgeError {
 public:
  enum class Kind {
    kInvalidKey,  // a key or recipient text or value that cannot be used
    kHeader,      // the header does not parse, or a stanza addressed to us is malformed
    kNoMatch,     // no identity unwraps any stanza
    kHeaderMac,   // the file key was unwrapped but the header MAC does not verify
    kPayload,     // a payload chunk fails to authenticate, or the payload is cut short
    kIo,          // the source or sink failed
    kInternal,    // a primitive failed unexpectedly
  };
  AgeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

// The public half of an X25519 key pair: "age1..." in lower-case Bech32.
class X25519Recipient {
 public:
  [[nodiscard]] static std::expected<X25519Recipient, AgeError> parse(std::string_view text);
  static X25519Recipient from_bytes(const std::array<uint8_t, 32>& key) {
    return X25519Recipient(key);
  }
  const std::array<uint8_t, 32>& bytes() const { return key_; }
  std::string to_string() const;
  bool operator==(const X25519Recipient&) const = default;

 private:
  explicit X25519Recipient(const std::array<uint8_t, 32>& key) : key_(key) {}
  std::array<uint8_t, 32> key_;
};

// The secret half: a 32-byte scalar, written "AGE-SECRET-KEY-1..." in upper-case Bech32.
class X25519Identity {
 public:
  static X25519Identity generate();
  [[nodiscard]] static std::expected<X25519Identity, AgeError> parse(std::string_view text);
  // key must be 32 bytes.
  [[nodiscard]] static std::expected<X25519Identity, AgeError> from_bytes(
      std::span<const uint8_t> key);
  // The secret-key text, in a wiping holder.
  SecretBytes to_string() const;
  X25519Recipient recipient() const;
  std::span<const uint8_t> secret() const { return key_.span(); }

 private:
  explicit X25519Identity(SecretBytes key) : key_(std::move(key)) {}
  SecretBytes key_;
};

// Encrypts to a passphrase with the given scrypt work factor (log2 N).
struct ScryptRecipient {
  SecretBytes passphrase;
  int work_factor = kDefaultScryptWorkFactor;
};

// Decrypts a passphrase file; a stanza whose work factor exceeds max_work_factor is refused.
struct ScryptIdentity {
  SecretBytes passphrase;
  int max_work_factor = kMaxScryptWorkFactor;
};

using Recipient = std::variant<X25519Recipient, ScryptRecipient>;
using Identity = std::variant<X25519Identity, ScryptIdentity>;

// Receives output in order. A failure stops the operation and is passed on.
using Sink = std::function<std::expected<void, AgeError>(std::span<const uint8_t>)>;
// Fills the span with up to its size in bytes and returns the count; 0 means end of input.
using Source = std::function<std::expected<size_t, AgeError>(std::span<uint8_t>)>;

// Sink and Source over a file descriptor (retrying on EINTR; the descriptor stays open).
Sink fd_sink(int fd);
Source fd_source(int fd);
// Source over bytes in memory; the bytes must outlive the source.
Source memory_source(std::span<const uint8_t> bytes);

class PayloadCipher;

// Incremental encryption: start() writes the header and nonce to the sink; write() may be
// called any number of times; finish() writes the final chunk and must be called once.
class Encryptor {
 public:
  [[nodiscard]] static std::expected<Encryptor, AgeError> start(const Recipient& recipient,
                                                                Sink sink);
  Encryptor(Encryptor&&) noexcept;
  Encryptor& operator=(Encryptor&&) noexcept;
  ~Encryptor();

  [[nodiscard]] std::expected<void, AgeError> write(std::span<const uint8_t> plaintext);
  std::expected<void, AgeError> finish();

 private:
  Encryptor(std::unique_ptr<PayloadCipher> cipher, Sink sink);
  [[nodiscard]] std::expected<void, AgeError> emit_chunk(std::span<const uint8_t> plaintext,
                                                         bool last);

  std::unique_ptr<PayloadCipher> cipher_;
  Sink sink_;
  SecretBytes pending_;  // plaintext not yet encrypted, at most one chunk
  std::vector<uint8_t> out_;
  uint64_t counter_ = 0;
  bool finished_ = false;
};

// Incremental decryption: start() reads the header and nonce from the source and unwraps the
// file key with the first identity that can; read() then yields authenticated plaintext.
class Decryptor {
 public:
  [[nodiscard]] static std::expected<Decryptor, AgeError> start(
      std::span<const Identity> identities, Source source);
  Decryptor(Decryptor&&) noexcept;
  Decryptor& operator=(Decryptor&&) noexcept;
  ~Decryptor();

  // Fills out with plaintext and returns the count. 0 (for a non-empty out) means the final
  // chunk has authenticated and the input ended there. After an error nothing more is read.
  [[nodiscard]] std::expected<size_t, AgeError> read(std::span<uint8_t> out);

 private:
  Decryptor(std::unique_ptr<PayloadCipher> cipher, Source source, std::vector<uint8_t> ahead);
  [[nodiscard]] std::expected<void, AgeError> next_chunk();

  std::unique_ptr<PayloadCipher> cipher_;
  Source source_;
  std::vector<uint8_t> ct_;  // ciphertext read ahead, up to one chunk
  bool eof_ = false;
  uint64_t counter_ = 0;
  SecretBytes plain_;  // current chunk's plaintext
  size_t plain_pos_ = 0;
  bool done_ = false;         // the final chunk has authenticated
  bool checked_end_ = false;  // and nothing follows it
  std::optional<AgeError> failed_;
};

// Whole-buffer forms.
[[nodiscard]] std::expected<std::vector<uint8_t>, AgeError> encrypt(
    const Recipient& recipient, std::span<const uint8_t> plaintext);
[[nodiscard]] std::expected<SecretBytes, AgeError> decrypt(std::span<const Identity> identities,
                                                           std::span<const uint8_t> file);

[[nodiscard]] std::expected<std::vector<uint8_t>, AgeError> encrypt(
    const X25519Recipient& recipient, std::span<const uint8_t> plaintext);
[[nodiscard]] std::expected<SecretBytes, AgeError> decrypt(const X25519Identity& identity,
                                                           std::span<const uint8_t> file);
[[nodiscard]] std::expected<std::vector<uint8_t>, AgeError> encrypt_with_passphrase(
    std::string_view passphrase, int work_factor, std::span<const uint8_t> plaintext);
[[nodiscard]] std::expected<SecretBytes, AgeError> decrypt_with_passphrase(
    std::string_view passphrase, std::span<const uint8_t> file,
    int max_work_factor = kMaxScryptWorkFactor);

}  // namespace yarvo::crypto::age
