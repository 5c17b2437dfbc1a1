// test-labels: keyring
#include "crypto/keychain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "proto/encoding.h"

namespace yarvo::crypto::keychain {
namespace {

// Tests share one keyring and run in parallel: every test works under its own service name.
std::string unique_service() {
  // The pid separates parallel processes and the random number separates calls within one, for
  // example "org.yarvo.test.4242.17".
  std::random_device rd;
  return "org.yarvo.test." + std::to_string(getpid()) + "." + std::to_string(rd());
}

// Callers ASSERT_TRUE the result: without a Secret Service there is no entry to go on with.
std::optional<Entry> open_entry(const std::string& service, const std::string& account) {
  auto entry = Entry::open(service, account);
  // EXPECT is used because ASSERT cannot appear in a function that returns a value. The message is
  // streamed only on failure, so error() is read only when there is one.
  EXPECT_TRUE(entry.has_value()) << entry.error().message();
  if (!entry) return std::nullopt;
  // Entry owns its connection through a unique_ptr, so it can only be moved out.
  return std::move(*entry);
}

// The stored bytes, or none (the test has failed) when the entry cannot be read or is missing.
std::optional<std::vector<uint8_t>> get_bytes(const Entry& entry) {
  auto got = entry.get();
  EXPECT_TRUE(got.has_value()) << got.error().message();
  if (!got) return std::nullopt;
  // A missing entry fails the test too, so a caller comparing bytes sees nullopt.
  EXPECT_TRUE(got->has_value());
  if (!got->has_value()) return std::nullopt;
  auto span = (*got)->span();
  return std::vector<uint8_t>(span.begin(), span.end());
}

TEST(Keychain, SecretsComeBackByteForByte) {
  const std::string service = unique_service();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> every_byte(256);
  for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<uint8_t>(i);
  // Each case name becomes the account, so the cases never overwrite one another's entries.
  const Case cases[] = {
      {"text", {'h', 'u', 'n', 't', 'e', 'r', '2'}},
      {"nul and invalid utf-8", {'a', 0x00, 0xff, 0xfe, 0xc3, 'z'}},
      {"every byte value", every_byte},
      {"utf-8", {0xc3, 0xa9, 0xe2, 0x80, 0x94, 0xf0, 0x9f, 0x94, 0x91}},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = open_entry(service, c.name);
    ASSERT_TRUE(entry);
    auto set = entry->set(c.bytes);
    ASSERT_TRUE(set.has_value()) << set.error().message();
    // The optional returned by get_bytes compares equal only when it holds exactly these bytes.
    EXPECT_EQ(get_bytes(*entry), c.bytes);
  }
}

TEST(Keychain, MissingEntryIsAResultNotAnError) {
  auto entry = open_entry(unique_service(), "nobody");
  ASSERT_TRUE(entry);
  auto got = entry->get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // A read of a missing entry succeeds with an empty optional, and remove then reports false.
  EXPECT_FALSE(got->has_value());
  auto removed = entry->remove();
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_FALSE(*removed);
}

TEST(Keychain, SetReplacesAndRemoveDeletes) {
  const std::string service = unique_service();
  auto entry = open_entry(service, "token");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->set(proto::as_bytes("first")).has_value());
  ASSERT_TRUE(entry->set(proto::as_bytes("second")).has_value());
  // A second handle on the same entry sees the replacement.
  auto second = open_entry(service, "token");
  ASSERT_TRUE(second);
  // The second set replaced "first" rather than adding a second item.
  EXPECT_EQ(get_bytes(*second), std::vector<uint8_t>({'s', 'e', 'c', 'o', 'n', 'd'}));

  auto removed = entry->remove();
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_TRUE(*removed);
  auto got = entry->get();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  auto removed_again = entry->remove();
  ASSERT_TRUE(removed_again.has_value()) << removed_again.error().message();
  // A second remove finds nothing and reports false, not an error.
  EXPECT_FALSE(*removed_again);
}

TEST(Keychain, EntriesAreNamedByServiceAndAccount) {
  const std::string service = unique_service();
  const std::string other_service = unique_service();
  auto a = open_entry(service, "a");
  auto b = open_entry(service, "b");
  // Same account as a, other service, so it must see nothing of a's secret.
  auto other = open_entry(other_service, "a");
  ASSERT_TRUE(a && b && other);
  ASSERT_TRUE(a->set(proto::as_bytes("A")).has_value());
  ASSERT_TRUE(b->set(proto::as_bytes("B")).has_value());
  auto other_got = other->get();
  ASSERT_TRUE(other_got.has_value()) << other_got.error().message();
  EXPECT_FALSE(other_got->has_value());

  auto removed_a = a->remove();
  ASSERT_TRUE(removed_a.has_value()) << removed_a.error().message();
  ASSERT_TRUE(*removed_a);
  // Removing a leaves b, which shares its service, untouched.
  EXPECT_EQ(get_bytes(*b), std::vector<uint8_t>({'B'}));
  auto removed_b = b->remove();
  ASSERT_TRUE(removed_b.has_value()) << removed_b.error().message();
  ASSERT_TRUE(*removed_b);
}

}  // namespace
}  // namespace yarvo::crypto::keychain
