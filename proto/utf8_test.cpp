/*
 * Checks the UTF-8 helpers on hand-picked byte strings: scan's verdict on the first sequence,
 * decode's code point and length, and is_valid over a whole text.
 */
#include "proto/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace yarvo::proto::utf8 {
namespace {

TEST(Utf8, ScanJudgesTheFirstSequence) {
  struct Case {
    std::string text;
    size_t length;
    bool valid;
    bool truncated;
  };
  // A bad lead, or a lead whose second byte falls outside its narrowed range (E0 needs A0..BF, ED
  // needs 80..9F, F4 needs 80..8F), gives length 1; "\xE2\x80x" breaks on its third byte, so two
  // bytes form the maximal subpart, and truncated is set only when the text runs out.
  const Case cases[] = {
      {"a", 1, true, false},
      {"\xC3\xA9!", 2, true, false},
      {"\xE2\x80\x94", 3, true, false},
      {"\xF0\x9F\x98\x80", 4, true, false},
      {"\xF4\x8F\xBF\xBF", 4, true, false},   // U+10FFFF
      {"\x80", 1, false, false},              // lone continuation byte
      {"\xC0\xAF", 1, false, false},          // overlong lead
      {"\xE0\x80\x80", 1, false, false},      // overlong three-byte form
      {"\xED\xA0\x80", 1, false, false},      // surrogate
      {"\xF4\x90\x80\x80", 1, false, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 1, false, false},
      {"\xE2\x80x", 2, false, false},  // maximal subpart of two bytes
      {"\xF0\x9F\x98", 3, false, true},
      {"\xE2", 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Sequence seq = scan(c.text);
    EXPECT_EQ(seq.length, c.length);
    EXPECT_EQ(seq.valid, c.valid);
    EXPECT_EQ(seq.truncated, c.truncated);
  }
}

TEST(Utf8, DecodeGivesTheCodePoint) {
  struct Case {
    std::string text;
    size_t length;
    char32_t code_point;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xC2\x85", 2, U'\u0085'},
      {"\xE3\x80\x80x", 3, U'\u3000'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
  };
  for (const auto& c : cases) {
    auto d = decode(c.text);
    ASSERT_TRUE(d.has_value()) << testing::PrintToString(c.text);
    EXPECT_EQ(d->first, c.length);
    EXPECT_EQ(static_cast<uint32_t>(d->second), static_cast<uint32_t>(c.code_point));
  }
  EXPECT_FALSE(decode("").has_value());
  // ED followed by BF is outside ED's 80..9F second-byte range, so decode gives nothing although
  // the bytes have the shape of a three-byte sequence.
  EXPECT_FALSE(decode("\xED\xBF\xBF").has_value());
  EXPECT_FALSE(decode("\xC3").has_value());
}

TEST(Utf8, IsValidLooksAtEverySequence) {
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid("caf\xC3\xA9 \xE2\x80\x94 ok"));
  // The text ends inside a three-byte sequence, and that one truncated sequence at the end fails
  // the whole text.
  EXPECT_FALSE(is_valid("caf\xC3\xA9 \xE2\x80"));
  EXPECT_FALSE(is_valid(std::string("ok\xFF", 3)));
}

}  // namespace
}  // namespace yarvo::proto::utf8
