// The sealed-blob container: one item (manifest and whole content) for one machine, carried
// outside the peer network.
//
// Layout: "YARVOSEALEDBLOB", version byte 0x01, the recipient's 32-byte X25519 public key in
// clear, then a binary age file sealed to that recipient whose plaintext is the encoded
// manifest. The clear key lets a machine refuse a blob meant for another without decrypting.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/identity.h"
#include "crypto/seal.h"
#include "proto/blob.h"

namespace yarvo::crypto {

inline constexpr std::string_view kBlobMagic = "YARVOSEALEDBLOB";
inline constexpr uint8_t kBlobVersion = 0x01;
inline constexpr size_t kBlobHeaderSize = 48;

class BlobError {
 public:
  enum class Kind {
    kNotSealedBlob,
    kTruncated,
    kWrongRecipient,
    kInvalidRecipient,
    kSeal,
    kManifest
  };
  static BlobError not_sealed_blob() { return BlobError(Kind::kNotSealedBlob, ""); }
  static BlobError truncated() { return BlobError(Kind::kTruncated, ""); }
  static BlobError wrong_recipient() { return BlobError(Kind::kWrongRecipient, ""); }
  static BlobError invalid_recipient(std::string text) {
    return BlobError(Kind::kInvalidRecipient, std::move(text));
  }
  static BlobError seal(const SealError& e) { return BlobError(Kind::kSeal, e.message()); }
  static BlobError manifest(std::string text) {
    return BlobError(Kind::kManifest, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string message() const;

 private:
  BlobError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

namespace blob {

// recipient_text is a machine's sealing recipient text ("age1...").
[[nodiscard]] std::expected<std::vector<uint8_t>, BlobError> seal_blob(
    std::string_view recipient_text, const proto::BlobManifest& manifest);
// Header checks come first, in order: length, magic and version, addressee; only then is the
// age part opened and the manifest decoded (bytes after it are ignored).
[[nodiscard]] std::expected<proto::BlobManifest, BlobError> open_blob(
    const Identity& identity, std::span<const uint8_t> container);

}  // namespace blob
}  // namespace yarvo::crypto
