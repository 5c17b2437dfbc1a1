#include "crypto/pair.h"

#include <sodium.h>

#include "crypto/hkdf.h"
#include "crypto/spake2.h"

namespace yarvo::crypto {
namespace {

constexpr std::string_view kIdentity = "yarvo-pairing";
constexpr std::string_view kConfirmationInfo = "yarvo-pairing-confirmation-v1";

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
  return {};
}

PairingSession::PairingSession(std::unique_ptr<spake2::Symmetric> state)
    : state_(std::move(state)) {}
PairingSession::PairingSession(PairingSession&&) noexcept = default;
PairingSession& PairingSession::operator=(PairingSession&&) noexcept = default;
PairingSession::~PairingSession() = default;

std::pair<PairingSession, std::array<uint8_t, kPairingMessageBytes>> PairingSession::start(
    std::string_view code) {
  auto state = std::make_unique<spake2::Symmetric>(bytes_of(code), bytes_of(kIdentity));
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
  session.state_.reset();
  if (!shared) return std::unexpected(PairingError(PairingError::Kind::Exchange));
  std::array<uint8_t, 32> key{};
  hkdf_sha256({}, *shared, bytes_of(kConfirmationInfo), key);
  sodium_memzero(shared->data(), shared->size());
  return ConfirmedChannel(key);
}

std::expected<std::vector<uint8_t>, PairingError> ConfirmedChannel::encrypt(
    std::span<const uint8_t> plaintext) const {
  constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  std::vector<uint8_t> out(kNonce + plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  randombytes_buf(out.data(), kNonce);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonce, &written, plaintext.data(),
                                                 plaintext.size(), nullptr, 0, nullptr, out.data(),
                                                 key_.data()) != 0) {
    return std::unexpected(PairingError(PairingError::Kind::Encrypt));
  }
  return out;
}

std::expected<std::vector<uint8_t>, PairingError> ConfirmedChannel::decrypt(
    std::span<const uint8_t> message) const {
  constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (message.size() < kNonce + kTag) {
    return std::unexpected(PairingError(PairingError::Kind::Decrypt));
  }
  std::vector<uint8_t> out(message.size() - kNonce - kTag);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr,
                                                 message.data() + kNonce, message.size() - kNonce,
                                                 nullptr, 0, message.data(), key_.data()) != 0) {
    return std::unexpected(PairingError(PairingError::Kind::Decrypt));
  }
  return out;
}

}  // namespace yarvo::crypto
