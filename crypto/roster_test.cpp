// The signed roster: exact document bytes, reading rules, and verification in its fixed order.
#include "crypto/roster.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/identity.h"
#include "proto/encoding.h"

namespace yarvo::crypto {
namespace {

// Renders a key the way documents carry it: a JSON array of 32 decimal numbers with no spaces. For
// example, bytes 0, 10, 255, … give "[0,10,255,…]".
std::string key_array(const std::array<uint8_t, 32>& k) {
  std::string s = "[";
  for (size_t i = 0; i < k.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(k[i]);
  }
  return s + "]";
}

// The first three key bytes are fixed at 0, 10 and 255 so the serialized array shows one-, two-
// and three-digit numbers; every other byte is key_byte. Every entry built here shares the same
// peer id and sealing key.
RosterEntry entry(const std::string& name, uint8_t key_byte) {
  RosterEntry e;
  e.peer_id = "0123456789abcdef";
  e.display_name = name;
  e.signing_key.fill(key_byte);
  e.signing_key[0] = 0;
  e.signing_key[1] = 10;
  e.signing_key[2] = 255;
  e.sealing_key = "recipient";
  return e;
}

std::string serialize(const SignedRoster& r) {
  std::string out;
  r.serialize(out);
  return out;
}

// Replaces only the first occurrence, and fails the test when `from` is absent, so a case that
// leaves the document unchanged cannot pass as a success.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Canonical bytes put each entry's fields in a fixed order (peer_id, display_name, signing_key,
// sealing_key), with no white space.
TEST(Roster, CanonicalBytesAndDocumentLayout) {
  RosterEntry e = entry("desk", 7);
  auto one = roster::canonical_bytes(std::vector{e});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "[{\"peer_id\":\"0123456789abcdef\",\"display_name\":\"desk\",\"signing_key\":" +
                      key_array(e.signing_key) + ",\"sealing_key\":\"recipient\"}]");
  // Checks the helper itself, so the expected string above really starts with the three fixed
  // bytes.
  EXPECT_EQ(key_array(e.signing_key).substr(0, 10), "[0,10,255,");
  // An empty list signs the two bytes "[]".
  EXPECT_EQ(*roster::canonical_bytes({}), "[]");
  // Only the characters JSON requires are escaped.
  RosterEntry odd = entry("a\"b\\c\x1b\x7f/\xc3\xa9\t", 1);
  auto bytes = *roster::canonical_bytes(std::vector{odd});
  EXPECT_NE(bytes.find("\"a\\\"b\\\\c\\u001b\x7f/\xc3\xa9\\t\""), std::string::npos) << bytes;

  Identity id = Identity::generate();
  auto signed_roster = SignedRoster::sign(id, {e, entry("laptop", 9)});
  ASSERT_TRUE(signed_roster);
  const std::string doc = serialize(*signed_roster);
  const std::string hex_key = proto::to_hex(id.signing_public_key());
  // The document layout is the canonical entries, the signer as hex, the same key as a number
  // array, then the signature, in that order.
  EXPECT_EQ(doc, "{\"entries\":" + *roster::canonical_bytes(signed_roster->entries) +
                     ",\"signer\":\"" + hex_key +
                     "\",\"signer_signing_key\":" + key_array(id.signing_public_key()) +
                     ",\"signature\":\"" + signed_roster->signature + "\"}");
  // 64 signature bytes as hex make 128 characters.
  EXPECT_EQ(signed_roster->signature.size(), 128u);
}

// Both the empty list and a two-entry list go through sign, serialize, deserialize and verify. The
// span that verify returns is compared element by element with the input.
TEST(Roster, SignReadBackVerify) {
  Identity id = Identity::generate();
  for (auto entries : {std::vector<RosterEntry>{}, std::vector{entry("desk", 1), entry("b", 2)}}) {
    auto signed_roster = SignedRoster::sign(id, entries);
    ASSERT_TRUE(signed_roster);
    auto read = SignedRoster::deserialize(serialize(*signed_roster));
    ASSERT_TRUE(read) << read.error().message();
    auto verified = read->verify();
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_TRUE(std::equal(verified->begin(), verified->end(), entries.begin(), entries.end()));
  }
}

// The self entry keeps an unrelated peer id and name; only its signing key equals the signer's,
// and that alone makes signing fail.
TEST(Roster, SignerAmongEntriesIsRefused) {
  Identity id = Identity::generate();
  RosterEntry self = entry("me", 0);
  self.signing_key = id.signing_public_key();
  auto r = SignedRoster::sign(id, {entry("a", 1), self});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "roster contains the signer as one of its own entries");
}

