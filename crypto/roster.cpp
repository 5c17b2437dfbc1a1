/*
 * Builds, signs, stores and checks a list of peer entries signed by one Ed25519 identity. sign
 * rejects a list that contains the signer's own key, signs the canonical JSON of the entries, and
 * records the signer's key in raw and hex form along with a hex signature. verify repeats the
 * containment check, matches the hex id to the key, checks the key and signature encodings, then
 * verifies the signature over canonical bytes recomputed from the current entries. serialize
 * writes JSON objects; deserialize accepts each record as an object or as a fixed-length array,
 * and does not verify.
 */
#include "crypto/roster.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "crypto/identity.h"
#include "proto/encoding.h"

namespace yarvo::crypto {
namespace {

namespace json = proto::json;

// Writes each byte as a separate integer from 0 to 255, which is what read_key_array reads back.
void append_key_array(json::Writer& w, const std::array<uint8_t, 32>& key) {
  w.begin_array();
  for (uint8_t b : key) w.integer(static_cast<unsigned>(b));
  w.end_array();
}

// The field names and their order here become part of the signed bytes through canonical_bytes.
// Changing either makes every existing signature fail to verify.
void write_entry(json::Writer& w, const RosterEntry& e) {
  w.begin_object();
  w.key("peer_id").string(e.peer_id);
  w.key("display_name").string(e.display_name);
  w.key("signing_key");
  append_key_array(w, e.signing_key);
  w.key("sealing_key").string(e.sealing_key);
  w.end_object();
}

// Accepts exactly 32 elements, each read as a u8. A 33rd element fails with "trailing elements"
// before it is read, and 31 elements fail with "invalid length 31, expected an array of length
// 32".
std::expected<std::array<uint8_t, 32>, json::Error> read_key_array(json::Reader& r) {
  constexpr std::string_view kExpected = "an array of length 32";
  if (auto begun = r.begin_array(kExpected); !begun) return std::unexpected(begun.error());
  std::array<uint8_t, 32> key{};
  size_t n = 0;
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (n == key.size())
      return std::unexpected(r.fail("trailing elements, expected " + std::string(kExpected)));
    auto byte = r.read_integer<uint8_t>("u8");
    if (!byte) return std::unexpected(byte.error());
    key[n++] = *byte;
  }
  if (n != key.size()) {
    return std::unexpected(r.fail(fmt::format("invalid length {}, expected {}", n, kExpected)));
  }
  return key;
}

// Reads a record of four fields given as an object (any key order, unknown keys skipped) or as
// an array of exactly four values in field order.
template <class ReadField>
std::expected<void, json::Error> read_record(json::Reader& r, std::string_view name,
                                             std::span<const json::Field> fields,
                                             ReadField&& read_field) {
  // Peeks first so that both an object and an array can be accepted for the same record.
  auto type = r.peek();
  if (!type) return std::unexpected(type.error());
  if (*type == json::Type::Object) {
    return json::read_object(r, name, fields, read_field);
  }
  if (*type != json::Type::Array) return std::unexpected(r.invalid_type(name));
  // For entries this reads "struct RosterEntry with 4 elements".
  const std::string expected = fmt::format("{} with {} elements", name, fields.size());
  if (auto begun = r.begin_array(expected); !begun) return begun;
  size_t n = 0;
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // Fails before read_field can be called with an index past the end of the table.
    if (n == fields.size())
      return std::unexpected(r.fail("trailing elements, expected " + expected));
    // read_field sees indices 0, 1, 2 and 3 in that order, the same numbering as the field tables.
    if (auto read = read_field(n++); !read) return read;
  }
  if (n != fields.size()) {
    return std::unexpected(r.fail(fmt::format("invalid length {}, expected {}", n, expected)));
  }
  return {};
}

// Each field's position in these tables is the index read_field receives. They must stay in the
// order of the switch cases and of write_entry.
constexpr json::Field kEntryFields[] = {
    {"peer_id"}, {"display_name"}, {"signing_key"}, {"sealing_key"}};
constexpr json::Field kRosterFields[] = {
    {"entries"}, {"signer"}, {"signer_signing_key"}, {"signature"}};

