// An item to be sent, as it is handed to the store and as the store gives it back: one record for
// the transfer core's store port and the store's outbound table alike.
#pragma once

#include <cstdint>
#include <string>

#include "proto/states.h"

namespace yarvo::proto {

struct NewOutboundItem {
  std::string peer_id;
  std::string name;
  std::string hash_hex;  // lowercase hex SHA-256 of the content
  std::string source;    // where the content is read from when it is sent
  uint64_t size_bytes = 0;
  uint32_t ttl_secs = 0;
  bool burn_after_read = false;
  bool notify_on_open = false;
  ItemKind kind = ItemKind::File;
  bool operator==(const NewOutboundItem&) const = default;
};

}  // namespace yarvo::proto
