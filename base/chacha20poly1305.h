// ChaCha20-Poly1305 (the IETF form: 96-bit nonce, 16-byte tag) over OpenSSL's EVP interface, for
// the data paths that seal many messages under one key: the peer channel and the content stream.
// The key is set once and the OpenSSL context is kept and reused for every message, so sealing and
// opening allocate nothing. Each caller builds its own nonces.
//
// Guarantees: the output may be the input's own memory (same start); a message that fails
// authentication leaves its output zeroed, never half-decrypted; the key material OpenSSL keeps is
// cleansed when the key is replaced or the object released. A moved-from object holds no key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

struct evp_cipher_ctx_st;

namespace yarvo::base {

enum class AeadError {
  kNoKey,         // no key has been set
  kLength,        // the output is too small, the input too short for a tag, or a length too large
  kNotAuthentic,  // the tag does not match the key, nonce, associated data and ciphertext
  kLibrary,       // OpenSSL refused (only when memory runs out or the library is broken)
};

class ChaCha20Poly1305 {
 public:
  static constexpr size_t kKeyBytes = 32;
  static constexpr size_t kNonceBytes = 12;
  static constexpr size_t kTagBytes = 16;
  using Nonce = std::array<uint8_t, kNonceBytes>;

  ChaCha20Poly1305() = default;

  // Replaces the key; on failure the previous key stays in place.
  [[nodiscard]] std::expected<void, AeadError> set_key(std::span<const uint8_t, kKeyBytes> key);
  bool has_key() const { return ctx_ != nullptr; }

  // Writes the ciphertext and its tag, plaintext.size() + kTagBytes bytes, to the front of out.
  [[nodiscard]] std::expected<void, AeadError> seal(const Nonce& nonce, std::span<const uint8_t> ad,
                                                    std::span<const uint8_t> plaintext,
                                                    std::span<uint8_t> out);
  // Opens ciphertext-and-tag into the front of out, ciphertext.size() - kTagBytes bytes.
  [[nodiscard]] std::expected<void, AeadError> open(const Nonce& nonce, std::span<const uint8_t> ad,
                                                    std::span<const uint8_t> ciphertext,
                                                    std::span<uint8_t> out);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

}  // namespace yarvo::base
