// HKDF-SHA256 against the RFC 5869 test cases.
#include "crypto/hkdf.h"

#include <gtest/gtest.h>

#include "proto/encoding.h"

namespace yarvo::crypto {
namespace {

// Hex strings are decoded with proto::from_hex, and the output is re-encoded with to_hex, so each
// case compares hex text.
TEST(Hkdf, Rfc5869Cases) {
  struct Case {
    const char* ikm;
    const char* salt;
    const char* info;
    size_t length;
    const char* okm;
  };
  // Lengths 42 and 82 need two and three blocks (32 + 10 and 32 + 32 + 18), so both a partial last
  // block and chaining through earlier blocks are covered. The third case runs the empty-salt
  // substitution.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
       "404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
       "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
       "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
       "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // Empty salt and info.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Arguments go as salt, ikm, info, not in the struct's field order.
    auto okm = hkdf_sha256(*proto::from_hex(c.salt), *proto::from_hex(c.ikm),
                           *proto::from_hex(c.info), c.length);
    EXPECT_EQ(proto::to_hex(okm.span()), c.okm);
  }
}

}  // namespace
}  // namespace yarvo::crypto
