// Machine identity: storage text, its reading order of failures, fingerprints and key bytes.
#include "crypto/identity.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/bech32.h"
#include "proto/encoding.h"

namespace yarvo::crypto {
namespace {

// A fixed identity: seed 00 01 .. 1f and the sealing key of the format's example.
constexpr std::string_view kSeedHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kSecretKey =
    "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
// kRecipient is the recipient of kSecretKey; the known-keys test checks the two against each
// other.
constexpr std::string_view kRecipient =
    "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj";

// Joins two lines with the given separator, so tests can vary the line end.
std::string storage(std::string_view line1, std::string_view sep, std::string_view line2) {
  return std::string(line1) + std::string(sep) + std::string(line2);
}

TEST(Identity, StorageTextRoundTrip) {
  Identity id = Identity::generate();
  SecretBytes text = id.to_storage_string();
  // 64 hex digits, the line feed at index 64, then 74 characters of secret key.
  ASSERT_EQ(text.size(), 139u);
  EXPECT_EQ(text.view()[64], '\n');
  EXPECT_TRUE(text.view().substr(65).starts_with("AGE-SECRET-KEY-1"));
  // The seed line is written in lower-case hex only.
  for (char c : text.view().substr(0, 64)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c));

  auto back = Identity::from_storage_string(text.view());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->fingerprint(), id.fingerprint());
  EXPECT_EQ(back->public_identity(), id.public_identity());
  EXPECT_EQ(back->sealing_key_x25519_bytes().view(), id.sealing_key_x25519_bytes().view());
  // Reading the text and writing it again gives the same bytes.
  EXPECT_EQ(back->to_storage_string().view(), text.view());
}

TEST(Identity, KnownKeysGiveKnownPublicHalf) {
  auto id = Identity::from_storage_string(storage(kSeedHex, "\n", kSecretKey));
  ASSERT_TRUE(id) << id.error().message();
  PublicIdentity pub = id->public_identity();
  EXPECT_EQ(pub.recipient, kRecipient);
  EXPECT_EQ(pub.recipient.size(), 62u);
  // RFC 8032 keys from this seed, computed independently.
  std::array<uint8_t, 32> pk;
  uint8_t sk[64];
  uint8_t seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i);
  // libsodium derives the Ed25519 public key from the same 32-byte seed, independently of
  // Identity.
  crypto_sign_ed25519_seed_keypair(pk.data(), sk, seed);
  EXPECT_EQ(pub.signing_key, pk);

  std::string fp = id->fingerprint();
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp, identity::fingerprint_of(pk));
  for (char c : fp) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c));

  // The public key decoded from the recipient text is the secret's product with the base point.
  auto pub_bytes = pub.sealing_key_x25519_bytes();
  ASSERT_TRUE(pub_bytes);
  std::array<uint8_t, 32> product;
  // Multiplying the stored X25519 secret by the base point must give the key carried in the
  // recipient text.
  crypto_scalarmult_curve25519_base(product.data(), id->sealing_key_x25519_bytes().data());
  EXPECT_EQ(*pub_bytes, product);
  EXPECT_EQ(identity::parse_x25519_recipient_bytes(kRecipient).value(), product);

  auto msg = proto::as_bytes("roster bytes");
  auto sig = id->sign(msg);
  // libsodium returns 0 when the signature verifies under the public key.
  EXPECT_EQ(crypto_sign_ed25519_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()), 0);
}

TEST(Identity, StorageTextLineEnds) {
  // Accepted: a CRLF separator, one trailing line end, text after the second line, and upper-case
  // hex. Each is written back in the single canonical form.
  const std::string good[] = {
      storage(kSeedHex, "\r\n", kSecretKey),
      storage(kSeedHex, "\n", kSecretKey) + "\n",
      storage(kSeedHex, "\r\n", kSecretKey) + "\r\n",
      storage(kSeedHex, "\n", kSecretKey) + "\nanything\nelse",
      // Upper-case hex is read; writing gives lower case.
      storage("00067880F5E256C7C47EEF1BB4E86325E82DCEBCDFAD870F21490F3DAED05397", "\n", kSecretKey),
  };
  for (const auto& text : good) {
    auto id = Identity::from_storage_string(text);
    ASSERT_TRUE(id) << text << ": " << id.error().message();
    EXPECT_EQ(id->to_storage_string().view(), storage(kSeedHex, "\n", kSecretKey));
  }
}

