/*
 * Runs the remote roster and snippet use cases. Each roster path fetches the document bytes
 * through RemoteFetch, deserializes them and verifies the signature. From there it either compares
 * the entries with the store's current roster to build a preview, or hands the document text to
 * the store's import. Publishing asks the store for the item's sealed blob and passes it to the
 * SnippetPublisher. Each step maps its failure to the error alternative for that step and returns
 * at once, and message() turns each alternative into display text.
 */
#include "core/remote.h"

#include <fmt/format.h>

#include <set>

#include "proto/encoding.h"
#include "proto/utf8.h"

namespace yarvo::core {

// The generic lambda picks its text with if constexpr. The final else covers Refused, so any
// alternative added later would also get the "cannot be applied" text.
std::string RemoteRosterError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Provider>) {
          return fmt::format("remote provider error: {}", e.text);
        } else if constexpr (std::is_same_v<T, Store>) {
          return e.error.message();
        } else if constexpr (std::is_same_v<T, InvalidJson>) {
          return fmt::format("the fetched roster is not valid JSON: {}", e.text);
        } else if constexpr (std::is_same_v<T, Verification>) {
          return fmt::format("the fetched roster failed signature verification: {}", e.text);
        } else {
          return fmt::format("the fetched roster cannot be applied: {}", e.text);
        }
      },
      value_);
}

std::string GistPublishError::message() const {
  // Value has two alternatives, so anything that is not Provider must be Store, and std::get
  // cannot throw here.
  if (const auto* p = std::get_if<Provider>(&value_)) {
    return fmt::format("remote provider error: {}", p->text);
  }
  return std::get<Store>(value_).error.message();
}

namespace remote {

namespace {

// Only ASCII A–Z are folded, so hex keys stored in either case compare equal. Strings of different
// lengths are never equal.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<crypto::SignedRoster, RemoteRosterError> parse_and_verify(
    std::span<const uint8_t> bytes) {
  // A deserialization failure is reported as InvalidJson, and a signature failure below as
  // Verification, each carrying the underlying message.
  auto roster = crypto::SignedRoster::deserialize(bytes);
  if (!roster)
    return std::unexpected(
        RemoteRosterError(RemoteRosterError::InvalidJson{roster.error().message()}));
  if (auto verified = roster->verify(); !verified) {
    return std::unexpected(
        RemoteRosterError(RemoteRosterError::Verification{verified.error().message()}));
  }
  return std::move(*roster);
}

std::expected<RosterPreview, RemoteRosterError> preview_roster(RemoteFetch& fetch, Store& store,
                                                               const RemoteLocator& locator,
                                                               std::string_view own_peer_id) {
  auto bytes = fetch.fetch(locator);
  if (!bytes)
    return std::unexpected(
        RemoteRosterError(RemoteRosterError::Provider{std::move(bytes.error())}));
  auto roster = parse_and_verify(*bytes);
  if (!roster) return std::unexpected(std::move(roster.error()));
  // Refuses the document when an entry is not bound to its keys, using the same check text the
  // import would give.
  if (auto bound = crypto::roster::check_entry_keys(roster->entries); !bound) {
    return std::unexpected(RemoteRosterError(RemoteRosterError::Refused{bound.error().message()}));
  }

  RosterPreview preview;
  preview.signer_verifying_key_hex = proto::to_hex(roster->signer_signing_key);

  auto keys = store.roster_signing_keys_hex();
  if (!keys)
    return std::unexpected(RemoteRosterError(RemoteRosterError::Store{std::move(keys.error())}));
  // The store's hex keys may differ in letter case from the freshly encoded signer key, hence the
  // case-insensitive match. A single match is enough to mark the signer as known.
  for (const auto& key : *keys) {
    if (equal_ignoring_ascii_case(key, preview.signer_verifying_key_hex)) {
      preview.known_signer = true;
    }
  }

  auto members = store.list_roster_peers();
  if (!members)
    return std::unexpected(RemoteRosterError(RemoteRosterError::Store{std::move(members.error())}));
  // Ids that an apply would skip: active members, this machine, and each id once written.
  std::set<std::string, std::less<>> present;
  for (const auto& peer : *members) present.insert(peer.peer_id);
  present.emplace(own_peer_id);

  for (const auto& entry : roster->entries) {
    // insert fails for ids already in the set, so duplicates count only once. For example, entries
    // A, B, A with neither peer a member give adds 2 and already_present 1, and the second A is
    // flagged.
    const bool already = !present.insert(entry.peer_id).second;
    // The conditional expression yields a reference to the chosen counter, and that counter is
    // incremented.
    ++(already ? preview.already_present : preview.adds);
    preview.entries.push_back({entry.peer_id, entry.display_name, already});
  }
  return preview;
}

std::expected<RosterImportSummary, RemoteRosterError> apply_roster(RemoteFetch& fetch, Store& store,
                                                                   const RemoteLocator& locator) {
  auto bytes = fetch.fetch(locator);
  if (!bytes)
    return std::unexpected(
        RemoteRosterError(RemoteRosterError::Provider{std::move(bytes.error())}));
  // The verified roster is discarded; the store imports the raw fetched text instead. Unlike the
  // preview, no entry-key check or known-signer check runs here.
  if (auto roster = parse_and_verify(*bytes); !roster) {
    return std::unexpected(std::move(roster.error()));
  }
  // The import takes text, so the same bytes are viewed as chars without copying. UTF-8 validity
  // is checked only after the signature has passed.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!proto::utf8::is_valid(text)) {
    return std::unexpected(
        RemoteRosterError(RemoteRosterError::InvalidJson{"the document is not valid UTF-8"}));
  }
  auto summary = store.import_signed_roster(text);
  if (!summary)
    return std::unexpected(RemoteRosterError(RemoteRosterError::Store{std::move(summary.error())}));
  return std::move(*summary);
}

std::expected<proto::GistPublishedView, GistPublishError> publish_item_as_snippet(
    SnippetPublisher& publisher, Store& store, std::string_view item_id) {
  auto blob = store.build_sealed_blob(item_id);
  if (!blob)
    return std::unexpected(GistPublishError(GistPublishError::Store{std::move(blob.error())}));
  // The gist file name is the item id placed inside a fixed prefix and suffix.
  auto published = publisher.publish_private(fmt::format("yarvo-{}.sealed", item_id), *blob);
  if (!published)
    return std::unexpected(
        GistPublishError(GistPublishError::Provider{std::move(published.error())}));
  return std::move(*published);
}

}  // namespace remote
}  // namespace yarvo::core
