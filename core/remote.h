// The remote use cases: preview and apply a signed team roster that lies in a remote repository,
// and publish one item as a private gist. They reach the outside only through the Store port and
// the RemoteFetch and SnippetPublisher ports, keep no state, and stop at the first failed step:
// a failed preview gives no partial preview, and an apply that cannot fetch, read or verify the
// document leaves the local roster as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ports.h"
#include "crypto/roster.h"

namespace yarvo::core {

struct RosterEntryPreview {
  std::string peer_id;
  std::string display_name;
  bool already_present = false;
  bool operator==(const RosterEntryPreview&) const = default;
};

struct RosterPreview {
  std::string signer_verifying_key_hex;
  std::vector<RosterEntryPreview> entries;
  uint32_t adds = 0;
  uint32_t already_present = 0;
  bool known_signer = false;
};

class RemoteRosterError {
 public:
  struct Provider {
    std::string text;
  };
  struct Store {
    StoreError error;
  };
  struct InvalidJson {
    std::string text;
  };
  struct Verification {
    std::string text;
  };
  // The document verifies, but the store's import would refuse it as a whole.
  struct Refused {
    std::string text;
  };
  using Value = std::variant<Provider, Store, InvalidJson, Verification, Refused>;

  RemoteRosterError(Value value) : value_(std::move(value)) {}
  const Value& value() const { return value_; }
  std::string message() const;

 private:
  Value value_;
};

class GistPublishError {
 public:
  struct Provider {
    std::string text;
  };
  struct Store {
    StoreError error;
  };
  using Value = std::variant<Provider, Store>;

  GistPublishError(Value value) : value_(std::move(value)) {}
  const Value& value() const { return value_; }
  std::string message() const;

 private:
  Value value_;
};

namespace remote {

// Reads and verifies a signed roster document.
[[nodiscard]] std::expected<crypto::SignedRoster, RemoteRosterError> parse_and_verify(
    std::span<const uint8_t> bytes);

// What applying the roster would do, changing nothing. An entry counts as an add only when
// applying would write it: not this machine's own entry (`own_peer_id`), not an active member,
// and only the first entry of a peer id listed twice. A document that the import would refuse,
// an entry not bound to its keys, is refused here too, with the import's text.
[[nodiscard]] std::expected<RosterPreview, RemoteRosterError> preview_roster(
    RemoteFetch& fetch, Store& store, const RemoteLocator& locator, std::string_view own_peer_id);

// Imports the verified document through the store, whoever signed it.
[[nodiscard]] std::expected<RosterImportSummary, RemoteRosterError> apply_roster(
    RemoteFetch& fetch, Store& store, const RemoteLocator& locator);

// Publishes the item's sealed blob as "yarvo-{item id}.sealed".
[[nodiscard]] std::expected<proto::GistPublishedView, GistPublishError> publish_item_as_snippet(
    SnippetPublisher& publisher, Store& store, std::string_view item_id);

}  // namespace remote
}  // namespace yarvo::core
