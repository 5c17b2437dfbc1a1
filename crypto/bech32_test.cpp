// Bech32 and Bech32m decoding against the published vectors, plus the length rule of key texts.
#include "crypto/bech32.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/files.h"

namespace yarvo::crypto::bech32 {
namespace {

// Reads the vectors file: valid texts per section, invalid texts (some given as quoted
// pieces with \x escapes joined by " + ").
struct Vectors {
  // Texts in file order, one list per section. The invalid list holds the joined, unescaped text
  // rather than the raw line.
  std::vector<std::string> valid_bech32, valid_bech32m, invalid;
};

// A piece that does not start with a quote is returned unchanged. A quoted piece loses its first
// and last characters, and each \xHH escape inside becomes one byte, with i stepping past the x
// and both hex digits.
std::string unquote_piece(std::string piece) {
  if (piece.empty() || piece[0] != '"') return piece;
  piece = piece.substr(1, piece.size() - 2);
  std::string out;
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '\\' && i + 3 < piece.size() + 1 && piece[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(piece.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += piece[i];
    }
  }
  return out;
}

Vectors load() {
  std::istringstream in(support::read_text(YARVO_REFERENCE_DIR "/bech32/vectors.md"));
  Vectors v;
  std::vector<std::string>* section = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    // Bech32m is tested before Bech32 because "## Valid Bech32" is also a prefix of the Bech32m
    // heading. In the other order both sections would fill valid_bech32.
    if (line.starts_with("## Valid Bech32m")) {
      section = &v.valid_bech32m;
    } else if (line.starts_with("## Valid Bech32")) {
      section = &v.valid_bech32;
    } else if (line.starts_with("## Invalid")) {
      section = &v.invalid;
    } else if (line.starts_with("#") || line.empty()) {
      continue;
    } else if (section != nullptr) {
      std::string text;
      if (section == &v.invalid) {
        // Text pieces up to the two-space gap before the reason.
        std::string spec = line.substr(0, line.find("  "));
        size_t plus;
        // Each " + " separator splits off one piece, and the remainder after the last separator is
        // the final piece.
        while ((plus = spec.find(" + ")) != std::string::npos) {
          text += unquote_piece(spec.substr(0, plus));
          spec = spec.substr(plus + 3);
        }
        text += unquote_piece(spec);
      } else {
        text = line;
      }
      section->push_back(text);
    }
  }
  return v;
}

TEST(Bech32, PublishedVectors) {
  Vectors v = load();
  // The counts guard the parser: a section misread as empty would otherwise let the loops below
  // pass without testing anything.
  ASSERT_EQ(v.valid_bech32.size(), 7u);
  ASSERT_EQ(v.valid_bech32m.size(), 7u);
  ASSERT_EQ(v.invalid.size(), 24u);
  for (const auto& t : v.valid_bech32) {
    auto d = decode(t);
    ASSERT_TRUE(d) << t << ": " << d.error();
    EXPECT_EQ(d->variant, Variant::kBech32) << t;
  }
  for (const auto& t : v.valid_bech32m) {
    auto d = decode(t);
    ASSERT_TRUE(d) << t << ": " << d.error();
    EXPECT_EQ(d->variant, Variant::kBech32m) << t;
  }
  for (const auto& t : v.invalid) EXPECT_FALSE(decode(t)) << t;
}

TEST(Bech32, RoundTripBothVariantsAndCases) {
  std::vector<uint8_t> payload(32);
  // i * 37 + 1 wraps modulo 256, so i = 7 gives 260, stored as 4.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 37 + 1);
  for (Variant variant : {Variant::kBech32, Variant::kBech32m}) {
    for (Case c : {Case::kLower, Case::kUpper}) {
      std::string text = encode_bytes("age", payload, variant, c);
      EXPECT_EQ(text.size(), encoded_length("age", payload.size()));
      auto d = decode(text);
      ASSERT_TRUE(d) << text;
      EXPECT_EQ(d->hrp, "age");
      EXPECT_EQ(d->variant, variant);
      auto bytes = to_bytes(d->data.span());
      ASSERT_TRUE(bytes);
      EXPECT_EQ(std::vector<uint8_t>(bytes->span().begin(), bytes->span().end()), payload);
    }
  }
}

TEST(Bech32, LengthLimitIs1024NotNinety) {
  std::vector<uint8_t> long_payload(100);
  // A 100-byte payload is 800 bits, or 160 data characters, so the text is 3 + 1 + 160 + 6 = 170
  // characters, well past 90.
  std::string long_text = encode_bytes("age", long_payload, Variant::kBech32);
  ASSERT_GT(long_text.size(), 90u);
  EXPECT_TRUE(decode(long_text));

  // An empty payload leaves only hrp, separator and six checksum characters: 1016 + 7 = 1023 is
  // accepted, and 1017 + 7 = 1024 is refused because the limit excludes kMaxTextLength itself.
  std::string at_limit = encode_bytes(std::string(1023 - 7, 'x'), {}, Variant::kBech32);
  std::string over_limit = encode_bytes(std::string(1024 - 7, 'x'), {}, Variant::kBech32m);
  ASSERT_EQ(at_limit.size(), 1023u);
  ASSERT_EQ(over_limit.size(), 1024u);
  EXPECT_TRUE(decode(at_limit));
  EXPECT_FALSE(decode(over_limit));
}

TEST(Bech32, PaddingMustBeShortAndZero) {
  // Five values give 25 bits, which is 3 bytes plus one padding bit. In dirty that bit is the last
  // value's low bit, and too_long leaves 30 - 24 = 6 padding bits.
  const uint8_t clean[] = {1, 2, 3, 4, 0};        // 25 bits: 3 bytes and a zero bit
  const uint8_t dirty[] = {1, 2, 3, 4, 1};        // the spare bit is set
  const uint8_t too_long[] = {0, 0, 0, 0, 0, 0};  // 30 bits: 6 bits of padding
  EXPECT_TRUE(to_bytes(clean));
  EXPECT_FALSE(to_bytes(dirty));
  EXPECT_FALSE(to_bytes(too_long));
}

}  // namespace
}  // namespace yarvo::crypto::bech32
