/*
 * Turns a typed pairing code into a shared 32-byte channel key and seals small messages under it.
 * start or start_with_entropy builds a spake2::Symmetric state from the code and a fixed identity,
 * and returns that state's outgoing message. finish feeds the peer's message to the state, derives
 * the key from the shared secret with HKDF-SHA256 and wraps it in a ConfirmedChannel, whose
 * encrypt and decrypt use base::xchacha. A session is used once: finish takes it by value and
 * drops the state.
 */
#include "crypto/pair.h"

#include <sodium.h>

#include "base/xchacha.h"
#include "crypto/hkdf.h"
#include "crypto/spake2.h"

namespace yarvo::crypto {
namespace {

// Both peers must give SPAKE2 the same identity, or their keys differ.
constexpr std::string_view kIdentity = "yarvo-pairing";
// HKDF info string. It ties the derived key to this use, so the same shared secret fed to HKDF
// with another info gives an unrelated key.
constexpr std::string_view kConfirmationInfo = "yarvo-pairing-confirmation-v1";

// Views the string's bytes in place without copying; the span is valid only while the viewed
// characters live.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string PairingError::message() const {
  switch (kind_) {
    case Kind::Exchange:
      return "pairing exchange failed \u2014 codes did not match or the message was corrupt";
    case Kind::KeyDerivation:
      return "confirmation channel key derivation failed";
    case Kind::Encrypt:
      return "failed to encrypt confirmation payload";
    case Kind::Decrypt:
      return "failed to decrypt confirmation payload \u2014 tampered or wrong channel";
  }
  // Reached only if kind_ holds a value outside the four enumerators; it gives an empty string.
  return {};
}

PairingSession::PairingSession(std::unique_ptr<spake2::Symmetric> state)
    : state_(std::move(state)) {}
// Defaulted here, where spake2::Symmetric is a complete type, because unique_ptr needs the full
// type to destroy it.
PairingSession::PairingSession(PairingSession&&) noexcept = default;
PairingSession& PairingSession::operator=(PairingSession&&) noexcept = default;
PairingSession::~PairingSession() = default;

std::pair<PairingSession, std::array<uint8_t, kPairingMessageBytes>> PairingSession::start(
    std::string_view code) {
  auto state = std::make_unique<spake2::Symmetric>(bytes_of(code), bytes_of(kIdentity));
  // The message is read before the state is moved into the session.
  auto message = state->message();
  return {PairingSession(std::move(state)), message};
}

std::pair<PairingSession, std::array<uint8_t, kPairingMessageBytes>>
PairingSession::start_with_entropy(std::string_view code, std::span<const uint8_t, 64> entropy) {
  auto state = std::make_unique<spake2::Symmetric>(bytes_of(code), bytes_of(kIdentity), entropy);
  auto message = state->message();
  return {PairingSession(std::move(state)), message};
}

std::expected<ConfirmedChannel, PairingError> PairingSession::finish(
    PairingSession session, std::span<const uint8_t> peer_message) {
  auto shared = session.state_->finish(peer_message);
  // Drops the SPAKE2 state before the result is checked, so the session is spent on failure as
  // well as on success.
  session.state_.reset();
  if (!shared) return std::unexpected(PairingError(PairingError::Kind::Exchange));
  std::array<uint8_t, 32> key{};
  // Empty salt, the shared secret as input keying material, and 32 bytes of output.
  hkdf_sha256({}, *shared, bytes_of(kConfirmationInfo), key);
  // Wipes the shared secret once the key is derived, so only the key remains.
  sodium_memzero(shared->data(), shared->size());
  return ConfirmedChannel(key);
}

std::expected<std::vector<uint8_t>, PairingError> ConfirmedChannel::encrypt(
    std::span<const uint8_t> plaintext) const {
  // Output is the plaintext plus nonce and tag. The tests pin kOverhead at 40, so a 5-byte
  // plaintext gives 45 bytes.
  std::vector<uint8_t> out(plaintext.size() + base::xchacha::kOverhead);
  if (!base::xchacha::seal(key_, plaintext, out)) {
    return std::unexpected(PairingError(PairingError::Kind::Encrypt));
  }
  return out;
}

std::expected<std::vector<uint8_t>, PairingError> ConfirmedChannel::decrypt(
    std::span<const uint8_t> message) const {
  // Checked before subtracting, because message.size() - kOverhead would wrap around as size_t for
  // short input. A 39-byte message is refused here; a 40-byte one opens to an empty plaintext.
  if (message.size() < base::xchacha::kOverhead) {
    return std::unexpected(PairingError(PairingError::Kind::Decrypt));
  }
  std::vector<uint8_t> out(message.size() - base::xchacha::kOverhead);
  if (!base::xchacha::open(key_, message, out)) {
    return std::unexpected(PairingError(PairingError::Kind::Decrypt));
  }
  return out;
}

}  // namespace yarvo::crypto
