// Import of an opened sealed blob: the item it carries is recorded as if it had been received from
// the blob's origin peer in one chunk, with the checks of a network transfer (roster membership
// of the origin, the size rule, the state rule and the content hash). An item this machine already
// holds in full is refused; one waiting for the user's decision is completed by the import.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/expiry.h"
#include "core/policy.h"
#include "core/ports.h"
#include "core/transfer.h"
#include "proto/blob.h"
#include "proto/ipc_views.h"

namespace yarvo::core {

struct ImportError {
  struct Policy {
    PolicyError error;
  };
  struct Store {
    StoreError error;
  };
  struct HashMismatch {};
  struct AlreadyImported {
    std::string item_id;
  };
  struct IllegalState {
    std::string item_id;
    TransferState state;
  };
  // The blob carries another number of bytes than its manifest declares.
  struct SizeMismatch {
    uint64_t declared;
    uint64_t carried;
  };
  // An item already on record came from another peer.
  struct WrongPeer {
    std::string item_id;
  };
  // An item already on record was offered with another kind, name, size or hash.
  struct OfferMismatch {
    std::string item_id;
  };
  std::variant<Policy, Store, HashMismatch, AlreadyImported, IllegalState, SizeMismatch, WrongPeer,
               OfferMismatch>
      value;

  std::string message() const;

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

namespace blob {

// Records the manifest's item as delivered from its origin peer; the time to live runs from now.
[[nodiscard]] std::expected<proto::SealedImportView, ImportError> import_manifest(
    Store& store, const ExpiryClock& clock, const proto::BlobManifest& manifest,
    std::string_view actor);

// A refused or failed state change during an import, as a storage failure carrying its text.
ImportError map_transition(const TransferError& error);

}  // namespace blob
}  // namespace yarvo::core
