// test-labels: keyring
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/secret_store.h"

namespace yarvo::crypto {
namespace {

// The pid and a random number make a fresh keychain service for each run, so earlier or parallel
// runs leave no entries for it to see.
std::string unique_service() {
  std::random_device rd;
  return "org.yarvo.test." + std::to_string(getpid()) + "." + std::to_string(rd());
}

// A failed load records a test failure. Both a failure and an absent secret return nullopt, which
// lets callers compare against nullopt or against expected bytes.
std::optional<std::vector<uint8_t>> load_bytes(const SecretStore& store) {
  auto loaded = store.load();
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
  if (!loaded || !loaded->has_value()) return std::nullopt;
  auto span = (*loaded)->span();
  return std::vector<uint8_t>(span.begin(), span.end());
}

TEST(SecretKeychainStore, StoreLoadReplaceClear) {
  const std::string service = unique_service();
  SecretStore store = SecretStore::keychain(service, "github");
  EXPECT_EQ(load_bytes(store), std::nullopt);
  // Clearing an entry that does not exist must succeed.
  EXPECT_TRUE(store.clear().has_value());

  // The embedded 0x00 and 0xff check that the keychain keeps arbitrary bytes, not just text.
  const std::vector<uint8_t> first = {'g', 'h', 'o', '_', 0x00, 0xff};
  const std::vector<uint8_t> second = {'g', 'h', 'p', '_', '2'};
  ASSERT_TRUE(store.store(first).has_value());
  EXPECT_EQ(load_bytes(store), first);
  ASSERT_TRUE(store.store(second).has_value());
  // A second store naming the same entry sees the replacement; another account does not.
  EXPECT_EQ(load_bytes(SecretStore::keychain(service, "github")), second);
  EXPECT_EQ(load_bytes(SecretStore::keychain(service, "other")), std::nullopt);

  ASSERT_TRUE(store.clear().has_value());
  EXPECT_EQ(load_bytes(store), std::nullopt);
  // A second clear after removal still succeeds.
  EXPECT_TRUE(store.clear().has_value());
}

}  // namespace
}  // namespace yarvo::crypto
