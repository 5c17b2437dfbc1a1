#include "store/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "proto/encoding.h"

namespace yarvo::store {

// EVP calls here fail only when memory runs out or the library is broken; there is no sound way
// to carry on with a hash that silently went wrong, so such a failure stops the process.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) std::abort();
}

std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) std::abort();
  return out;
}

std::string Sha256::finish_hex() { return proto::to_hex(finish()); }

std::string Sha256::hex_so_far() const {
  Sha256 copy;
  if (EVP_MD_CTX_copy_ex(copy.ctx_, ctx_) != 1) std::abort();
  return copy.finish_hex();
}

}  // namespace yarvo::store
