// Admission policy: roster membership of the peer and per-kind size limits. Where both apply,
// the roster rule is checked first.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/ports.h"

namespace yarvo::core {

inline constexpr uint64_t kMaxSecretBytes = 1'048'576;
inline constexpr uint64_t kMaxMessageBytes = 16'384;
// The longest message one peer connection carries in one frame.
inline constexpr uint64_t kMaxPeerMessageBytes = 65'519;

struct PolicyError {
  struct NotInRoster {
    bool operator==(const NotInRoster&) const = default;
  };
  struct TooLarge {
    ItemKind kind;
    uint64_t limit;
    uint64_t size;
    bool operator==(const TooLarge&) const = default;
  };
  // The roster check itself failed.
  struct Storage {
    StoreError error;
  };
  // An item id that cannot name the item's payload file.
  struct UnusableItemId {
    std::string item_id;
    bool operator==(const UnusableItemId&) const = default;
  };
  // A source to send that is no regular file and may never end.
  struct NotRegularFile {
    std::string source;
    bool operator==(const NotRegularFile&) const = default;
  };
  // An item name too long for the Offer that announces the item.
  struct NameTooLong {
    uint64_t limit;
    uint64_t size;
    bool operator==(const NameTooLong&) const = default;
  };
  std::variant<NotInRoster, TooLarge, Storage, UnusableItemId, NotRegularFile, NameTooLong> value;

  std::string message() const;
};

namespace policy {

// The size limit of a kind, or none for files.
std::optional<uint64_t> size_limit(ItemKind kind);

// A size equal to the limit is allowed.
[[nodiscard]] std::expected<void, PolicyError> check_size(ItemKind kind, uint64_t size_bytes);

// The longest item name whose Offer still fits one peer message, for an item this machine created
// (its id a 36-character UUID, its hash 64 hex digits).
uint64_t max_name_bytes();
[[nodiscard]] std::expected<void, PolicyError> check_name(std::string_view name);

// The item id must name a payload file (proto::names_a_file).
[[nodiscard]] std::expected<void, PolicyError> check_item_id(std::string_view item_id);

// The peer must be an active roster member.
[[nodiscard]] std::expected<void, PolicyError> check_roster(Store& store, std::string_view peer_id);

// The roster rule, then the size rule.
[[nodiscard]] std::expected<void, PolicyError> check_send(Store& store, std::string_view peer_id,
                                                          ItemKind kind, uint64_t size_bytes);

}  // namespace policy
}  // namespace yarvo::core
