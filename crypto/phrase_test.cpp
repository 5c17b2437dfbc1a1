// The verification phrase: known keys give known words, in either argument order.
#include "crypto/phrase.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace yarvo::crypto::phrase {
namespace {

using Key = std::array<uint8_t, 32>;

// Returns a key with every byte set to b.
Key filled(uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

TEST(Phrase, KnownKeysGiveKnownWordsInEitherOrder) {
  struct Case {
    uint8_t a, b;
    const char* phrase;
  };
  // Each case is checked with the arguments both ways, including the case of equal keys.
  for (const Case& c : {Case{0x00, 0x00, "vapor-paperweight-willow-december"},
                        Case{0x00, 0x01, "escape-leprosy-preclude-forever"},
                        Case{0xff, 0x00, "shamrock-passenger-befriend-paramount"}}) {
    Key a = filled(c.a), b = filled(c.b);
    EXPECT_EQ(verification_phrase(a, b), c.phrase);
    EXPECT_EQ(verification_phrase(b, a), c.phrase);
  }
}

TEST(Phrase, OrderIsDecidedByTheFirstDifferingByteOnly) {
  Key a = filled(0x10), b = filled(0x10);
  // a is 10 .. 10 00 and b is 0f 10 .. 10. The last byte would rank a lower, but the first byte
  // ranks b lower, and memcmp decides there.
  a[31] = 0x00;  // a < b, decided at the last byte
  b[0] = 0x0f;   // ...but b < a at the first byte
  EXPECT_EQ(verification_phrase(a, b), verification_phrase(b, a));
  // A different key pair must change the phrase; here it is compared against a paired with itself.
  EXPECT_NE(verification_phrase(a, b), verification_phrase(a, a));
}

TEST(Phrase, WordsAreLowercaseFromTheReferenceTables) {
  std::vector<std::string> even, odd;
  // The reference word lists are read as whitespace-separated words.
  std::istringstream fe(support::read_text(YARVO_REFERENCE_DIR "/pgp-words/even.txt"));
  std::istringstream fo(support::read_text(YARVO_REFERENCE_DIR "/pgp-words/odd.txt"));
  for (std::string w; fe >> w;) even.push_back(w);
  for (std::string w; fo >> w;) odd.push_back(w);
  ASSERT_EQ(even.size(), 256u);
  ASSERT_EQ(odd.size(), 256u);
  EXPECT_EQ(even.front(), "aardvark");
  EXPECT_EQ(even.back(), "zulu");
  EXPECT_EQ(odd.back(), "yucatan");
  // Every phrase is four words, even-odd-even-odd, from the tables.
  for (int i = 0; i < 64; ++i) {
    // b's fill byte is 3i + 7. It never equals i, because 2i + 7 is odd; for example, i = 63 gives
    // 196.
    Key a = filled(static_cast<uint8_t>(i)), b = filled(static_cast<uint8_t>(3 * i + 7));
    std::string p = verification_phrase(a, b);
    std::vector<std::string> words;
    size_t start = 0;
    // Splits on '-'; the word after the last dash is pushed separately.
    for (size_t dash; (dash = p.find('-', start)) != std::string::npos; start = dash + 1)
      words.push_back(p.substr(start, dash - start));
    words.push_back(p.substr(start));
    ASSERT_EQ(words.size(), 4u) << p;
    for (size_t w = 0; w < 4; ++w) {
      // Words in positions 0 and 2 must come from the even list, and words in positions 1 and 3
      // from the odd list.
      const auto& table = w % 2 == 0 ? even : odd;
      EXPECT_NE(std::find(table.begin(), table.end(), words[w]), table.end()) << p;
      for (char ch : words[w]) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << p;
    }
  }
}

}  // namespace
}  // namespace yarvo::crypto::phrase
