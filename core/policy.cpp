/*
 * Implements the admission checks, each returning an empty success or a PolicyError, and turns
 * every PolicyError alternative into its display text. The size and name checks are pure
 * computations; only the roster check reaches the Store. check_send chains the roster check and
 * the size check, so a peer that fails the roster check is refused before its size is ever looked
 * at.
 */
#include "core/policy.h"

#include <fmt/format.h>

#include "proto/envelope.h"
#include "proto/ids.h"

namespace yarvo::core {

std::string PolicyError::message() const {
  // There is one overload per variant alternative, so std::visit fails to compile if an
  // alternative is added to PolicyError without a matching text here.
  struct Visitor {
    std::string operator()(const NotInRoster&) const {
      return "peer is not in the roster \u2014 send denied";
    }
    std::string operator()(const TooLarge& e) const {
      return fmt::format("a {} item may not exceed {} bytes ({} given)", proto::debug_name(e.kind),
                         e.limit, e.size);
    }
    std::string operator()(const Storage& e) const {
      return fmt::format("could not evaluate policy: {}", e.error.message());
    }
    std::string operator()(const NameTooLong& e) const {
      return fmt::format("an item name may not exceed {} bytes ({} given)", e.limit, e.size);
    }
    std::string operator()(const NotRegularFile& e) const {
      return fmt::format("{} is not a regular file \u2014 send denied", e.source);
    }
    std::string operator()(const UnusableItemId& e) const {
      return fmt::format("item id {} cannot name a payload file", proto::debug_quoted(e.item_id));
    }
  };
  return std::visit(Visitor{}, value);
}

namespace policy {

std::optional<uint64_t> size_limit(ItemKind kind) {
  switch (kind) {
    // A switch without a default means that adding an enumerator leads to the final nullopt, and
    // that new kind gets no limit.
    case ItemKind::Secret:
      return kMaxSecretBytes;
    case ItemKind::Message:
      return kMaxMessageBytes;
    case ItemKind::File:
      break;
  }
  return std::nullopt;
}

std::expected<void, PolicyError> check_size(ItemKind kind, uint64_t size_bytes) {
  auto limit = size_limit(kind);
  // A kind without a limit passes any size, even UINT64_MAX. A size equal to the limit passes,
  // because the comparison is strictly greater-than.
  if (limit && size_bytes > *limit) {
    return std::unexpected(PolicyError{PolicyError::TooLarge{kind, *limit, size_bytes}});
  }
  return {};
}

uint64_t max_name_bytes() {
  // Encodes an Offer whose name is empty and whose id and hash have their fixed lengths. Its
  // encoded size is the overhead of every Offer, and whatever remains under the per-message limit
  // is the room for the name.
  const proto::Envelope nameless{proto::kWireProtocolVersion,
                                 proto::Offer{proto::ItemId(std::string(36, '0')), ItemKind::File,
                                              "", 0, std::string(64, '0'), 0, false, false}};
  return kMaxPeerMessageBytes - nameless.encoded_size();
}

std::expected<void, PolicyError> check_name(std::string_view name) {
  // The limit is recomputed by encoding a fresh Offer on every call.
  const uint64_t limit = max_name_bytes();
  if (name.size() > limit) {
    return std::unexpected(PolicyError{PolicyError::NameTooLong{limit, name.size()}});
  }
  return {};
}

std::expected<void, PolicyError> check_item_id(std::string_view item_id) {
  if (!proto::names_a_file(item_id)) {
    return std::unexpected(PolicyError{PolicyError::UnusableItemId{std::string(item_id)}});
  }
  return {};
}

std::expected<void, PolicyError> check_roster(Store& store, std::string_view peer_id) {
  auto authorized = store.is_peer_authorized(peer_id);
  // A store failure becomes Storage, so a caller can tell that the roster could not be read apart
  // from a peer that was actually refused.
  if (!authorized) return std::unexpected(PolicyError{PolicyError::Storage{authorized.error()}});
  if (!*authorized) return std::unexpected(PolicyError{PolicyError::NotInRoster{}});
  return {};
}

std::expected<void, PolicyError> check_send(Store& store, std::string_view peer_id, ItemKind kind,
                                            uint64_t size_bytes) {
  // The roster error is returned unchanged, and the size rule runs only for authorized peers.
  if (auto r = check_roster(store, peer_id); !r) return r;
  return check_size(kind, size_bytes);
}

}  // namespace policy
}  // namespace yarvo::core
