// Admission of outgoing items: a send only checks the policy, records the item with its outbox
// entry and sets the entry's deadline; delivery happens later, when the outbox of the recipient is
// drained over a connection to it. Nothing is recorded when the roster rule, the size rule or the
// reading of the source refuses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/stream.h"
#include "core/expiry.h"
#include "core/policy.h"
#include "core/ports.h"

namespace yarvo::core {

// A request to send a local file.
struct SendRequest {
  std::string peer_id;
  std::string source_path;
  std::string name;
  uint32_t ttl_secs = 0;
  bool burn_after_read = false;
  bool notify_on_open = false;
  ItemKind kind = ItemKind::File;
};

struct OutboxError {
  struct Policy {
    PolicyError error;
  };
  struct Store {
    StoreError error;
  };
  struct Io {
    base::IoError error;
  };
  std::variant<Policy, Store, Io> value;

  std::string message() const;

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

namespace outbox {

// The length and lowercase hex SHA-256 of content read to its end, or of its first
// `max_bytes` + 1 bytes when it is longer than `max_bytes`.
struct ContentDigest {
  uint64_t size_bytes = 0;
  std::string hash_hex;
};
[[nodiscard]] std::expected<ContentDigest, base::IoError> digest_content(
    base::Reader& reader, std::optional<uint64_t> max_bytes = std::nullopt);

// Records the item with its outbox entry and the entry's deadline; gives the new item id.
[[nodiscard]] std::expected<std::string, OutboxError> enqueue_send(Store& store,
                                                                   const ExpiryClock& clock,
                                                                   const NewOutboundItem& item,
                                                                   std::string_view actor);

// Reads and hashes the file through the path source, then enqueues it. The roster is checked
// before the file is opened; content that is no regular file, or longer than its kind allows, is
// refused without being read past that limit.
[[nodiscard]] std::expected<std::string, OutboxError> enqueue_send_from_path(
    Store& store, const ExpiryClock& clock, OutboundSource& source, const SendRequest& request,
    std::string_view actor);

}  // namespace outbox
}  // namespace yarvo::core
