// Incremental SHA-256 over OpenSSL's EVP interface (it uses the processor's SHA instructions), for
// hashing content as it streams past, such as a payload file during a verified copy.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace yarvo::store {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> bytes);
  // Ends the hash; the object must not be updated afterwards.
  std::array<uint8_t, 32> finish();
  // Lowercase hex of finish().
  std::string finish_hex();
  // Lowercase hex of the hash of everything so far; the hash goes on.
  std::string hex_so_far() const;

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace yarvo::store
