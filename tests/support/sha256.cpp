/*
 * Sha256 keeps an OpenSSL EVP digest context in a heap-held Ctx, so copying a hash duplicates its
 * running state. hex_digest finalizes such a copy, leaving the original open for more updates. Any
 * libcrypto failure aborts the process, so no method reports errors.
 */
#include "tests/support/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "proto/encoding.h"

namespace yarvo::support {

struct Sha256::Ctx {
  // The context is allocated with the Ctx and freed with it.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

namespace {
// Aborts instead of returning, so update and hex_digest never report a failure to their callers.
void check(int ok) {
  if (ok != 1) std::abort();  // only on allocation failure inside libcrypto
}
}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  check(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr));
}

// Allocates its own context, then copies the other's running state into it.
Sha256::Sha256(const Sha256& other) : ctx_(std::make_unique<Ctx>()) {
  check(EVP_MD_CTX_copy_ex(ctx_->md, other.ctx_->md));
}

Sha256& Sha256::operator=(const Sha256& other) {
  // The self-assignment guard skips copying a context onto itself; otherwise the existing context
  // is overwritten in place.
  if (this != &other) check(EVP_MD_CTX_copy_ex(ctx_->md, other.ctx_->md));
  return *this;
}

// A moved-from Sha256 holds no context, so it may only be destroyed or assigned to by move.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const uint8_t> bytes) {
  check(EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()));
}

std::string Sha256::hex_digest() const {
  // EVP_DigestFinal_ex ends a context, so the digest is taken from a copy. This keeps the method
  // const and lets *this keep hashing.
  Sha256 copy(*this);
  // 32 bytes is the SHA-256 digest size; len is not checked.
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(copy.ctx_->md, out.data(), &len));
  return proto::to_hex(out);
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

}  // namespace yarvo::support
