// Sealing to one machine: round trip, and every kind of damaged or misaddressed input refused.
#include "crypto/seal.h"

#include <gtest/gtest.h>

#include "proto/encoding.h"

namespace yarvo::crypto {
namespace {

TEST(Seal, EmptyAndSmallRoundTrip) {
  auto id = age::X25519Identity::generate();
  for (std::string_view text : {"", "x", "a secret message"}) {
    auto sealed = seal::seal(id.recipient(), proto::as_bytes(text));
    ASSERT_TRUE(sealed);
    // Takes 40 bytes; the age header alone is longer than that, even for an empty plaintext.
    std::string_view head(reinterpret_cast<const char*>(sealed->data()), 40);
    EXPECT_TRUE(head.starts_with("age-encryption.org/v1\n-> X25519 "));
    auto opened = seal::open(id, *sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->view(), text);
  }
}

TEST(Seal, EveryDamageIsRefusedAsOpenError) {
  auto a = age::X25519Identity::generate();
  auto b = age::X25519Identity::generate();
  auto sealed = *seal::seal(a.recipient(), proto::as_bytes("payload for A"));

  std::vector<std::vector<uint8_t>> bad;
  // Truncation by one byte cuts into the last chunk's authentication tag.
  bad.push_back(std::vector<uint8_t>(sealed.begin(), sealed.end() - 1));  // cut by one byte
  // Every position is flipped, header and payload alike, and each damaged copy must be refused as
  // an open error.
  for (size_t i = 0; i < sealed.size(); ++i) {                            // one flipped byte
    auto d = sealed;
    d[i] ^= 0x20;
    bad.push_back(d);
  }
  // The armored text form carries the same file but is refused, because open reads only the binary
  // form.
  std::string armored = "-----BEGIN AGE ENCRYPTED FILE-----\n" + proto::to_base64(sealed) +
                        "\n-----END AGE ENCRYPTED FILE-----\n";
  bad.emplace_back(armored.begin(), armored.end());
  // An empty input has no header at all.
  bad.emplace_back();

  for (const auto& input : bad) {
    auto r = seal::open(a, input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SealError::Kind::kOpen);
    EXPECT_TRUE(r.error().message().starts_with("failed to open sealed payload: "));
  }
  // The wrong identity yields the library's exact message behind the open prefix.
  auto other = seal::open(b, sealed);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "failed to open sealed payload: no identity matched any of the recipients");
}

}  // namespace
}  // namespace yarvo::crypto
