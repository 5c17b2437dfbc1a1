// The signed roster: an exportable list of paired machines signed with the exporting machine's
// Ed25519 key. Only the entries are signed, over canonical compact JSON recomputed from the
// values read, so the layout of an incoming document does not matter to verification.
// Verification says only that the entries are intact and signed by the key the document names;
// whom to trust is the caller's decision.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/identity.h"
#include "proto/json.h"

namespace yarvo::crypto {

class Identity;

class RosterError {
 public:
  enum class Kind {
    InvalidSignature,
    MalformedSignerKey,
    SignerMismatch,
    MalformedSignature,
    SignerInEntries,
    Serialization
  };
  explicit RosterError(Kind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  std::string message() const;
  bool operator==(const RosterError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

struct RosterEntry {
  std::string peer_id;
  std::string display_name;
  std::array<uint8_t, 32> signing_key{};
  std::string sealing_key;

  // Appends the compact JSON object.
  void serialize(std::string& out) const;
  // Reads one entry (object or four-element array form) from the reader's next value.
  [[nodiscard]] static std::expected<RosterEntry, proto::json::Error> deserialize(
      proto::json::Reader& reader);

  bool operator==(const RosterEntry&) const = default;
};

struct SignedRoster {
  std::vector<RosterEntry> entries;
  std::string signer;  // lowercase hex of signer_signing_key
  std::array<uint8_t, 32> signer_signing_key{};
  std::string signature;  // lowercase hex of the 64-byte signature

  [[nodiscard]] static std::expected<SignedRoster, RosterError> sign(
      const Identity& signer, std::vector<RosterEntry> entries);
  // The document's own entries, or the first failed check in this order: signer listed among
  // the entries, signer id, signer key, signature text, signature.
  [[nodiscard]] std::expected<std::span<const RosterEntry>, RosterError> verify() const;

  void serialize(std::string& out) const;
  // Reads a whole document; only white space may follow it. Invalid UTF-8 is refused.
  [[nodiscard]] static std::expected<SignedRoster, proto::json::Error> deserialize(
      std::string_view json);
  static std::expected<SignedRoster, proto::json::Error> deserialize(std::span<const uint8_t> json);
};

namespace roster {

// The signed bytes: the entries as a compact JSON array.
[[nodiscard]] std::expected<std::string, RosterError> canonical_bytes(
    std::span<const RosterEntry> entries);

// A signature says only who wrote the document: each entry must also be bound to its keys (its
// peer id the fingerprint of its signing key, both keys usable), or any signer could list its own
// keys under another machine's fingerprint. The first entry that is not, in the document's order.
// Whatever takes entries into a roster, or tells what taking them would do, asks this.
[[nodiscard]] std::expected<void, PeerKeysError> check_entry_keys(
    std::span<const RosterEntry> entries);

}  // namespace roster
}  // namespace yarvo::crypto
