// Streaming SHA-256 (OpenSSL libcrypto) for the test fakes and for checking received content.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace yarvo::support {

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::span<const uint8_t> bytes);
  // Lowercase hex of the digest of everything fed so far; the hash can be fed further.
  std::string hex_digest() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace yarvo::support
