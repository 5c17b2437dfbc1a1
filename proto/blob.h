// The item record inside a sealed blob, in the binary record layout. The encrypted container
// around it is the crypto library's; this module only encodes and decodes the record and checks
// nothing beyond its layout (size, hash and kind are the importer's to judge).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "proto/envelope.h"
#include "proto/ids.h"
#include "proto/states.h"

namespace yarvo::proto {

struct BlobManifest {
  ItemId item_id;
  PeerId origin_peer_id;
  ItemKind kind = ItemKind::File;
  std::string name;
  uint64_t size_bytes = 0;
  std::string hash;
  uint32_t ttl_secs = 0;
  bool burn_after_read = false;
  bool notify_on_open = false;
  std::vector<uint8_t> content;

  // 58 bytes plus the lengths of the four texts and the content.
  size_t encoded_size() const;
  std::vector<uint8_t> serialize() const;
  // Bytes after the content are ignored.
  [[nodiscard]] static std::expected<BlobManifest, DecodeError> deserialize(
      std::span<const uint8_t> bytes);

  friend bool operator==(const BlobManifest&, const BlobManifest&) = default;
};

}  // namespace yarvo::proto
