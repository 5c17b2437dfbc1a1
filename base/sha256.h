// SHA-256 over OpenSSL's EVP interface (it uses the processor's SHA instructions): incremental, for
// hashing content as it streams past, such as a payload file during a verified copy, and in one go.
// EVP calls fail only when memory runs out or the library is broken; there is no sound way to carry
// on with a hash that silently went wrong, so such a failure stops the process.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace yarvo::base {

inline constexpr size_t kSha256Bytes = 32;
using Sha256Digest = std::array<uint8_t, kSha256Bytes>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  // A copy goes on from the state hashed so far, independently of the original.
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);

  void update(std::span<const uint8_t> bytes);
  // Ends the hash; the object must not be updated afterwards.
  Sha256Digest finish();
  // Lowercase hex of finish().
  std::string finish_hex();
  // Lowercase hex of the hash of everything so far; the hash goes on.
  std::string hex_so_far() const;

 private:
  evp_md_ctx_st* ctx_;
};

Sha256Digest sha256(std::span<const uint8_t> bytes);
// Lowercase hex of sha256(bytes).
std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace yarvo::base
