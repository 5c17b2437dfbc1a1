// The secret holder: copies are independent, growth keeps content, locking is best effort.
#include "crypto/secret_bytes.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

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

// Drops the right to lock memory in this process: no memlock allowance and no CAP_IPC_LOCK.
void forbid_memory_locking() {
  rlimit zero{0, 0};
  if (setrlimit(RLIMIT_MEMLOCK, &zero) != 0) std::exit(3);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) std::exit(4);
  data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
  if (syscall(SYS_capset, &header, data) != 0) std::exit(5);
}

TEST(SecretBytesDeathTest, RefusedLockIsIgnored) {
  EXPECT_EXIT(
      {
        forbid_memory_locking();
        SecretBytes key(32, SecretBytes::Lock::kYes);
        key.data()[0] = 7;
        bool ok = !key.locked() && key.size() == 32 && key.data()[0] == 7;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace yarvo::crypto