// GCC 12 at -O3 sees a string concatenation below overlap itself (a false -Wrestrict).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
TEST(Identity, StorageTextFailuresInReadingOrder) {
  struct Case {
    std::string text;
    std::string message_prefix;
    // When exact is set the message is the whole text; otherwise the prefix is followed by a
    // detail.
    bool exact;
  };
  const std::string p = "stored identity material is corrupt: ";
  const std::string sixty_three(63, 'a');
  // The text is split into two lines before either is checked, so "zz" with no line feed is
  // missing its second line. 63 digits is odd-length hex, 66 digits decodes to 33 bytes, and an
  // empty first line to 0 bytes. A CR with no LF after the secret key stays part of it and fails,
  // as does a leading space on either line.
  const Case cases[] = {
      {"", p + "missing signing key line", true},
      {std::string(kSeedHex), p + "missing sealing key line", true},
      // Reported even when line 1 is itself malformed.
      {"zz", p + "missing sealing key line", true},
      {sixty_three + "\n" + std::string(kSecretKey), p + "signing key not valid hex: ", false},
      {std::string(66, 'a') + "\n" + std::string(kSecretKey), p + "signing key is not 32 bytes",
       true},
      {"\n" + std::string(kSecretKey), p + "signing key is not 32 bytes", true},
      {std::string(kSeedHex.substr(0, 62)) + "g0\n" + std::string(kSecretKey),
       p + "signing key not valid hex: ", false},
      // A bad seed line is reported before a bad sealing line.
      {"0g\nnot a key", p + "signing key not valid hex: ", false},
      {std::string(kSeedHex) + "\n" + std::string(kSecretKey) + "\r", p + "sealing key: ", false},
      {std::string(kSeedHex) + "\n" + std::string(kRecipient), p + "sealing key: ", false},
      {std::string(kSeedHex) + "\n " + std::string(kSecretKey), p + "sealing key: ", false},
      {" " + std::string(kSeedHex) + "\n" + std::string(kSecretKey),
       p + "signing key not valid hex: ", false},
  };
  for (const auto& c : cases) {
    auto id = Identity::from_storage_string(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().kind(), IdentityError::Kind::kCorrupt);
    if (c.exact) {
      EXPECT_EQ(id.error().message(), c.message_prefix) << c.text;
    } else {
      EXPECT_TRUE(id.error().message().starts_with(c.message_prefix))
          << c.text << " -> " << id.error().message();
      // Prefix cases must carry a detail after the prefix.
      EXPECT_GT(id.error().message().size(), c.message_prefix.size());
    }
  }
  // Odd length is reported before the invalid character.
  auto odd =
      Identity::from_storage_string("g" + std::string(62, 'a') + "\n" + std::string(kSecretKey));
  // "g" plus 62 digits is 63 characters, so the odd length is reported. "g" plus 63 is even, so
  // the bad character at position 0 is found instead.
  auto bad_char =
      Identity::from_storage_string("g" + std::string(63, 'a') + "\n" + std::string(kSecretKey));
  EXPECT_NE(odd.error().message(), bad_char.error().message());
  // The bad-character message includes its position, 0.
  EXPECT_NE(bad_char.error().message().find("0"), std::string::npos);  // the position
}
#pragma GCC diagnostic pop

TEST(Identity, Bech32Payload32) {
  auto secret = identity::bech32_payload_32(kSecretKey);
  ASSERT_TRUE(secret);
  auto pub = identity::bech32_payload_32(kRecipient);
  ASSERT_TRUE(pub);
  // Any prefix and either checksum variant.
  std::vector<uint8_t> key(32, 0x42);
  // Prefix "other" shows that no prefix is required; both checksum variants decode to the same 32
  // bytes.
  for (auto variant : {bech32::Variant::kBech32, bech32::Variant::kBech32m}) {
    auto got = identity::bech32_payload_32(bech32::encode_bytes("other", key, variant));
    ASSERT_TRUE(got);
    EXPECT_EQ(std::vector<uint8_t>(got->span().begin(), got->span().end()), key);
  }
  const std::string p = "stored identity material is corrupt: ";
  // Payloads one byte short or one byte long are refused with the same message.
  for (size_t n : {31u, 33u}) {
    auto got = identity::bech32_payload_32(
        bech32::encode_bytes("age", std::vector<uint8_t>(n), bech32::Variant::kBech32));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), p + "expected a 32-byte payload");
  }
  std::string mixed(kRecipient);
  // Upper-casing one character of a lower-case text breaks Bech32's rule that a text is all upper
  // or all lower case.
  mixed[5] = static_cast<char>(std::toupper(mixed[5]));
  auto got = identity::bech32_payload_32(mixed);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with(p + "not valid bech32: "));
  // A text with the age1 prefix but no valid Bech32 body does not parse.
  EXPECT_FALSE(identity::parse_x25519_recipient_bytes("age1notakey"));
}

