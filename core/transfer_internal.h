// What the files of the transfer module share: how a failure becomes a TransferError, and the
// message of a given kind for a given item. Included only by those files.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/transfer.h"

namespace yarvo::core::transfer::internal {

inline std::unexpected<TransferError> fail(auto e) {
  return std::unexpected(TransferError{std::move(e)});
}

inline std::unexpected<TransferError> storage(const StoreError& e) {
  return fail(TransferError::Storage{e});
}

inline std::unexpected<TransferError> unknown(std::string_view item_id) {
  return fail(TransferError::UnknownItem{std::string(item_id)});
}

// The recorded state of an item through the store's getter for its direction (get_inbound_state
// or get_outbound_state); an item the store does not know is an UnknownItem failure.
template <typename Getter>
Result<TransferState> recorded_state(Store& store, Getter get, std::string_view item_id) {
  auto state = (store.*get)(item_id);
  if (!state) return storage(state.error());
  if (!*state) return unknown(item_id);
  return **state;
}

inline std::unexpected<TransferError> unexpected_message(const proto::WireMessage& m) {
  return fail(TransferError::UnexpectedMessage{proto::debug_string(m)});
}

inline proto::ItemId id_of(std::string_view item_id) { return proto::ItemId(std::string(item_id)); }

template <typename T>
const T* message_for(const proto::WireMessage& m, std::string_view item_id) {
  const T* r = std::get_if<T>(&m);
  return r && r->item_id.text() == item_id ? r : nullptr;
}

}  // namespace yarvo::core::transfer::internal
