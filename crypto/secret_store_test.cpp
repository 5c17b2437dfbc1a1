/*
 * Tests the file-backed SecretStore in a fresh temporary directory for each test. Covered are
 * round trips of text, empty, binary and large secrets, the age scrypt header in the file, and
 * file permissions. Also covered are parent directory creation, undecryptable content, filesystem
 * failures that name their path, and the empty-passphrase refusal. Stores are built through
 * store_with, so they share path_ and the low work factor. Building a new store for each load
 * shows that nothing is carried between stores beyond the file itself.
 */
#include "crypto/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "proto/encoding.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace yarvo::crypto {
namespace {

namespace fs = std::filesystem;

// Tests seal with a low scrypt work factor; the format is the same at any factor.
constexpr int kTestWorkFactor = 10;

// The bytes of the text, without any terminator.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Overwrites the file with the text verbatim. The temporary stream closes at the end of the
// statement, so the file is complete before the next read.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

fs::perms perms_of(const fs::path& path) { return fs::status(path).permissions(); }

class SecretFileStore : public ::testing::Test {
 protected:
  // A new store on every call, so loads through it see only what is on disk.
  SecretStore store_with(std::string_view passphrase) const {
    return SecretStore::file_with_passphrase_str(path_, passphrase, kTestWorkFactor);
  }

  // A failed load or an absent secret becomes a test failure plus an empty vector. So a successful
  // comparison against an empty secret means an empty value really was stored.
  std::vector<uint8_t> load_bytes(const SecretStore& store) const {
    auto loaded = store.load();
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    if (!loaded || !loaded->has_value()) {
      ADD_FAILURE() << "nothing stored";
      return {};
    }
    auto span = (*loaded)->span();
    return {span.begin(), span.end()};
  }

  support::TempDir dir_;
  // Initialised after dir_ because it is declared after it. Tests may reassign it before calling
  // store_with.
  fs::path path_ = dir_ / "provider.token.age";
};

TEST_F(SecretFileStore, NothingStoredIsNoneAndClearSucceeds) {
  SecretStore store = store_with("correct horse");
  auto loaded = store.load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(store.clear().has_value());
  // A clear with nothing stored succeeds and creates nothing.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SecretFileStore, StoreThenLoadGivesTheSameBytes) {
  std::vector<uint8_t> binary(70000);
  // Byte i is i*7 mod 256; for example byte 37 is 259 mod 256 = 3. At 70000 bytes it is larger
  // than one 64 KiB age payload chunk.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i * 7);
  // The empty case checks that an empty secret loads as a present empty value, not as "nothing
  // stored".
  const std::vector<uint8_t> cases[] = {bytes_of("ghp_token"), {}, {0x00, 0xff, 0x80}, binary};
  SecretStore store = store_with("correct horse");
  for (const auto& secret : cases) {
    SCOPED_TRACE(secret.size());
    ASSERT_TRUE(store.store(secret).has_value());
    // Another store naming the same file sees the secret.
    EXPECT_EQ(load_bytes(store_with("correct horse")), secret);
  }
  const std::vector<uint8_t> file = support::read_bytes(path_);
  // The age v1 version line followed by a scrypt stanza, showing the file is sealed to the
  // passphrase.
  const std::string header = "age-encryption.org/v1\n-> scrypt ";
  ASSERT_GT(file.size(), header.size());
  EXPECT_EQ(std::string(file.begin(), file.begin() + header.size()), header);

  ASSERT_TRUE(store.clear().has_value());
  EXPECT_FALSE(fs::exists(path_));
  // value() would throw on an error, so this also requires the load itself to succeed.
  EXPECT_FALSE(store.load().value().has_value());
}

TEST_F(SecretFileStore, NewFileIsPrivateAndExistingFileKeepsItsPermissions) {
  // With umask 0, owner-only permissions on the new file must come from the store itself, not from
  // the process mask.
  const mode_t old_mask = umask(0);
  SecretStore store = store_with("correct horse");
  ASSERT_TRUE(store.store(bytes_of("one")).has_value());
  EXPECT_EQ(perms_of(path_), fs::perms::owner_read | fs::perms::owner_write);

  // Adding group_read checks that replacing the secret keeps the existing mode instead of
  // resetting it.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(store.store(bytes_of("two")).has_value());
  umask(old_mask);
  EXPECT_EQ(perms_of(path_),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(load_bytes(store), bytes_of("two"));
}

TEST_F(SecretFileStore, StoreCreatesMissingDirectories) {
  // None of the three levels under the temporary directory exist yet.
  path_ = dir_ / "a" / "b" / "secret.age";
  SecretStore store = store_with("correct horse");
  ASSERT_TRUE(store.store(bytes_of("deep")).has_value());
  EXPECT_EQ(load_bytes(store), bytes_of("deep"));
}

TEST_F(SecretFileStore, UnreadableContentIsADecryptErrorAndStaysInPlace) {
  ASSERT_TRUE(store_with("correct horse").store(bytes_of("secret")).has_value());
  const std::vector<uint8_t> sealed = support::read_bytes(path_);
  std::string damaged(sealed.begin(), sealed.end());
  // Flipping the lowest bit of the last byte lands in the final payload tag. The header still
  // parses but authentication fails.
  damaged.back() ^= 0x01;

  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: keep the sealed file
    std::string passphrase;
  };
  const Case cases[] = {
      {"wrong passphrase", std::nullopt, "battery staple"},
      {"empty file", "", "correct horse"},
      {"not an age file", "hello age\n", "correct horse"},
      {"damaged payload", damaged, "correct horse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt keeps the file sealed earlier, so only the passphrase differs in that case.
    if (c.content) write_file(path_, *c.content);
    // Snapshot used to show that a failed load leaves the file untouched.
    const std::vector<uint8_t> before = support::read_bytes(path_);
    auto loaded = store_with(c.passphrase).load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), SecretStoreError::Kind::Decrypt);
    EXPECT_TRUE(loaded.error().message().starts_with("could not decrypt the stored secret: "))
        << loaded.error().message();
    EXPECT_EQ(support::read_bytes(path_), before);
  }
}

