/*
 * Tests the file-backed side of the identity store: how KeyBackend::resolve chooses and checks the
 * passphrase, and how load_or_generate_with creates, reopens and refuses to overwrite
 * identity.age. Each test works in a fresh temporary directory through the TempDir fixture. The
 * passphrase rules run from one table of cases that reuse a single passphrase path, reset before
 * each case. The identity-file tests seal at a lowered work factor and check that every failing
 * load leaves the stored file exactly as it was.
 */
#include "crypto/identity_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "proto/encoding.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace yarvo::crypto {
namespace {

namespace fs = std::filesystem;

// A scrypt work factor below the default, so each seal and open in these tests stays cheap.
constexpr int kTestWorkFactor = 10;

void write_file(const fs::path& path, std::string_view content) {
  // Binary mode writes the bytes exactly, including CR and non-UTF-8 bytes.
  std::ofstream(path, std::ios::binary) << content;
}

class TempDir : public ::testing::Test {
 protected:
  support::TempDir dir_;
};

// --- Choosing the backend -------------------------------------------------------------------

using ResolveBackend = TempDir;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(ResolveBackend, KeychainIgnoresEnvironmentAndPassphraseFile) {
  // A short variable and a missing file would both be errors for file storage; keychain storage
  // never looks at either.
  auto backend = KeyBackend::resolve(false, dir_, "short", dir_ / "does-not-exist");
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  const auto* keychain = std::get_if<KeyBackend::Keychain>(&backend->place());
  ASSERT_NE(keychain, nullptr);
  EXPECT_EQ(keychain->service, kIdentityKeychainService);
}

TEST_F(ResolveBackend, PassphraseSourcesAndRules) {
  enum class File { kNone, kMissing, kDirectory, kContent };
  struct Case {
    const char* name;
    std::optional<std::string> env;
    File file;
    std::string file_content;
    // The passphrase chosen, or the error expected.
    std::optional<std::string> passphrase;
    // Compared only when passphrase is nullopt; success cases leave it at its default.
    IdentityError::Kind error = IdentityError::Kind::kCorrupt;
  };
  using K = IdentityError::Kind;
  // The variable is taken verbatim when it is non-empty UTF-8, even when short: "abcdefg" fails as
  // weak without the file being tried. The file's trailing line ends are trimmed before counting,
  // so "abcdefg\n" is seven characters. An empty or line-feeds-only file exists, so it is weak
  // rather than missing.
  const Case cases[] = {
      {"no source", std::nullopt, File::kNone, "", std::nullopt, K::kMissingPassphrase},
      {"empty variable, no file", "", File::kNone, "", std::nullopt, K::kMissingPassphrase},
      {"empty variable, file", "", File::kContent, "from the file", "from the file"},
      {"variable wins over file", "from the environment", File::kContent, "from the file",
       "from the environment"},
      {"variable is not trimmed", "abcdefg\n", File::kNone, "", "abcdefg\n"},
      {"short variable, file not tried", "abcdefg", File::kMissing, "", std::nullopt,
       K::kWeakPassphrase},
      {"variable, missing file not read", "abcdefgh", File::kMissing, "", "abcdefgh"},
      {"non-utf-8 variable counts as unset",
       "\xff"
       "abcdefgh",
       File::kContent, "file pass", "file pass"},
      {"line ends stripped", std::nullopt, File::kContent, "abcdefgh\r\n\n", "abcdefgh"},
      {"seven and a line feed", std::nullopt, File::kContent, "abcdefg\n", std::nullopt,
       K::kWeakPassphrase},
      {"only line feeds", std::nullopt, File::kContent, "\n\n\n", std::nullopt, K::kWeakPassphrase},
      {"empty file", std::nullopt, File::kContent, "", std::nullopt, K::kWeakPassphrase},
      {"leading space kept", std::nullopt, File::kContent, " abcdefg", " abcdefg"},
      {"tabs and spaces kept", std::nullopt, File::kContent, "\tabcdefgh \n", "\tabcdefgh "},
      {"eight two-byte characters", std::nullopt, File::kContent, repeat("é", 8), repeat("é", 8)},
      {"seven four-byte characters", std::nullopt, File::kContent, repeat("\xf0\x9f\x94\x91", 7),
       std::nullopt, K::kWeakPassphrase},
      {"missing file", std::nullopt, File::kMissing, "", std::nullopt, K::kIo},
      {"file is a directory", std::nullopt, File::kDirectory, "", std::nullopt, K::kIo},
      {"file not utf-8", std::nullopt, File::kContent, "abcdefgh\xff", std::nullopt, K::kIo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "passphrase";
    // All cases share one path, so whatever the previous case left there, file or directory, is
    // cleared first.
    fs::remove_all(file);
    if (c.file == File::kDirectory) fs::create_directory(file);
    if (c.file == File::kContent) write_file(file, c.file_content);
    std::optional<fs::path> configured;
    // For kMissing the path is configured but never created.
    if (c.file != File::kNone) configured = file;

    auto backend = KeyBackend::resolve(true, dir_ / "data", c.env, configured);
    if (c.passphrase) {
      ASSERT_TRUE(backend.has_value()) << backend.error().message();
      const auto* place = std::get_if<KeyBackend::File>(&backend->place());
      ASSERT_NE(place, nullptr);
      EXPECT_EQ(place->passphrase.view(), *c.passphrase);
      EXPECT_EQ(place->data_dir, dir_ / "data");
      // The File backend resolve builds always carries the default work factor.
      EXPECT_EQ(place->work_factor, age::kDefaultScryptWorkFactor);
      continue;
    }
    ASSERT_FALSE(backend.has_value());
    EXPECT_EQ(backend.error().kind(), c.error) << backend.error().message();
    // I/O errors name the configured passphrase file and end with the OS error's text.
    if (c.error == K::kIo) {
      EXPECT_EQ(backend.error().message(), "identity keystore I/O error at " + file.string() +
                                               ": " + backend.error().source().message());
    }
  }
}

TEST_F(ResolveBackend, PassphraseErrorTexts) {
  auto missing = KeyBackend::resolve(true, dir_, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "the file-backed identity keystore needs a passphrase — set the "
            "YARVO_IDENTITY_PASSPHRASE environment variable or point identity_passphrase_file "
            "at a file containing one");
  // Seven ASCII characters, one below the minimum.
  auto weak = KeyBackend::resolve(true, dir_, "1234567", std::nullopt);
  ASSERT_FALSE(weak.has_value());
  EXPECT_EQ(weak.error().message(),
            "the identity passphrase is too short — use at least 8 characters");
}

// --- The identity file ----------------------------------------------------------------------

class IdentityFile : public TempDir {
 protected:
  KeyBackend backend(std::string_view passphrase, fs::path data_dir = {}) const {
    // Defaults to the test's temporary directory.
    if (data_dir.empty()) data_dir = dir_;
    return KeyBackend(
        KeyBackend::File{data_dir, SecretBytes::copy_of(passphrase), kTestWorkFactor});
  }
};

TEST_F(IdentityFile, FirstStartWritesThePrivateFileAndLaterStartsReadIt) {
  // Neither directory exists yet, and the first start still succeeds and writes the file.
  const fs::path data_dir = dir_ / "missing" / "data";
  const fs::path file = data_dir / "identity.age";
  // With the mask cleared, the expected owner-only mode must come from the store itself, not from
  // the process umask.
  const mode_t old_mask = umask(0);
  auto first = identity::load_or_generate_with(backend("correct horse", data_dir));
  umask(old_mask);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string sealed = support::read_text(file);
  EXPECT_TRUE(sealed.starts_with("age-encryption.org/v1\n-> scrypt "));

  auto second = identity::load_or_generate_with(backend("correct horse", data_dir));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->fingerprint(), first->fingerprint());
  EXPECT_EQ(second->public_identity(), first->public_identity());
  // The same storage text comes back, so nothing was regenerated.
  EXPECT_EQ(second->to_storage_string().view(), first->to_storage_string().view());
  // The sealed file is byte-for-byte unchanged: a later start only reads.
  EXPECT_EQ(support::read_text(file), sealed);
}

TEST_F(IdentityFile, AnExistingFileThatCannotBeUsedIsAnErrorAndStaysAsItIs) {
  const fs::path file = dir_ / "identity.age";
  ASSERT_TRUE(identity::load_or_generate_with(backend("correct horse")).has_value());
  const std::string good = support::read_text(file);
  std::string damaged = good;
  // Flips one bit of the last byte, damaging the sealed payload while the header stays intact.
  damaged.back() ^= 0x01;
  // Seals arbitrary plaintext under the test passphrase, so those cases get past unsealing and
  // fail while parsing.
  auto seal = [](std::string_view plaintext) {
    auto sealed =
        age::encrypt(age::ScryptRecipient{SecretBytes::copy_of(std::string_view("correct horse")),
                                          kTestWorkFactor},
                     proto::as_bytes(plaintext));
    EXPECT_TRUE(sealed.has_value());
    return std::string(sealed->begin(), sealed->end());
  };

  struct Case {
    const char* name;
    std::string content;
    std::string passphrase;
    std::string message_start;
  };
  const std::string unseal =
      "failed to open the identity file — wrong passphrase or a corrupt file: ";
  // An existing empty file is an unseal error, not a reason to generate a new identity.
  const Case cases[] = {
      {"wrong passphrase", good, "battery staple", unseal},
      {"empty file", "", "correct horse", unseal},
      {"garbage", "hello age\n", "correct horse", unseal},
      {"damaged payload", damaged, "correct horse", unseal},
      {"plaintext not utf-8", seal("\xc3\x28"), "correct horse",
       "stored identity material is corrupt: not valid utf-8: "},
      {"malformed storage text", seal(std::string(64, 'a')), "correct horse",
       "stored identity material is corrupt: missing sealing key line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.content);
    auto loaded = identity::load_or_generate_with(backend(c.passphrase));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().message().starts_with(c.message_start)) << loaded.error().message();
    // No failing case rewrites or removes the file.
    EXPECT_EQ(support::read_text(file), c.content);
  }
}

TEST_F(IdentityFile, FileSystemFailuresNameThePath) {
  // identity.age is a directory.
  fs::create_directory(dir_ / "identity.age");
  // A directory at the file's path cannot be read as a file, and the error names that path.
  auto loaded = identity::load_or_generate_with(backend("correct horse"));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), IdentityError::Kind::kIo);
  EXPECT_EQ(loaded.error().message(), "identity keystore I/O error at " +
                                          (dir_ / "identity.age").string() + ": " +
                                          loaded.error().source().message());
  // The directory is left in place.
  EXPECT_TRUE(fs::is_directory(dir_ / "identity.age"));

  // The data directory's parent is a regular file.
  write_file(dir_ / "blocker", "x");
  // The data directory cannot be made under a regular file, which gives an I/O error.
  loaded = identity::load_or_generate_with(backend("correct horse", dir_ / "blocker" / "data"));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), IdentityError::Kind::kIo) << loaded.error().message();
}

}  // namespace
}  // namespace yarvo::crypto