// A valid document and its variants: (how it is changed, expected verification text or "" for
// success).
TEST(Roster, VerificationOrderAndTolerantLayout) {
  Identity id = Identity::generate();
  Identity other = Identity::generate();
  const std::vector entries{entry("desk", 1), entry("laptop", 2)};
  SignedRoster good = *SignedRoster::sign(id, entries);
  SignedRoster by_other = *SignedRoster::sign(other, entries);
  const std::string doc = serialize(good);
  const std::string hex_key = proto::to_hex(id.signing_public_key());
  // Upper-case forms of the signer hex and the signature, used to show that verification accepts
  // either case in both fields.
  const std::string upper_key = [&] {
    std::string u = hex_key;
    for (char& c : u) c = static_cast<char>(toupper(c));
    return u;
  }();
  const std::string upper_sig = [&] {
    std::string u = good.signature;
    for (char& c : u) c = static_cast<char>(toupper(c));
    return u;
  }();
  // y = 2 has no x on the curve (x^2 is not a square modulo 2^255 - 19).
  std::array<uint8_t, 32> bad_point{};
  // The key's first byte holds the low end of y, so this encodes y = 2.
  bad_point[0] = 2;
  std::array<uint8_t, 32> self_key = id.signing_public_key();

  const std::string kInvalid =
      "roster signature is invalid \u2014 file may be corrupt or tampered with";
  const std::string kMismatch =
      "roster signer id does not match the key that signed it \u2014 file may be tampered with";
  const std::string kMalformedSig = "roster signature is not valid hex or is not 64 bytes";
  struct Case {
    std::string name, document, result;
  };
  std::vector<Case> cases = {
      {"as written", doc, ""},
      {"reformatted", replace(replace(doc, ",\"signer\"", ",\n  \"signer\" "), "[{", "[ \r\n\t{"),
       ""},
      {"keys reordered",
       "{\"signature\":\"" + good.signature +
           "\",\"signer_signing_key\":" + key_array(id.signing_public_key()) + ",\"signer\":\"" +
           hex_key + "\",\"entries\":" + *roster::canonical_bytes(entries) + "}",
       ""},
      {"escaped character", replace(doc, "\"desk\"", "\"d\\u0065sk\""), ""},
      {"added keys",
       replace(replace(doc, "{\"entries\"", "{\"extra\":[1,{\"x\":null}],\"entries\""),
               "\"sealing_key\"", "\"note\":\"x\",\"sealing_key\""),
       ""},
      {"array form",
       "[" + *roster::canonical_bytes(entries) + ",\"" + hex_key + "\"," +
           key_array(id.signing_public_key()) + ",\"" + good.signature + "\"]",
       ""},
      {"upper-case signer", replace(doc, hex_key, upper_key), ""},
      {"upper-case signature", replace(doc, good.signature, upper_sig), ""},
      {"display name changed", replace(doc, "\"desk\"", "\"Desk\""), kInvalid},
      {"entries swapped",
       replace(doc, *roster::canonical_bytes(entries),
               *roster::canonical_bytes(std::vector{entries[1], entries[0]})),
       kInvalid},
      {"another signer's triple", serialize(by_other), ""},
      {"signer of 63", replace(doc, hex_key, hex_key.substr(1)), kMismatch},
      {"signer of 65", replace(doc, hex_key, hex_key + "0"), kMismatch},
      {"peer id as signer", replace(doc, hex_key, id.fingerprint()), kMismatch},
      {"signature of 126", replace(doc, good.signature, good.signature.substr(2)), kMalformedSig},
      {"signature of 130", replace(doc, good.signature, good.signature + "00"), kMalformedSig},
      {"signature odd", replace(doc, good.signature, good.signature.substr(1)), kMalformedSig},
      {"signature not hex", replace(doc, good.signature, "zz" + good.signature.substr(2)),
       kMalformedSig},
      {"malformed key, matching signer",
       replace(replace(doc, key_array(id.signing_public_key()), key_array(bad_point)), hex_key,
               proto::to_hex(bad_point)),
       "roster signer key is malformed"},
      {"malformed key, other signer",
       replace(doc, key_array(id.signing_public_key()), key_array(bad_point)), kMismatch},
      // The signer-in-entries check runs first, even when other things are wrong too.
      {"signer listed and signature wrong",
       replace(replace(doc, key_array(entries[0].signing_key), key_array(self_key)), good.signature,
               "00"),
       "roster contains the signer as one of its own entries"},
  };
  // Every document here must parse; only verification differs. An empty result means verify must
  // succeed.
  for (const Case& c : cases) {
    auto read = SignedRoster::deserialize(c.document);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message();
    auto v = read->verify();
    if (c.result.empty()) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message(), c.result) << c.name;
    }
  }
}

