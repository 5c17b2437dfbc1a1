/*
 * Checks encoding, decoding in both cases and into a fixed buffer. It also checks that hex_fault
 * reports the length before any character and otherwise names the first bad position.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace yarvo::base {
namespace {

TEST(Hex, RoundTripsAndAcceptsEitherCase) {
  const std::vector<uint8_t> bytes = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "007fabff");
  EXPECT_EQ(from_hex("007FabFF"), bytes);
  std::array<uint8_t, 4> into{};
  EXPECT_TRUE(from_hex_into("007fabff", into));
  EXPECT_TRUE(std::equal(into.begin(), into.end(), bytes.begin()));
  // Six digits against a four-byte buffer: from_hex_into wants the exact size.
  EXPECT_FALSE(from_hex_into("007fab", into));  // a buffer of another length
  EXPECT_EQ(hex_fault("007FabFF"), std::nullopt);
  EXPECT_EQ(hex_fault(""), std::nullopt);
}

TEST(Hex, NamesTheFirstFault) {
  const struct {
    std::string_view text;
    std::string fault;
  } cases[] = {
      {"abc", "odd number of digits"},
      {"ag", "invalid character 'g' at position 1"},
      {"0 1g", "invalid character ' ' at position 1"},
      {"zz z", "invalid character 'z' at position 0"},
      {"x", "odd number of digits"},  // the length is named before any character
      {"0\n", "invalid character '\\n' at position 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hex_fault(c.text), c.fault);
    EXPECT_EQ(from_hex(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace yarvo::base