TEST_F(SecretFileStore, FileSystemFailuresNameThePath) {
  // The secret's path is a directory.
  fs::create_directory(path_);
  SecretStore store = store_with("correct horse");
  auto loaded = store.load();
  ASSERT_FALSE(loaded.has_value());
  auto stored_over = store.store(bytes_of("x"));
  ASSERT_FALSE(stored_over.has_value());
  auto cleared = store.clear();
  ASSERT_FALSE(cleared.has_value());
  // Every failure must be Io, name path_, and format with the OS error's own message.
  for (const SecretStoreError& error : {loaded.error(), stored_over.error(), cleared.error()}) {
    EXPECT_EQ(error.kind(), SecretStoreError::Kind::Io);
    EXPECT_EQ(error.path(), path_);
    EXPECT_EQ(error.message(), "io error at " + path_.string() + ": " + error.code().message());
  }
  // The failed store and clear neither removed nor replaced the directory.
  EXPECT_TRUE(fs::is_directory(path_));

  // The parent "directory" is a regular file.
  const fs::path blocker = dir_ / "blocker";
  write_file(blocker, "not a directory");
  auto stored = SecretStore::file_with_passphrase_str(blocker / "secret.age", "correct horse",
                                                      kTestWorkFactor)
                    .store(bytes_of("x"));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind(), SecretStoreError::Kind::Io);
  // The error names the blocking file, where directory creation failed, not the secret's own path.
  EXPECT_EQ(stored.error().path(), blocker);
}

// A file sealed with an empty passphrase would leave the secret readable by anyone who can read
// the file, so the store refuses to use one.
TEST_F(SecretFileStore, EmptyPassphraseIsRefusedAndNothingIsWritten) {
  // The same empty-passphrase store is used for every refusal below.
  SecretStore store = store_with("");
  auto stored = store.store(bytes_of("ghp_token"));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind(), SecretStoreError::Kind::EmptyPassphrase);
  EXPECT_EQ(stored.error().message(),
            "the secret store's passphrase is empty — refusing to keep the secret without "
            "protection");
  EXPECT_FALSE(fs::exists(path_));

  ASSERT_TRUE(store_with("correct horse").store(bytes_of("kept")).has_value());
  const std::vector<uint8_t> before = support::read_bytes(path_);
  // Once a real secret exists, the empty-passphrase store can neither replace it nor read it.
  EXPECT_EQ(store.store(bytes_of("replacement")).error().kind(),
            SecretStoreError::Kind::EmptyPassphrase);
  EXPECT_EQ(store.load().error().kind(), SecretStoreError::Kind::EmptyPassphrase);
  EXPECT_EQ(support::read_bytes(path_), before);
  // Removing the secret needs no passphrase.
  EXPECT_TRUE(store.clear().has_value());
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace yarvo::crypto
