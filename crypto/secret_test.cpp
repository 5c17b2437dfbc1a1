// Per-item keys and chunk units: layout, refusals with their texts, wrapping, and the holders'
// behaviour when the system refuses to lock memory.
#include "crypto/secret.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "proto/encoding.h"

namespace yarvo::crypto {
namespace {

// The exact message decrypt_chunk gives for every authentication failure, whether the unit is
// truncated, tampered with or opened with the wrong key.
const std::string kDecryptText = "chunk decryption failed — tampered, wrong key, or corrupt";

// Copies the decrypted bytes into a string for comparison.
std::string text_of(const Plaintext& p) {
  return std::string(reinterpret_cast<const char*>(p.bytes().data()), p.bytes().size());
}

TEST(SecretChunks, LayoutAndRoundTrip) {
  auto key = DataEncryptionKey::generate();
  EXPECT_EQ(key.bytes().size(), 32u);
  auto empty = secret::encrypt_chunk(key, {});
  ASSERT_TRUE(empty);
  // An empty plaintext still carries a nonce and a tag: 24 + 16 = 40.
  EXPECT_EQ(empty->size(), 40u);
  auto back = secret::decrypt_chunk(key, *empty);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->bytes().empty());

  auto one = *secret::encrypt_chunk(key, proto::as_bytes("same text"));
  auto two = *secret::encrypt_chunk(key, proto::as_bytes("same text"));
  // 9 bytes of text plus 40 bytes of overhead.
  EXPECT_EQ(one.size(), 9u + 40u);
  // The first 24 bytes are the nonce. Two encryptions of the same text differ there, showing a
  // fresh nonce for each call.
  EXPECT_NE(std::vector<uint8_t>(one.begin(), one.begin() + 24),
            std::vector<uint8_t>(two.begin(), two.begin() + 24));
  EXPECT_EQ(text_of(*secret::decrypt_chunk(key, one)), "same text");
  EXPECT_EQ(text_of(*secret::decrypt_chunk(key, two)), "same text");
}

TEST(SecretChunks, RefusalsAndTexts) {
  auto key = DataEncryptionKey::generate();
  auto unit = *secret::encrypt_chunk(key, proto::as_bytes("content"));

  // 23 bytes is one short of a nonce, which has its own message.
  auto short_unit = secret::decrypt_chunk(key, std::span(unit).first(23));
  ASSERT_FALSE(short_unit);
  EXPECT_EQ(short_unit.error().message(), "chunk was too short to contain a nonce");
  // 24 to 39 bytes hold a nonce but not a full 16-byte tag, and are reported like any other
  // decryption failure.
  for (size_t n = 24; n < 40; ++n) {
    auto r = secret::decrypt_chunk(key, std::span(unit).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(), kDecryptText);
  }
  // Flipping the top bit of any byte, including the unauthenticated-looking nonce, fails
  // authentication.
  for (size_t i = 0; i < unit.size(); ++i) {  // nonce, ciphertext and tag alike
    auto d = unit;
    d[i] ^= 0x80;
    auto r = secret::decrypt_chunk(key, d);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind(), SecretCryptoError::Kind::kChunkDecrypt);
  }
  auto other = DataEncryptionKey::generate();
  EXPECT_EQ(secret::decrypt_chunk(other, unit).error().message(), kDecryptText);
}

TEST(SecretKeys, WrapUnwrapAndRefusals) {
  auto me = age::X25519Identity::generate();
  auto key = DataEncryptionKey::generate();
  auto wrapped = secret::wrap_dek(me.recipient(), key);
  ASSERT_TRUE(wrapped);
  auto back = secret::unwrap_dek(me, *wrapped);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(std::ranges::equal(back->bytes(), key.bytes()));

  auto stranger = secret::unwrap_dek(age::X25519Identity::generate(), *wrapped);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().kind(), SecretCryptoError::Kind::kWrap);
  // A wrap failure carries the sealing error's text after its own prefix.
  EXPECT_TRUE(stranger.error().message().starts_with(
      "failed to wrap/unwrap data encryption key: failed to open sealed payload: "));

  auto damaged = *wrapped;
  damaged.back() ^= 1;
  EXPECT_EQ(secret::unwrap_dek(me, damaged).error().kind(), SecretCryptoError::Kind::kWrap);

  // A 31-byte payload sealed correctly opens fine but is rejected for its length, and found_length
  // reports 31.
  std::vector<uint8_t> thirty_one(31, 7);
  auto odd = secret::unwrap_dek(me, *seal::seal(me.recipient(), thirty_one));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind(), SecretCryptoError::Kind::kKeyLength);
  EXPECT_EQ(odd.error().found_length(), 31u);
  EXPECT_EQ(odd.error().message(), "data encryption key must be exactly 32 bytes, got 31");
}

TEST(SecretKeys, HoldersAreLockedWhereAllowed) {
  auto key = DataEncryptionKey::generate();
  // Expects an environment that allows locking at least the pages of these small holders.
  EXPECT_TRUE(key.locked());
  auto plain = *secret::decrypt_chunk(key, *secret::encrypt_chunk(key, proto::as_bytes("x")));
  EXPECT_TRUE(plain.locked());
}

// Takes away this process's right to lock memory: no allowance and no CAP_IPC_LOCK.
void forbid_memory_locking() {
  // Zero for both the soft and the hard limit, so the process cannot raise the limit again.
  rlimit zero{0, 0};
  // Exit codes 3, 4 and 5 tell which setup step failed, apart from the test's own 1.
  if (setrlimit(RLIMIT_MEMLOCK, &zero) != 0) std::exit(3);
  // The v3 header pairs with two data structs, one per 32 capability bits. A pid of 0 means the
  // calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) std::exit(4);
  // Clears only the effective bit, in word CAP_IPC_LOCK/32 at bit CAP_IPC_LOCK%32.
  data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
  if (syscall(SYS_capset, &header, data) != 0) std::exit(5);
}

// EXPECT_EXIT runs the block in a child process, so the dropped limit and capability affect only
// that child.
TEST(SecretKeysDeathTest, WorkWhenLockingIsRefused) {
  auto me = age::X25519Identity::generate();
  EXPECT_EXIT(
      {
        forbid_memory_locking();
        auto key = DataEncryptionKey::generate();
        auto unit = secret::encrypt_chunk(key, proto::as_bytes("still works"));
        auto plain = secret::decrypt_chunk(key, *unit);
        auto back = secret::unwrap_dek(me, *secret::wrap_dek(me.recipient(), key));
        bool ok = !key.locked() && plain && !plain->locked() && text_of(*plain) == "still works" &&
                  back && !back->locked() && std::ranges::equal(back->bytes(), key.bytes());
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace yarvo::crypto
