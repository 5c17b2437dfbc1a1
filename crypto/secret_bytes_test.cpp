// The secret holder: copies are independent, growth keeps content, locking is best effort
// (a refused lock is covered with the per-item keys).
#include "crypto/secret_bytes.h"

#include <gtest/gtest.h>

namespace yarvo::crypto {
namespace {

TEST(SecretBytes, CopiesMovesAndGrowth) {
  auto a = SecretBytes::copy_of(std::string_view("hunter22"));
  SecretBytes b = a;
  b.data()[0] = 'H';
  EXPECT_EQ(a.view(), "hunter22");
  EXPECT_EQ(b.view(), "Hunter22");

  const uint8_t* bytes_before = b.data();
  SecretBytes c = std::move(b);
  EXPECT_EQ(c.data(), bytes_before);  // moving the holder never moves the bytes
  EXPECT_TRUE(b.empty());

  SecretBytes grown;
  for (int i = 0; i < 1000; ++i) grown.append(std::span<const uint8_t>(c.data(), 1));
  EXPECT_EQ(grown.size(), 1000u);
  EXPECT_EQ(grown.view(), std::string(1000, 'H'));
  grown.resize(3);
  EXPECT_EQ(grown.view(), "HHH");
  grown.clear();
  EXPECT_TRUE(grown.empty());
}

TEST(SecretBytes, LockedWhenAllowedAndEmptyNeverLocked) {
  SecretBytes key(32, SecretBytes::Lock::kYes);
  EXPECT_TRUE(key.locked());  // root, or a memlock limit above 32 bytes
  SecretBytes empty(0, SecretBytes::Lock::kYes);
  EXPECT_FALSE(empty.locked());
  SecretBytes unlocked(32);
  EXPECT_FALSE(unlocked.locked());
}

}  // namespace
}  // namespace yarvo::crypto