TEST(Roster, ReaderRefusals) {
  Identity id = Identity::generate();
  SignedRoster good = *SignedRoster::sign(id, {entry("desk", 1)});
  const std::string doc = serialize(good);
  const std::string k = key_array(good.entries[0].signing_key);
  // Cutting at the last comma drops one number and leaves 31.
  const std::string short_key = k.substr(0, k.rfind(',')) + "]";
  struct Case {
    std::string name, document, reason;
  };
  const std::vector<Case> cases = {
      {"31 numbers", replace(doc, k, short_key),
       "invalid length 31, expected an array of length 32"},
      {"33 numbers", replace(doc, k, replace(k, "]", ",1]")), "trailing elements"},
      {"element 256", replace(doc, k, replace(k, "[0,", "[256,")), "invalid value"},
      {"element -1", replace(doc, k, replace(k, "[0,", "[-1,")), "invalid value"},
      {"element 1.5", replace(doc, k, replace(k, "[0,", "[1.5,")), "invalid type"},
      {"hex string key", replace(doc, k, "\"" + proto::to_hex(good.entries[0].signing_key) + "\""),
       "invalid type"},
      {"missing key", replace(doc, "\"sealing_key\":\"recipient\"", "\"x\":1"),
       "missing field `sealing_key`"},
      {"key twice", replace(doc, "{\"entries\"", "{\"signer\":\"x\",\"entries\""),
       "duplicate field `signer`"},
      {"three-element array", "[[],\"x\"," + k + "]",
       "invalid length 3, expected struct SignedRoster with 4 elements"},
      {"number at top", "7", "invalid type: integer `7`, expected struct SignedRoster"},
      {"trailing character", doc + " x", "trailing characters"},
      {"invalid UTF-8", replace(doc, "desk", "de\xff"), ""},
  };
  for (const Case& c : cases) {
    // Goes through the byte-span overload, so raw bytes such as 0xff reach the reader as they are.
    auto read = SignedRoster::deserialize(proto::as_bytes(c.document));
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().message().find(c.reason), std::string::npos)
        << c.name << ": " << read.error().message();
    EXPECT_NE(read.error().message().find(" at line 1 column "), std::string::npos)
        << read.error().message();
  }
}

}  // namespace
}  // namespace yarvo::crypto

namespace yarvo::crypto {
namespace {

// Verification is the ordinary RFC 8032 equation: a small-order signer key with a matching
// small-order R passes, where a strict verifier would refuse it.
TEST(Roster, SmallOrderKeysAreNotRefused) {
  SignedRoster r;
  r.signer_signing_key = {};
  r.signer_signing_key[0] = 1;  // the neutral element
  r.signer = proto::to_hex(r.signer_signing_key);
  r.signature = "01" + std::string(126, '0');  // R = neutral element, S = 0
  // With A and R both neutral and S = 0, the equation [S]B = R + [k]A holds for any hash k. So any
  // entries verify under this key.
  EXPECT_TRUE(r.verify());
  // S = 1 makes the left side the base point, which differs from R, so the equation fails.
  r.signature = "01" + std::string(62, '0') + "01" + std::string(62, '0');  // S = 1
  ASSERT_FALSE(r.verify());
  // Checked by kind, since the message text is already covered above.
  EXPECT_EQ(r.verify().error().kind(), RosterError::Kind::InvalidSignature);
}

}  // namespace
}  // namespace yarvo::crypto