TEST(Identity, PeerKeysMustBelongToThePeerId) {
  const Identity peer = Identity::generate();
  const Identity other = Identity::generate();
  const std::string id = peer.fingerprint();
  const std::string key = proto::to_hex(peer.signing_public_key());
  const std::string sealing = peer.public_identity().recipient;
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // y = 2 has no x on the curve: 32 bytes that are no Ed25519 public key.
  std::array<uint8_t, 32> bad_point{};
  bad_point[0] = 2;
  const std::string bad_point_hex = proto::to_hex(bad_point);

  const std::string kSigning =
      "signing key of peer " + id + " is not 64 hex digits of an Ed25519 public key";
  const std::string kSealing = "sealing key of peer " + id + " is not a valid age recipient";
  const std::string kPeerId = "peer id " + id + " is not the fingerprint of its signing key";
  struct Case {
    std::string name, signing_key, sealing_key, result;
  };
  // Upper-case hex is accepted. The sealing key only has to parse as a recipient, so another
  // machine's recipient passes, while a secret key fails. Only the signing key is tied to the peer
  // id, and that binding is checked last.
  const Case cases[] = {
      {"its own keys", key, sealing, ""},
      {"upper-case hex", upper, sealing, ""},
      {"63 digits", key.substr(1), sealing, kSigning},
      {"66 digits", key + "00", sealing, kSigning},
      {"not hex", "zz" + key.substr(2), sealing, kSigning},
      {"empty", "", sealing, kSigning},
      {"no point on the curve", bad_point_hex, sealing, kSigning},
      {"sealing key cut short", key, "age1x", kSealing},
      {"secret key as sealing key", key, std::string(kSecretKey), kSealing},
      {"another machine's signing key", proto::to_hex(other.signing_public_key()), sealing,
       kPeerId},
      {"another machine's sealing key", key, other.public_identity().recipient, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = identity::check_peer_keys(id, c.signing_key, c.sealing_key);
    if (c.result.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.result);
    }
  }
  // The same checks over the signing key's bytes, as a roster entry carries them.
  EXPECT_TRUE(identity::check_peer_keys(id, peer.signing_public_key(), sealing));
  EXPECT_EQ(identity::check_peer_keys(id, bad_point, sealing).error().message(), kSigning);
  // A peer id other than the fingerprint of the key fails with kPeerId.
  EXPECT_EQ(identity::check_peer_keys(other.fingerprint(), peer.signing_public_key(), sealing)
                .error()
                .kind(),
            PeerKeysError::Kind::kPeerId);
}

TEST(Identity, ErrorTexts) {
  EXPECT_EQ(IdentityError::missing_passphrase().message(),
            "the file-backed identity keystore needs a passphrase — set the "
            "YARVO_IDENTITY_PASSPHRASE environment variable or point identity_passphrase_file at "
            "a file containing one");
  EXPECT_EQ(IdentityError::weak_passphrase().message(),
            "the identity passphrase is too short — use at least 8 characters");
  EXPECT_EQ(IdentityError::keychain("no bus").message(), "keychain error: no bus");
  EXPECT_EQ(IdentityError::seal("x").message(), "failed to seal the identity file: x");
  EXPECT_EQ(IdentityError::unseal("x").message(),
            "failed to open the identity file — wrong passphrase or a corrupt file: x");
  auto io =
      IdentityError::io("/d/identity.age", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.message(), "identity keystore I/O error at /d/identity.age: Permission denied");
  // debug gives the case name with the carried text quoted; a case with no text gives the name
  // alone.
  EXPECT_EQ(IdentityError::corrupt("why").debug(), "Corrupt(\"why\")");
  EXPECT_EQ(IdentityError::weak_passphrase().debug(), "WeakPassphrase");
}

}  // namespace
}  // namespace yarvo::crypto
