/*
 * Implements the AEAD over OpenSSL's EVP interface. set_key builds and keys a fresh context. seal
 * and open then re-initialise that same context with only a nonce, so the key setup runs once per
 * key. Both methods check the key and all lengths before they call OpenSSL. open hands the tag
 * over first, then feeds the associated data and the ciphertext, and the final step decides
 * whether the message is authentic.
 */
#include "base/chacha20poly1305.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

namespace yarvo::base {
namespace {

// Fetched on the first call and kept for the process. A null result from the fetch is kept as
// well, so set_key reports kLibrary on every later call.
const EVP_CIPHER* cipher() {
  static EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return fetched;
}

// EVP takes lengths as int.
bool fits_int(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

// Freeing the context also cleanses the key material OpenSSL keeps in it.
void ChaCha20Poly1305::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

std::expected<void, AeadError> ChaCha20Poly1305::set_key(std::span<const uint8_t, kKeyBytes> key) {
  // The new context is built aside and is moved into ctx_ only after keying succeeds, so a failure
  // leaves the previous key in place. The move frees the old context.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (cipher() == nullptr || !ctx ||
      EVP_CipherInit_ex2(ctx.get(), cipher(), key.data(), nullptr, 1, nullptr) != 1) {
    return std::unexpected(AeadError::kLibrary);
  }
  ctx_ = std::move(ctx);
  return {};
}

std::expected<void, AeadError> ChaCha20Poly1305::seal(const Nonce& nonce,
                                                      std::span<const uint8_t> ad,
                                                      std::span<const uint8_t> plaintext,
                                                      std::span<uint8_t> out) {
  if (!ctx_) return std::unexpected(AeadError::kNoKey);
  // The output must take the ciphertext plus the 16-byte tag, so 10 plaintext bytes need 26.
  // Lengths are checked against INT_MAX because they are cast to int below.
  if (out.size() < plaintext.size() + kTagBytes || !fits_int(plaintext.size()) ||
      !fits_int(ad.size())) {
    return std::unexpected(AeadError::kLength);
  }
  EVP_CIPHER_CTX* c = ctx_.get();
  int len = 0, final_len = 0;
  // Passing only the nonce keeps the cipher and key from set_key. An empty ad or plaintext skips
  // its update call. The tag is then fetched straight after the ciphertext, at
  // out[plaintext.size()].
  if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
      (!ad.empty() &&
       EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (!plaintext.empty() && EVP_CipherUpdate(c, out.data(), &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) ||
      EVP_CipherFinal_ex(c, out.data() + plaintext.size(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagBytes, out.data() + plaintext.size()) !=
          1) {
    return std::unexpected(AeadError::kLibrary);
  }
  return {};
}

std::expected<void, AeadError> ChaCha20Poly1305::open(const Nonce& nonce,
                                                      std::span<const uint8_t> ad,
                                                      std::span<const uint8_t> ciphertext,
                                                      std::span<uint8_t> out) {
  if (!ctx_) return std::unexpected(AeadError::kNoKey);
  // The input must hold at least the tag, so a 16-byte ciphertext opens to an empty message.
  if (ciphertext.size() < kTagBytes || out.size() < ciphertext.size() - kTagBytes ||
      !fits_int(ciphertext.size()) || !fits_int(ad.size())) {
    return std::unexpected(AeadError::kLength);
  }
  const size_t plain_len = ciphertext.size() - kTagBytes;
  EVP_CIPHER_CTX* c = ctx_.get();
  int len = 0, final_len = 0;
  // The tag is handed over before any output is written: out may be the ciphertext's memory.
  if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagBytes,
                          const_cast<uint8_t*>(ciphertext.data() + plain_len)) != 1) {
    return std::unexpected(AeadError::kLibrary);
  }
  if ((!ad.empty() &&
       EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (plain_len > 0 && EVP_CipherUpdate(c, out.data(), &len, ciphertext.data(),
                                         static_cast<int>(plain_len)) != 1)) {
    // When the library fails part-way, whatever was already decrypted is wiped.
    OPENSSL_cleanse(out.data(), plain_len);
    return std::unexpected(AeadError::kLibrary);
  }
  if (EVP_CipherFinal_ex(c, out.data() + plain_len, &final_len) != 1) {
    // Never hand out plaintext that failed authentication.
    OPENSSL_cleanse(out.data(), plain_len);
    return std::unexpected(AeadError::kNotAuthentic);
  }
  return {};
}

}  // namespace yarvo::base
