#include "crypto/spake2.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/sha256.h"
#include "crypto/hkdf.h"

namespace yarvo::crypto::spake2 {
namespace {

// The blinding element of symmetric mode, derived by the reference construction from the
// seed "symmetric" (hash to a y coordinate, take the even root, multiply by the cofactor).
constexpr std::array<uint8_t, 32> kElementS = {
    0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22, 0xef, 0x43, 0x1c, 0xd8, 0xf5,
    0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d, 0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};

// Reduces a big-endian integer of up to 64 bytes modulo the group order.
std::array<uint8_t, 32> reduce_big_endian(std::span<const uint8_t> be) {
  std::array<uint8_t, 64> le{};
  std::reverse_copy(be.begin(), be.end(), le.begin());
  std::array<uint8_t, 32> out{};
  crypto_core_ed25519_scalar_reduce(out.data(), le.data());
  sodium_memzero(le.data(), le.size());
  return out;
}

}  // namespace

Symmetric::Symmetric(std::span<const uint8_t> password, std::span<const uint8_t> identity)
    : password_(password.begin(), password.end()), identity_(identity.begin(), identity.end()) {
  std::array<uint8_t, 64> entropy{};
  randombytes_buf(entropy.data(), entropy.size());
  init(entropy);
  sodium_memzero(entropy.data(), entropy.size());
}

Symmetric::Symmetric(std::span<const uint8_t> password, std::span<const uint8_t> identity,
                     std::span<const uint8_t, 64> entropy)
    : password_(password.begin(), password.end()), identity_(identity.begin(), identity.end()) {
  init(entropy);
}

Symmetric::~Symmetric() {
  sodium_memzero(password_.data(), password_.size());
  sodium_memzero(x_.data(), x_.size());
  sodium_memzero(w_.data(), w_.size());
}

void Symmetric::init(std::span<const uint8_t, 64> entropy) {
  std::array<uint8_t, 48> wide{};
  constexpr std::string_view kInfo = "SPAKE2 pw";
  hkdf_sha256({}, password_, {reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()}, wide);
  w_ = reduce_big_endian(wide);
  sodium_memzero(wide.data(), wide.size());
  x_ = reduce_big_endian(entropy);

  // Message element: x*B + w*S. A zero scalar (probability 2^-252) would make libsodium refuse
  // the product; the results are then left as zeros and the exchange fails on the other side.
  std::array<uint8_t, 32> xb{};
  if (crypto_scalarmult_ed25519_base_noclamp(xb.data(), x_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(ws_.data(), w_.data(), kElementS.data()) != 0 ||
      crypto_core_ed25519_add(message_.data() + 1, xb.data(), ws_.data()) != 0) {
    std::fill(message_.begin() + 1, message_.end(), 0);
  }
  message_[0] = kSideSymmetric;
}

std::optional<std::array<uint8_t, 32>> Symmetric::finish(
    std::span<const uint8_t> peer_message) const {
  if (peer_message.size() != kMessageBytes || peer_message[0] != kSideSymmetric)
    return std::nullopt;
  const uint8_t* theirs = peer_message.data() + 1;
  const uint8_t* ours = message_.data() + 1;
  // Decodes, is not of small order and lies in the prime-order subgroup.
  if (!crypto_core_ed25519_is_valid_point(theirs)) return std::nullopt;
  if (std::memcmp(theirs, ours, 32) == 0) return std::nullopt;  // our own message reflected

  std::array<uint8_t, 32> unblinded{}, k{};
  if (crypto_core_ed25519_sub(unblinded.data(), theirs, ws_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), x_.data(), unblinded.data()) != 0) {
    return std::nullopt;
  }

  // Transcript: H(pw) | H(id) | the two elements in ascending byte order | K.
  std::array<uint8_t, 32 * 5> transcript{};
  auto pw_hash = base::sha256(password_);
  auto id_hash = base::sha256(identity_);
  const bool ours_first = std::memcmp(ours, theirs, 32) < 0;
  std::memcpy(transcript.data(), pw_hash.data(), 32);
  std::memcpy(transcript.data() + 32, id_hash.data(), 32);
  std::memcpy(transcript.data() + 64, ours_first ? ours : theirs, 32);
  std::memcpy(transcript.data() + 96, ours_first ? theirs : ours, 32);
  std::memcpy(transcript.data() + 128, k.data(), 32);
  auto key = base::sha256(transcript);
  sodium_memzero(transcript.data(), transcript.size());
  sodium_memzero(k.data(), k.size());
  return key;
}

}  // namespace yarvo::crypto::spake2
