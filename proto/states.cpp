/*
 * Converts transfer states and item kinds to their lowercase texts and capitalized debug names by
 * indexing fixed tables with the enum's numeric value. Parsing searches a text table and returns
 * the entry at the same index of kAllTransferStates or kAllItemKinds, so each table must list its
 * values in that order. Unknown text gives an empty optional.
 */
#include "proto/states.h"

namespace yarvo::proto {
namespace {

constexpr std::array<std::string_view, 8> kStateTexts = {
    "queued", "offered", "accepted", "transferring", "delivered", "opened", "expired", "failed"};
constexpr std::array<std::string_view, 8> kStateNames = {
    "Queued", "Offered", "Accepted", "Transferring", "Delivered", "Opened", "Expired", "Failed"};
constexpr std::array<std::string_view, 3> kKindTexts = {"file", "secret", "message"};
constexpr std::array<std::string_view, 3> kKindNames = {"File", "Secret", "Message"};

}  // namespace

std::string_view to_text(TransferState state) { return kStateTexts[static_cast<size_t>(state)]; }
std::string_view to_text(ItemKind kind) { return kKindTexts[static_cast<size_t>(kind)]; }

std::string_view debug_name(TransferState state) { return kStateNames[static_cast<size_t>(state)]; }
std::string_view debug_name(ItemKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::optional<TransferState> parse_transfer_state(std::string_view text) {
  for (size_t i = 0; i < kStateTexts.size(); ++i) {
    if (text == kStateTexts[i]) return kAllTransferStates[i];
  }
  return std::nullopt;
}

std::optional<ItemKind> parse_item_kind(std::string_view text) {
  for (size_t i = 0; i < kKindTexts.size(); ++i) {
    if (text == kKindTexts[i]) return kAllItemKinds[i];
  }
  return std::nullopt;
}

// An index at or past kItemKindCount gives an empty optional instead of reading past the table.
std::optional<ItemKind> item_kind_from_index(uint32_t index) {
  if (index >= kItemKindCount) return std::nullopt;
  return kAllItemKinds[index];
}

}  // namespace yarvo::proto
