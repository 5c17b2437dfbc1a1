// The sealed-blob container: round trip, and each refusal in its order with its text.
#include "crypto/blob.h"

#include <gtest/gtest.h>

namespace yarvo::crypto {
namespace {

// Fixed manifest reused by the tests; size_bytes matches the three content bytes.
proto::BlobManifest sample_manifest() {
  proto::BlobManifest m;
  m.item_id = proto::ItemId("01890a5d-ac96-774b-bcce-b302099a8057");
  m.origin_peer_id = proto::PeerId("0123456789abcdef");
  m.kind = proto::ItemKind::Secret;
  m.name = "notes.txt";
  m.size_bytes = 3;
  m.hash = std::string(64, 'a');
  m.ttl_secs = 3600;
  m.burn_after_read = true;
  m.content = {1, 2, 3};
  return m;
}

// Builds a container by hand around any plaintext, so tests can seal bytes seal_blob never
// produces, such as a manifest with trailing bytes, or garbage. The header key is taken from the
// public identity, as in seal_blob.
std::vector<uint8_t> container_with(const Identity& to, std::span<const uint8_t> plaintext) {
  auto key = to.public_identity().sealing_key_x25519_bytes().value();
  std::vector<uint8_t> out(kBlobMagic.begin(), kBlobMagic.end());
  out.push_back(kBlobVersion);
  out.insert(out.end(), key.begin(), key.end());
  auto sealed = *seal::seal(to.sealing_recipient(), plaintext);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

TEST(Blob, RoundTripForOwnRecipient) {
  Identity me = Identity::generate();
  auto m = sample_manifest();
  auto blob = blob::seal_blob(me.public_identity().recipient, m);
  ASSERT_TRUE(blob) << blob.error().message();
  // Checks the layout directly: 15 magic bytes, version 0x01 at index 15, then the 32-byte key
  // from index 16.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(blob->data()), 15), "YARVOSEALEDBLOB");
  EXPECT_EQ((*blob)[15], 0x01);
  auto key = me.public_identity().sealing_key_x25519_bytes().value();
  EXPECT_TRUE(std::equal(key.begin(), key.end(), blob->begin() + 16));
  auto opened = blob::open_blob(me, *blob);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, m);

  // Bytes after a complete manifest are ignored.
  auto encoded = m.serialize();
  encoded.insert(encoded.end(), {9, 9, 9});
  auto extra = blob::open_blob(me, container_with(me, encoded));
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(*extra, m);
}

TEST(Blob, HeaderRefusalsInOrder) {
  Identity a = Identity::generate();
  Identity b = Identity::generate();
  auto blob = *blob::seal_blob(a.public_identity().recipient, sample_manifest());

  struct Case {
    std::vector<uint8_t> input;
    std::string message;
  };
  // 47 bytes is one short of the header: the magic and version are intact, yet the length check
  // fires first.
  std::vector<uint8_t> short_good_magic(blob.begin(), blob.begin() + 47);
  std::vector<uint8_t> version2 = blob;
  version2[15] = 0x02;
  std::vector<uint8_t> bad_magic = blob;
  bad_magic[0] = 'y';
  // Each input is opened on B. The last is A's bare 48-byte header, which has no age part yet
  // reports the wrong recipient, because the addressee check comes before decryption.
  const Case cases[] = {
      {{}, "sealed blob is truncated"},
      {short_good_magic, "sealed blob is truncated"},
      {{'n', 'o', 'p', 'e'}, "sealed blob is truncated"},
      {version2, "not a Yarvo sealed blob"},
      {bad_magic, "not a Yarvo sealed blob"},
      {std::vector<uint8_t>(blob.begin(), blob.begin() + 48),
       "this sealed blob is addressed to a different machine"},
  };
  for (const auto& c : cases) {
    auto r = blob::open_blob(b, c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Made for A: opens on A, refused on B without decrypting.
  EXPECT_TRUE(blob::open_blob(a, blob));
  auto on_b = blob::open_blob(b, blob);
  ASSERT_FALSE(on_b);
  EXPECT_EQ(on_b.error().kind(), BlobError::Kind::kWrongRecipient);
  EXPECT_EQ(on_b.error().message(), "this sealed blob is addressed to a different machine");
}

TEST(Blob, DamageAfterTheHeaderIsASealError) {
  Identity me = Identity::generate();
  Identity other = Identity::generate();
  auto blob = *blob::seal_blob(me.public_identity().recipient, sample_manifest());
  const std::string prefix = "seal error: failed to open sealed payload: ";

  // Flipping bit 0x04 in any byte past the header must fail inside the age layer, never as a
  // header or manifest error.
  for (size_t i = kBlobHeaderSize; i < blob.size(); ++i) {
    auto d = blob;
    d[i] ^= 0x04;
    auto r = blob::open_blob(me, d);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind(), BlobError::Kind::kSeal);
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  }
  // Any change in the clear header is refused too.
  for (size_t i = 0; i < kBlobHeaderSize; ++i) {
    auto d = blob;
    d[i] ^= 0x04;
    // Flips in the magic or version give not-sealed, and flips in the key give wrong-recipient;
    // only the refusal is asserted.
    EXPECT_FALSE(blob::open_blob(me, d)) << i;
  }
  // A header naming this machine over an age part sealed to another key.
  auto foreign = container_with(other, sample_manifest().serialize());
  auto own_key = me.public_identity().sealing_key_x25519_bytes().value();
  // Writing this machine's key over offsets 16 to 47 passes the addressee check, so the refusal
  // must come from opening the age part.
  std::copy(own_key.begin(), own_key.end(), foreign.begin() + 16);
  auto r = blob::open_blob(me, foreign);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BlobError::Kind::kSeal);
}

TEST(Blob, RecipientAndManifestErrors) {
  Identity me = Identity::generate();
  // An empty text, a malformed age1 text and a text in secret-key form must all fail before
  // anything is sealed.
  for (const char* bad :
       {"", "age1notvalid",
        "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX"}) {
    auto r = blob::seal_blob(bad, sample_manifest());
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid recipient key: ")) << r.error().message();
  }
  const uint8_t garbage[] = {1, 2, 3};
  // Three garbage bytes seal and open without trouble, so the failure comes from manifest decoding
  // as kManifest.
  auto r = blob::open_blob(me, container_with(me, garbage));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BlobError::Kind::kManifest);
  EXPECT_TRUE(r.error().message().starts_with("manifest serialization failed: "));
}

}  // namespace
}  // namespace yarvo::crypto
