// test-labels: interop
//
// The identity file and the secret file against Debian's age and age-keygen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/identity_store.h"
#include "crypto/secret_store.h"
#include "proto/encoding.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace yarvo::crypto {
namespace {

namespace fs = std::filesystem;

// The helper script is given the quoted passphrase followed by the age command line to run.
const std::string kAgePty = "/usr/bin/python3 " YARVO_SOURCE_DIR "/tools/agepty.py";

// Returns the std::system status, 0 when the command succeeded; the command's error output is
// discarded.
int run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

class AgeInterop : public ::testing::Test {
 protected:
  support::TempDir dir_;
};

TEST_F(AgeInterop, GeneratedIdentityFileOpensWithTheAgeTools) {
  // File storage with the passphrase from the variable argument and no passphrase file, so the
  // default work factor applies.
  auto backend = KeyBackend::resolve(true, dir_ / "data", "correct horse battery", std::nullopt);
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  auto identity = identity::load_or_generate_with(*backend);
  ASSERT_TRUE(identity.has_value()) << identity.error().message();

  const fs::path sealed = dir_ / "data" / "identity.age";
  const std::string header = support::read_text(sealed);
  // One scrypt stanza at the default work factor.
  EXPECT_TRUE(header.starts_with("age-encryption.org/v1\n-> scrypt ")) << header.substr(0, 60);
  // The scrypt stanza ends with its work factor, 18 at the default.
  EXPECT_NE(header.find(" 18\n"), std::string::npos);

  const fs::path plain = dir_ / "identity.txt";
  ASSERT_EQ(
      run(kAgePty + " 'correct horse battery' age -d -o " + plain.string() + " " + sealed.string()),
      0);
  const std::string text = support::read_text(plain);
  EXPECT_EQ(text, identity->to_storage_string().view());
  // 64 hex digits, a line feed, and the 74-character secret key.
  ASSERT_EQ(text.size(), 139u);

  // The second line is an age secret key whose recipient is the identity's recipient text.
  const fs::path key = dir_ / "key.txt";
  // substr(65) skips the seed line and its line feed, leaving only the secret key for age-keygen
  // to read.
  std::ofstream(key) << text.substr(65) << "\n";
  const fs::path recipient = dir_ / "recipient.txt";
  ASSERT_EQ(run("age-keygen -y -o " + recipient.string() + " " + key.string()), 0);
  EXPECT_EQ(support::read_text(recipient), identity->public_identity().recipient + "\n");

  // The file now exists, so this call reads it rather than generating a new identity.
  auto again = identity::load_or_generate_with(*backend);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->fingerprint(), identity->fingerprint());
}

TEST_F(AgeInterop, SecretFilesTravelBothWays) {
  const fs::path ours = dir_ / "ours.age";
  const std::string secret = "ghp_0123456789abcdef";
  // Sealed by us at work factor 10 and opened by age; the second half seals with age -p and opens
  // with our default work factor.
  const SecretStore store = SecretStore::file_with_passphrase_str(ours, "correct horse", 10);
  ASSERT_TRUE(store.store(proto::as_bytes(secret)).has_value());
  const fs::path opened = dir_ / "opened.txt";
  ASSERT_EQ(run(kAgePty + " 'correct horse' age -d -o " + opened.string() + " " + ours.string()),
            0);
  EXPECT_EQ(support::read_text(opened), secret);

  const fs::path input = dir_ / "input.txt";
  std::ofstream(input) << secret;
  const fs::path theirs = dir_ / "theirs.age";
  ASSERT_EQ(run(kAgePty + " 'correct horse' age -p -o " + theirs.string() + " " + input.string()),
            0);
  auto loaded = SecretStore::file_with_passphrase_str(theirs, "correct horse").load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->view(), secret);
}

}  // namespace
}  // namespace yarvo::crypto
