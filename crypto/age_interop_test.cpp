// Interop with Debian's age and age-keygen: files sealed here open there and the reverse, for
// X25519 recipients and passphrases, at the chunk edges and a few MiB, whole and streamed.
// test-labels: interop
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/age.h"
#include "crypto/identity.h"
#include "crypto/seal.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace yarvo::crypto {
namespace {

namespace fs = std::filesystem;

// Empty and one-byte plaintexts, both sides of 65536, and 3 MiB plus 11 bytes, which leaves an odd
// remainder.
const size_t kSizes[] = {0, 1, 65535, 65536, 65537, 3 * 1024 * 1024 + 11};

// Deterministic test bytes. A 32-bit state seeded from `seed` is stepped by a multiply-and-add for
// each byte, and the top eight bits become the byte, so each seed gives a different but repeatable
// plaintext.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

void write_file(const fs::path& p, std::span<const uint8_t> bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Runs the command through the shell and returns std::system's status, which the tests compare
// with 0 for success.
int run(const std::string& command) { return std::system(command.c_str()); }

// Command prefix that runs the helper script with the passphrase, in single quotes, as its first
// argument; the caller appends the age command line after it.
std::string agepty(const std::string& passphrase) {
  return "/usr/bin/python3 " YARVO_SOURCE_DIR "/tools/agepty.py '" + passphrase + "' ";
}

class AgeInterop : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  support::TempDir dir_;
};

TEST_F(AgeInterop, SealedHereOpensWithAgeCli) {
  Identity me = Identity::generate();
  SecretBytes storage = me.to_storage_string();
  // Drops a fixed-length prefix of the storage string and writes the rest as the key file that the
  // CLI's -i option reads.
  std::string key_line(storage.view().substr(65));
  write_file(
      path("key.txt"),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key_line.data()), key_line.size()));
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    auto plain = pattern(size, 1);
    auto sealed = seal::seal(me.sealing_recipient(), plain);
    ASSERT_TRUE(sealed);
    write_file(path("sealed.age"), *sealed);
    // Standard output, because age writes no -o file for an empty plaintext.
    ASSERT_EQ(run("age -d -i " + path("key.txt") + " " + path("sealed.age") + " > " + path("out")),
              0);
    EXPECT_EQ(support::read_bytes(path("out")), plain);
  }
}

TEST_F(AgeInterop, AgeCliFilesOpenHere) {
  // age-keygen's stderr is discarded; the secret-key line is picked out of the file by its prefix
  // below.
  ASSERT_EQ(run("age-keygen -o " + path("key.txt") + " 2>/dev/null"), 0);
  std::string key_text;
  // Scans the key file line by line for the secret-key line; if none matches, getline leaves
  // key_text empty and the parse below fails.
  for (std::istringstream in(support::read_text(path("key.txt"))); std::getline(in, key_text);) {
    if (key_text.starts_with("AGE-SECRET-KEY-")) break;
  }
  auto id = age::X25519Identity::parse(key_text);
  ASSERT_TRUE(id) << key_text;
  const std::string recipient = id->recipient().to_string();
  // Decryptor::start takes a span of identities, so the single identity is held in an array.
  const age::Identity ids[] = {*id};
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    auto plain = pattern(size, 2);
    write_file(path("in"), plain);
    ASSERT_EQ(run("age -r " + recipient + " -o " + path("in.age") + " " + path("in")), 0);
    auto file = support::read_bytes(path("in.age"));
    auto opened = seal::open(*id, file);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(std::ranges::equal(opened->span(), plain));

    // Streamed from the file descriptor.
    int fd = ::open(path("in.age").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto dec = age::Decryptor::start(ids, age::fd_source(fd));
    ASSERT_TRUE(dec) << dec.error().message();
    // A 100000-byte read buffer is not a multiple of 65536, so read edges and chunk edges do not
    // line up.
    std::vector<uint8_t> streamed, buf(100000);
    for (;;) {
      auto n = dec->read(buf);
      ASSERT_TRUE(n) << n.error().message();
      // A zero-byte read marks the end of the plaintext.
      if (*n == 0) break;
      streamed.insert(streamed.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    ::close(fd);
    EXPECT_EQ(streamed, plain);
  }
}

TEST_F(AgeInterop, StreamedToFileOpensWithAgeCli) {
  auto id = age::X25519Identity::generate();
  SecretBytes key_text = id.to_string();
  write_file(path("key.txt"), key_text.span());
  auto plain = pattern(5 * 1024 * 1024 + 3, 3);
  int fd = ::open(path("out.age").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto enc = age::Encryptor::start(id.recipient(), age::fd_sink(fd));
  ASSERT_TRUE(enc);
  // Feeds the encryptor 12345-byte pieces, with min trimming the last one, so piece edges fall at
  // points unrelated to the chunk layout.
  for (size_t at = 0; at < plain.size(); at += 12345) {
    ASSERT_TRUE(
        enc->write(std::span(plain).subspan(at, std::min<size_t>(12345, plain.size() - at))));
  }
  ASSERT_TRUE(enc->finish());
  ::close(fd);
  ASSERT_EQ(run("age -d -i " + path("key.txt") + " -o " + path("out") + " " + path("out.age")), 0);
  EXPECT_EQ(support::read_bytes(path("out")), plain);
}

TEST_F(AgeInterop, PassphraseFilesBothWays) {
  const std::string pw = "correct horse battery";
  // Ours, at a low work factor, opened by the CLI; a wrong passphrase is refused there.
  auto plain = pattern(65537, 4);
  // Work factor 10 keeps the scrypt cost low; the stanza records it, so the CLI must honour that
  // value when opening.
  auto ours = age::encrypt_with_passphrase(pw, 10, plain);
  ASSERT_TRUE(ours);
  write_file(path("ours.age"), *ours);
  ASSERT_EQ(run(agepty(pw) + "age -d -o " + path("out") + " " + path("ours.age") + " 2>/dev/null"),
            0);
  EXPECT_EQ(support::read_bytes(path("out")), plain);
  // The CLI must exit with a nonzero status for the wrong passphrase.
  EXPECT_NE(run(agepty("wrong passphrase") + "age -d -o " + path("out2") + " " + path("ours.age") +
                " 2>/dev/null"),
            0);

  // The CLI's, at its own work factor, opened here.
  auto theirs_plain = pattern(70000, 5);
  write_file(path("in"), theirs_plain);
  ASSERT_EQ(run(agepty(pw) + "age -p -o " + path("theirs.age") + " " + path("in") + " 2>/dev/null"),
            0);
  auto theirs = support::read_bytes(path("theirs.age"));
  // The first 40 bytes reach into the first stanza line, which is enough to confirm the CLI wrote
  // a scrypt recipient; the 70000-byte plaintext guarantees the file is that long.
  std::string head(theirs.begin(), theirs.begin() + 40);
  EXPECT_NE(head.find("-> scrypt "), std::string::npos);
  auto opened = age::decrypt_with_passphrase(pw, theirs);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(std::ranges::equal(opened->span(), theirs_plain));
  // A wrong passphrase must fail here as kNoMatch, not as a header or payload error.
  auto wrong = age::decrypt_with_passphrase("not it", theirs);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), age::AgeError::Kind::kNoMatch);
}

}  // namespace
}  // namespace yarvo::crypto
