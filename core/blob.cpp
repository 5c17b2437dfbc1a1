/*
 * Turns a blob manifest into an inbound item that ends Delivered, in the order a network transfer
 * takes. The steps are roster and size policy, consistency with any existing record, row creation,
 * moving the state to Transferring, one chunk at offset 0, a hash check, then delivery,
 * finalisation and an expiry deadline. Each failure becomes one ImportError alternative, which
 * message renders as text.
 */
#include "core/blob.h"

#include <fmt/format.h>

#include <utility>

namespace yarvo::core {

std::string ImportError::message() const {
  // There is one overload per variant alternative, so an alternative without a message fails to
  // compile in std::visit.
  struct Visitor {
    std::string operator()(const Policy& e) const {
      return fmt::format("policy denied this import: {}", e.error.message());
    }
    std::string operator()(const Store& e) const {
      return fmt::format("storage error: {}", e.error.message());
    }
    std::string operator()(const HashMismatch&) const {
      return "the sealed blob's contents do not match its manifest hash";
    }
    std::string operator()(const AlreadyImported& e) const {
      return fmt::format("item {} has already been imported", e.item_id);
    }
    std::string operator()(const SizeMismatch& e) const {
      return fmt::format("the sealed blob carries {} bytes but its manifest declares {}", e.carried,
                         e.declared);
    }
    std::string operator()(const WrongPeer& e) const {
      return fmt::format("item {} does not belong to the peer that referenced it", e.item_id);
    }
    std::string operator()(const OfferMismatch& e) const {
      return fmt::format("an offer for item {} does not match the one already on record",
                         e.item_id);
    }
    std::string operator()(const IllegalState& e) const {
      return fmt::format("illegal state during import: item {} is {}", e.item_id,
                         proto::debug_name(e.state));
    }
  };
  return std::visit(Visitor{}, value);
}

namespace blob {

namespace {

// Returns the error already wrapped in std::unexpected, so call sites can return it directly.
std::unexpected<ImportError> store_failure(StoreError error) {
  return std::unexpected(ImportError{ImportError::Store{std::move(error)}});
}

std::unexpected<ImportError> store_failure(std::string text) {
  return store_failure(StoreError{std::move(text)});
}

}  // namespace

ImportError map_transition(const TransferError& error) {
  return ImportError{ImportError::Store{StoreError{error.message()}}};
}

std::expected<proto::SealedImportView, ImportError> import_manifest(
    Store& store, const ExpiryClock& clock, const proto::BlobManifest& manifest,
    std::string_view actor) {
  const std::string& item_id = manifest.item_id.text();
  const std::string& origin = manifest.origin_peer_id.text();

  // Both policy checks run before the store records anything for the item, so a refused origin or
  // size leaves no row.
  if (auto r = policy::check_roster(store, origin); !r) {
    return std::unexpected(ImportError{ImportError::Policy{r.error()}});
  }
  // The declared size decides, as it does for a network offer.
  if (auto r = policy::check_size(manifest.kind, manifest.size_bytes); !r) {
    return std::unexpected(ImportError{ImportError::Policy{r.error()}});
  }

  // Content of another length than declared could never be opened, and would pass the size policy
  // with a false size.
  if (manifest.content.size() != manifest.size_bytes) {
    return std::unexpected(
        ImportError{ImportError::SizeMismatch{manifest.size_bytes, manifest.content.size()}});
  }
  // An item already on record is completed only by the same peer with the same offer: another
  // blob would leave it holding content it cannot be saved as.
  auto recorded = store.inbound_origin(item_id);
  if (!recorded) return store_failure(recorded.error());
  if (*recorded) {
    const InboundOrigin& r = **recorded;
    if (r.peer_id != origin) return std::unexpected(ImportError{ImportError::WrongPeer{item_id}});
    if (r.kind != manifest.kind || r.name != manifest.name || r.size_bytes != manifest.size_bytes ||
        r.hash != manifest.hash) {
      return std::unexpected(ImportError{ImportError::OfferMismatch{item_id}});
    }
  }

  // A missing row compares unequal to all three states and goes on, as does any state other than
  // those three.
  auto before = store.get_inbound_state(item_id);
  if (!before) return store_failure(before.error());
  if (*before == TransferState::Delivered || *before == TransferState::Opened ||
      *before == TransferState::Expired) {
    return std::unexpected(ImportError{ImportError::AlreadyImported{item_id}});
  }

  proto::Offer offer{manifest.item_id,         manifest.kind,          manifest.name,
                     manifest.size_bytes,      manifest.hash,          manifest.ttl_secs,
                     manifest.burn_after_read, manifest.notify_on_open};
  // The state is read back afterwards rather than assumed, since the row may have existed before
  // this call.
  if (auto r = store.create_inbound(offer, origin, actor); !r) return store_failure(r.error());

  auto state = store.get_inbound_state(item_id);
  if (!state) return store_failure(state.error());
  if (!*state) return store_failure("inbound row vanished immediately after creation");
  // An Offered row is walked through Accepted to Transferring. A row already Transferring is used
  // as it is. Any other state, Accepted or Failed included, is refused.
  switch (**state) {
    case TransferState::Offered:
      for (TransferState to : {TransferState::Accepted, TransferState::Transferring}) {
        if (auto r = transfer::transition_inbound(store, item_id, to); !r) {
          return std::unexpected(map_transition(r.error()));
        }
      }
      break;
    case TransferState::Transferring:
      break;
    default:
      return std::unexpected(ImportError{ImportError::IllegalState{item_id, **state}});
  }

  auto held = store.inbound_bytes_received(item_id);
  if (!held) return store_failure(held.error());
  // Bytes already held come from an interrupted network transfer of the same item. Fewer than
  // the blob carries would never match its hash, so they give way to the blob's whole content;
  // otherwise the hash check below decides whether they are the right ones.
  if (*held != 0 && *held < manifest.content.size()) {
    if (auto r = store.reset_inbound_payload(item_id); !r) return store_failure(r.error());
    held = 0;
  }
  // An empty blob skips the append, so the hash covers no bytes.
  if (*held == 0 && !manifest.content.empty()) {
    if (auto r = store.append_inbound_chunk(item_id, 0, manifest.content); !r) {
      return store_failure(r.error());
    }
  }

  auto hash = store.inbound_full_hash_so_far(item_id);
  if (!hash) return store_failure(hash.error());
  // The item is set to Failed before the mismatch is returned. If setting that state fails, the
  // storage error is returned instead.
  if (*hash != manifest.hash) {
    if (auto r = store.set_inbound_state(item_id, TransferState::Failed); !r) {
      return store_failure(r.error());
    }
    return std::unexpected(ImportError{ImportError::HashMismatch{}});
  }

  if (auto r = transfer::transition_inbound(store, item_id, TransferState::Delivered); !r) {
    return std::unexpected(map_transition(r.error()));
  }
  if (auto r = store.finalize_inbound_delivered(item_id); !r) return store_failure(r.error());
  // The deadline is computed now from the manifest's ttl_secs, only after delivery is finalised.
  if (auto r = store.set_inbound_expiry(item_id, clock.compute_deadline(manifest.ttl_secs)); !r) {
    return store_failure(r.error());
  }

  return proto::SealedImportView{item_id, origin, manifest.kind, manifest.name,
                                 manifest.size_bytes};
}

}  // namespace blob
}  // namespace yarvo::core
