/*
 * Builds and checks the sealed-blob container. seal_blob reads the recipient text twice: once as
 * an age recipient to seal the serialized manifest, and once as a raw 32-byte bech32 payload for
 * the clear header. It then writes the magic, the version, the key and the age bytes in that
 * order. open_blob makes the cheap header checks before any decryption, then opens the age part
 * with the machine's sealing identity and decodes the manifest. BlobError pairs a kind with detail
 * text, which message() turns into a sentence for the user.
 */
#include "crypto/blob.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace yarvo::crypto {

// Kinds without detail have fixed sentences, and the rest prefix their stored text. The final
// return is only reached for a value outside the enum.
std::string BlobError::message() const {
  switch (kind_) {
    case Kind::kNotSealedBlob:
      return "not a Yarvo sealed blob";
    case Kind::kTruncated:
      return "sealed blob is truncated";
    case Kind::kWrongRecipient:
      return "this sealed blob is addressed to a different machine";
    case Kind::kInvalidRecipient:
      return fmt::format("invalid recipient key: {}", text_);
    case Kind::kSeal:
      return fmt::format("seal error: {}", text_);
    case Kind::kManifest:
      return fmt::format("manifest serialization failed: {}", text_);
  }
  return text_;
}

namespace blob {

std::expected<std::vector<uint8_t>, BlobError> seal_blob(std::string_view recipient_text,
                                                         const proto::BlobManifest& manifest) {
  auto recipient = age::X25519Recipient::parse(recipient_text);
  if (!recipient) return std::unexpected(BlobError::invalid_recipient(recipient.error().message()));
  auto key = identity::bech32_payload_32(recipient_text);
  if (!key) return std::unexpected(BlobError::invalid_recipient(key.error().message()));
  std::vector<uint8_t> encoded = manifest.serialize();
  auto sealed = seal::seal(*recipient, encoded);
  if (!sealed) return std::unexpected(BlobError::seal(sealed.error()));

  std::vector<uint8_t> out;
  out.reserve(kBlobHeaderSize + sealed->size());
  out.insert(out.end(), kBlobMagic.begin(), kBlobMagic.end());
  out.push_back(kBlobVersion);
  // The key lands at offset 16, after the 15-byte magic and the version byte, so the header ends
  // at 15 + 1 + 32 = 48, the same offsets open_blob reads.
  out.insert(out.end(), key->span().begin(), key->span().end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::expected<proto::BlobManifest, BlobError> open_blob(const Identity& identity,
                                                        std::span<const uint8_t> container) {
  // Length is checked before the magic, so a four-byte input reports truncation. It also means the
  // reads below stay within the 48 bytes now known to exist.
  if (container.size() < kBlobHeaderSize) return std::unexpected(BlobError::truncated());
  if (std::memcmp(container.data(), kBlobMagic.data(), kBlobMagic.size()) != 0 ||
      container[kBlobMagic.size()] != kBlobVersion) {
    return std::unexpected(BlobError::not_sealed_blob());
  }
  // The own key is derived from the recipient text the same way seal_blob derived the header key,
  // so a blob made for this machine matches byte for byte.
  auto own = identity::bech32_payload_32(identity.public_identity().recipient);
  if (!own) return std::unexpected(BlobError::invalid_recipient(own.error().message()));
  if (!std::equal(own->span().begin(), own->span().end(), container.begin() + 16)) {
    return std::unexpected(BlobError::wrong_recipient());
  }
  auto plain = seal::open(identity.sealing_identity(), container.subspan(kBlobHeaderSize));
  if (!plain) return std::unexpected(BlobError::seal(plain.error()));
  auto manifest = proto::BlobManifest::deserialize(plain->span());
  if (!manifest) return std::unexpected(BlobError::manifest(manifest.error().message()));
  return std::move(*manifest);
}

}  // namespace blob
}  // namespace yarvo::crypto
