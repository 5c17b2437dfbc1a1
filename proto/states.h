// The state of an item in a transfer and the kind of an item, with their text forms (JSON and
// database), debug names (human-readable messages) and, for ItemKind, the binary index. Which state
// may follow which is the transfer core's rule, not this module's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace yarvo::proto {

enum class TransferState : uint8_t {
  Queued,
  Offered,
  Accepted,
  Transferring,
  Delivered,
  Opened,
  Expired,
  Failed,
};

inline constexpr std::array<TransferState, 8> kAllTransferStates = {
    TransferState::Queued,       TransferState::Offered,   TransferState::Accepted,
    TransferState::Transferring, TransferState::Delivered, TransferState::Opened,
    TransferState::Expired,      TransferState::Failed,
};

enum class ItemKind : uint8_t {
  File,
  Secret,
  Message,
};

inline constexpr std::array<ItemKind, 3> kAllItemKinds = {ItemKind::File, ItemKind::Secret,
                                                          ItemKind::Message};

// Lowercase text form: "queued" … "failed", "file", "secret", "message".
std::string_view to_text(TransferState state);
std::string_view to_text(ItemKind kind);

// Exact, case-sensitive match of a whole text form; anything else is nullopt.
std::optional<TransferState> parse_transfer_state(std::string_view text);
std::optional<ItemKind> parse_item_kind(std::string_view text);

// Capitalised case name for messages such as "illegal transition from Queued to Opened".
std::string_view debug_name(TransferState state);
std::string_view debug_name(ItemKind kind);

// ItemKind in the binary record layout: its index 0, 1 or 2; any other index is nullopt.
inline constexpr uint32_t kItemKindCount = 3;
inline uint32_t item_kind_index(ItemKind kind) { return static_cast<uint32_t>(kind); }
std::optional<ItemKind> item_kind_from_index(uint32_t index);

}  // namespace yarvo::proto
