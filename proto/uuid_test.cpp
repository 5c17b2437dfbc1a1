// UUID text layout, version and variant bits, the version 7 time field, and uniqueness.
#include "proto/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace yarvo::proto::uuid {
namespace {

// Canonical layout with the given version digit and the RFC variant (8, 9, a or b).
bool is_canonical(const std::string& s, char version) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  // Text position 14 is the high nibble of byte 6, the version; position 19 is the high nibble of
  // byte 8, whose top bits 10 allow only 8, 9, a or b.
  return s[14] == version && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

uint64_t millis_of(const std::string& v7) {
  // The first 12 hex digits, skipping the dash at position 8, are the 48-bit time.
  std::string hex = v7.substr(0, 8) + v7.substr(9, 4);
  return std::stoull(hex, nullptr, 16);
}

int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Uuid, FormatIsCanonical) {
  std::array<uint8_t, 16> b{};
  // Bytes f0 to ff make each byte's place and each dash visible in the text.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xf0 + i);
  EXPECT_EQ(format(b), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
}

TEST(Uuid, Version7CarriesTheTimeInItsFirst48Bits) {
  std::string fixed = new_v7_at(0x0123456789ab);
  EXPECT_TRUE(is_canonical(fixed, '7')) << fixed;
  EXPECT_EQ(fixed.substr(0, 13), "01234567-89ab");

  // The embedded time must lie between two clock reads taken around new_v7.
  int64_t before = now_millis();
  std::string id = new_v7();
  int64_t after = now_millis();
  EXPECT_TRUE(is_canonical(id, '7')) << id;
  EXPECT_GE(static_cast<int64_t>(millis_of(id)), before);
  EXPECT_LE(static_cast<int64_t>(millis_of(id)), after);
}

TEST(Uuid, Version4AndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string a = new_v4();
    std::string b = new_v7();
    ASSERT_TRUE(is_canonical(a, '4')) << a;
    ASSERT_TRUE(is_canonical(b, '7')) << b;
    seen.insert(a);
    seen.insert(b);
  }
  // Every one of the 2000 identifiers must differ; a v4 and a v7 can never match, since their
  // version digits differ.
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace yarvo::proto::uuid
