// test-labels: keyring
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/identity_store.h"
#include "crypto/keychain.h"
#include "proto/encoding.h"

namespace yarvo::crypto {
namespace {

// Tests share one keyring and run in parallel: each keeps its identity under its own service.
std::string unique_service() {
  // The pid separates test processes and the random number separates tests within one process.
  std::random_device rd;
  return "org.yarvo.test." + std::to_string(getpid()) + "." + std::to_string(rd());
}

std::vector<uint8_t> entry_bytes(const keychain::Entry& entry) {
  auto got = entry.get();
  // Fails the test when the entry is missing, but still returns, giving an empty vector.
  EXPECT_TRUE(got.has_value() && got->has_value());
  if (!got || !got->has_value()) return {};
  auto span = (*got)->span();
  return {span.begin(), span.end()};
}

TEST(IdentityKeychain, FirstStartStoresTheIdentityAndLaterStartsReadIt) {
  const std::string service = unique_service();
  const KeyBackend backend(KeyBackend::Keychain{service});
  auto first = identity::load_or_generate_with(backend);
  ASSERT_TRUE(first.has_value()) << first.error().message();

  auto entry = keychain::Entry::open(service, "identity").value();
  const std::vector<uint8_t> stored = entry_bytes(entry);
  EXPECT_EQ(stored.size(), 139u);
  // The entry holds exactly the storage text, 139 bytes.
  EXPECT_EQ(std::string(stored.begin(), stored.end()), first->to_storage_string().view());

  auto second = identity::load_or_generate_with(backend);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->fingerprint(), first->fingerprint());
  EXPECT_EQ(second->public_identity(), first->public_identity());
  // A later start reads the entry and writes nothing back.
  EXPECT_EQ(entry_bytes(entry), stored);
  // Removes the entry so the shared keyring keeps no test secrets.
  ASSERT_TRUE(entry.remove().value());
}

TEST(IdentityKeychain, AnEntryThatCannotBeReadIsAnErrorAndStaysAsItIs) {
  struct Case {
    const char* name;
    std::vector<uint8_t> secret;
    std::string message_start;
  };
  // An empty secret still counts as a stored entry. It is parsed and fails for lack of a signing
  // key line rather than leading to a new identity.
  const Case cases[] = {
      {"not utf-8", {'a', 0xff, 'b'}, "stored identity material is corrupt: not valid utf-8: "},
      {"no sealing line", std::vector<uint8_t>(64, 'a'),
       "stored identity material is corrupt: missing sealing key line"},
      {"empty", {}, "stored identity material is corrupt: missing signing key line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string service = unique_service();
    auto entry = keychain::Entry::open(service, "identity").value();
    ASSERT_TRUE(entry.set(c.secret).has_value());
    auto loaded = identity::load_or_generate_with(KeyBackend(KeyBackend::Keychain{service}));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().message().starts_with(c.message_start)) << loaded.error().message();
    // The entry's bytes are unchanged after the failed load.
    EXPECT_EQ(entry_bytes(entry), c.secret);
    ASSERT_TRUE(entry.remove().value());
  }
}

}  // namespace
}  // namespace yarvo::crypto