// On failure, out is left as it was.
std::expected<void, json::Error> read_string_into(json::Reader& r, std::string& out) {
  auto s = r.read_string("a string");
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

// Parses only; the result is unverified until SignedRoster::verify succeeds.
std::expected<SignedRoster, json::Error> read_document(std::string_view text) {
  json::Reader r(text);
  SignedRoster roster;
  auto read = read_record(r, "struct SignedRoster", kRosterFields,
                          [&](size_t index) -> std::expected<void, json::Error> {
                            switch (index) {
                              case 0: {
                                // Entries are appended one by one as the array is read. An error
                                // partway through abandons the whole parse.
                                if (auto b = r.begin_array("a sequence"); !b) return b;
                                while (true) {
                                  auto more = r.next_element();
                                  if (!more) return std::unexpected(more.error());
                                  if (!*more) return {};
                                  auto e = RosterEntry::deserialize(r);
                                  if (!e) return std::unexpected(e.error());
                                  roster.entries.push_back(std::move(*e));
                                }
                              }
                              case 1:
                                return read_string_into(r, roster.signer);
                              case 2: {
                                auto key = read_key_array(r);
                                if (!key) return std::unexpected(key.error());
                                roster.signer_signing_key = *key;
                                return {};
                              }
                              // Index 3, the signature string.
                              default:
                                return read_string_into(r, roster.signature);
                            }
                          });
  if (!read) return std::unexpected(read.error());
  // An error from finish fails the parse even though the record itself was read without error.
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return roster;
}

// Ordinary RFC 8032 verification (canonical S, cofactorless equation, small-order keys and R
// accepted), as OpenSSL implements it.
bool ed25519_verify(const std::array<uint8_t, 32>& public_key, std::span<const uint8_t> signature,
                    std::string_view message) {
  // Builds a key from the raw 32 bytes; if that fails, the verification counts as failed.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 is one-shot: no digest is given, and the whole message goes to EVP_DigestVerify in one
  // call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only a return of exactly 1 counts as valid; both 0 and negative error returns become false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Locale-independent; only the letters A to Z are changed.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string RosterError::message() const {
  switch (kind_) {
    case Kind::InvalidSignature:
      return "roster signature is invalid \u2014 file may be corrupt or tampered with";
    case Kind::MalformedSignerKey:
      return "roster signer key is malformed";
    case Kind::SignerMismatch:
      return "roster signer id does not match the key that signed it \u2014 file may be tampered "
             "with";
    case Kind::MalformedSignature:
      return "roster signature is not valid hex or is not 64 bytes";
    case Kind::SignerInEntries:
      return "roster contains the signer as one of its own entries";
    case Kind::Serialization:
      return fmt::format("failed to serialize roster for signing: {}", detail_);
  }
  return {};
}

// Appends to out rather than replacing its contents.
void RosterEntry::serialize(std::string& out) const {
  json::Writer w;
  write_entry(w, *this);
  out += w.str();
}

// Reads from a reader already positioned on an entry; read_document calls it for each element of
// the entries array.
std::expected<RosterEntry, json::Error> RosterEntry::deserialize(json::Reader& r) {
  RosterEntry e;
  auto read = read_record(r, "struct RosterEntry", kEntryFields,
                          [&](size_t index) -> std::expected<void, json::Error> {
                            switch (index) {
                              case 0:
                                return read_string_into(r, e.peer_id);
                              case 1:
                                return read_string_into(r, e.display_name);
                              case 2: {
                                auto key = read_key_array(r);
                                if (!key) return std::unexpected(key.error());
                                e.signing_key = *key;
                                return {};
                              }
                              default:
                                return read_string_into(r, e.sealing_key);
                            }
                          });
  if (!read) return std::unexpected(read.error());
  return e;
}

std::expected<SignedRoster, RosterError> SignedRoster::sign(const Identity& signer,
                                                            std::vector<RosterEntry> entries) {
  // The signer is matched against entries by signing key only, not by peer id.
  const auto& public_key = signer.signing_public_key();
  for (const auto& e : entries) {
    if (e.signing_key == public_key) {
      return std::unexpected(RosterError(RosterError::Kind::SignerInEntries));
    }
  }
  // Signs the entries alone. verify ties in the signer fields separately by checking the hex id
  // against the key.
  auto canonical = roster::canonical_bytes(entries);
  if (!canonical) return std::unexpected(canonical.error());
  auto signature = signer.sign(proto::as_bytes(*canonical));
  SignedRoster out;
  // Entries are moved in after signing, so the stored list is exactly the one the signature
  // covers.
  out.entries = std::move(entries);
  out.signer = proto::to_hex(public_key);
  out.signer_signing_key = public_key;
  out.signature = proto::to_hex(signature);
  return out;
}

// The first failing check decides the error. The returned span points into entries and stays valid
// only while this roster and its entries are unchanged.
std::expected<std::span<const RosterEntry>, RosterError> SignedRoster::verify() const {
  for (const auto& e : entries) {
    if (e.signing_key == signer_signing_key) {
      return std::unexpected(RosterError(RosterError::Kind::SignerInEntries));
    }
  }
  const std::string expected_signer = proto::to_hex(signer_signing_key);
  // The size check comes first so that std::equal cannot read past expected_signer. Case is
  // ignored, so an upper-case hex id still matches.
  if (signer.size() != expected_signer.size() ||
      !std::equal(signer.begin(), signer.end(), expected_signer.begin(),
                  [](char a, char b) { return ascii_lower(a) == ascii_lower(b); })) {
    return std::unexpected(RosterError(RosterError::Kind::SignerMismatch));
  }
  if (!identity::decodes_as_signing_key(signer_signing_key)) {
    return std::unexpected(RosterError(RosterError::Kind::MalformedSignerKey));
  }
  // The signature must decode from hex to exactly 64 bytes, which is 128 hex characters.
  auto sig = proto::from_hex(signature);
  if (!sig || sig->size() != 64) {
    return std::unexpected(RosterError(RosterError::Kind::MalformedSignature));
  }
  // Recomputed from the entries as they are now, so editing any entry field after signing makes
  // the check fail.
  auto canonical = roster::canonical_bytes(entries);
  if (!canonical) return std::unexpected(canonical.error());
  if (!ed25519_verify(signer_signing_key, *sig, *canonical)) {
    return std::unexpected(RosterError(RosterError::Kind::InvalidSignature));
  }
  return std::span<const RosterEntry>(entries);
}

// Uses the same field names and order as kRosterFields, in object form.
void SignedRoster::serialize(std::string& out) const {
  json::Writer w;
  w.begin_object();
  w.key("entries").begin_array();
  for (const auto& e : entries) write_entry(w, e);
  w.end_array();
  w.key("signer").string(signer);
  w.key("signer_signing_key");
  append_key_array(w, signer_signing_key);
  w.key("signature").string(signature);
  w.end_object();
  out += w.str();
}

std::expected<SignedRoster, json::Error> SignedRoster::deserialize(std::string_view json) {
  return read_document(json);
}

// Views the bytes as characters without copying them.
std::expected<SignedRoster, json::Error> SignedRoster::deserialize(std::span<const uint8_t> json) {
  return read_document({reinterpret_cast<const char*>(json.data()), json.size()});
}

namespace roster {

// A JSON array of entries in write_entry form. Entry order is part of the bytes, so reordering
// entries changes what the signature covers.
std::expected<std::string, RosterError> canonical_bytes(std::span<const RosterEntry> entries) {
  json::Writer w;
  w.begin_array();
  for (const auto& e : entries) write_entry(w, e);
  w.end_array();
  return std::move(w).take();
}

// Stops at the first entry whose keys identity::check_peer_keys rejects and returns that error; an
// empty list passes.
std::expected<void, PeerKeysError> check_entry_keys(std::span<const RosterEntry> entries) {
  for (const auto& entry : entries) {
    auto bound = identity::check_peer_keys(entry.peer_id, entry.signing_key, entry.sealing_key);
    if (!bound) return bound;
  }
  return {};
}

}  // namespace roster
}  // namespace yarvo::crypto
