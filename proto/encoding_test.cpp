// Hex and Base64: canonical forms only.
#include "proto/encoding.h"

#include <gtest/gtest.h>

namespace yarvo::proto {
namespace {

TEST(Encoding, HexRoundTripAndRefusals) {
  std::vector<uint8_t> b{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "007fabff");
  // Uppercase hex digits are accepted on input, while to_hex writes lowercase.
  EXPECT_EQ(from_hex("007FABff"), b);
  for (const char* bad : {"0", "0g", "zz", " 00"}) EXPECT_FALSE(from_hex(bad)) << bad;
}

TEST(Encoding, Base64IsStrict) {
  EXPECT_EQ(to_base64(as_bytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(to_base64(as_bytes("f")), "Zg==");
  EXPECT_EQ(to_base64({}), "");
  EXPECT_EQ(from_base64("Zg=="), std::vector<uint8_t>{'f'});
  EXPECT_EQ(from_base64(""), std::vector<uint8_t>{});
  // "Zh==" has non-zero trailing bits, "Zg==Zg==" carries data after padding, and "Zm9-" uses a
  // character from outside the standard alphabet.
  for (const char* bad : {"Zg", "Zh==", "Zg==Zg==", "Zm9v YmFy", "Zm9v\nYmFy", "Zm9-"})
    EXPECT_FALSE(from_base64(bad)) << bad;
}

}  // namespace
}  // namespace yarvo::proto
