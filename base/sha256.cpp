/*
 * Each Sha256 owns one OpenSSL EVP context, set to SHA-256 at construction. update feeds that
 * context and finish ends it. A copy duplicates the context, so hex_so_far can finish a temporary
 * copy and leave the original open. Any EVP failure aborts. The free functions hash a whole buffer
 * in one EVP_Digest call.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/hex.h"

namespace yarvo::base {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) std::abort();
}

Sha256& Sha256::operator=(const Sha256& other) {
  // Self-assignment skips the copy; otherwise the existing context is overwritten in place, so
  // nothing is allocated.
  if (this != &other && EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) std::abort();
  return *this;
}

void Sha256::update(std::span<const uint8_t> bytes) {
  // An empty span returns before EVP is called with its data pointer.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // The reported length must equal the 32-byte array, or the process aborts rather than return a
  // partly filled digest.
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) std::abort();
  return out;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

std::string Sha256::hex_so_far() const { return Sha256(*this).finish_hex(); }

Sha256Digest sha256(std::span<const uint8_t> bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

std::string sha256_hex(std::span<const uint8_t> bytes) { return to_hex(sha256(bytes)); }

}  // namespace yarvo::base
