/*
 * Turns 16 bytes into a UUID: libsodium's random bytes fill the array (for version 7 only bytes 6
 * to 15), version 7 writes the time into bytes 0 to 5, then the version nibble and variant bits
 * are set and format gives the 8-4-4-4-12 text.
 */
#include "proto/uuid.h"

#include <sodium.h>

#include "base/clock.h"
#include "base/sodium.h"

namespace yarvo::proto::uuid {
namespace {

void fill_random(uint8_t* out, size_t n) {
  base::ensure_sodium_ready();
  randombytes_buf(out, n);
}

void set_version_and_variant(std::array<uint8_t, 16>& b, uint8_t version) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | (version << 4));
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
}

}  // namespace

std::string format(const std::array<uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::string new_v7_at(uint64_t unix_millis) {
  std::array<uint8_t, 16> b{};
  fill_random(b.data() + 6, 10);
  // Big-endian 48 bits: 0x0123456789ab becomes bytes 01 23 45 67 89 ab, and any bits above 48 are
  // shifted away.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(unix_millis >> (8 * (5 - i)));
  set_version_and_variant(b, 7);
  return format(b);
}

std::string new_v7() { return new_v7_at(static_cast<uint64_t>(base::unix_millis())); }

std::string new_v4() {
  std::array<uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  set_version_and_variant(b, 4);
  return format(b);
}

}  // namespace yarvo::proto::uuid
