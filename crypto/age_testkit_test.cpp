// The age test vectors: every file gives its expected outcome, through both the streaming and
// the whole-buffer reader. For payload failures, the plaintext released before the failure
// must match the recorded hash.
// test-deps: z
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>

#include "base/sha256.h"
#include "crypto/age.h"
#include "proto/encoding.h"
#include "tests/support/files.h"

namespace yarvo::crypto::age {
namespace {

namespace fs = std::filesystem;

// One test vector: the header fields from its text, and the age file body that follows the blank
// line.
struct Vector {
  std::string name;
  std::string expect;
  std::string payload_hash;
  std::vector<std::string> identities, passphrases;
  bool armored = false;
  std::vector<uint8_t> file;
};

// Inflates the whole zlib stream in 64 KiB output steps. The loop stops once inflate returns
// anything but Z_OK, normally Z_STREAM_END; an error return is reported through the expectation.
std::vector<uint8_t> inflate_all(const std::vector<uint8_t>& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  std::vector<uint8_t> out;
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  uint8_t buf[65536];
  int rc;
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  } while (rc == Z_OK);
  inflateEnd(&z);
  return out;
}

Vector load(const fs::path& path) {
  const std::string all = support::read_text(path);
  Vector v;
  v.name = path.filename();
  size_t pos = 0;
  bool compressed = false;
  for (;;) {
    size_t nl = all.find('\n', pos);
    std::string line = all.substr(pos, nl - pos);
    pos = nl + 1;
    // A blank line ends the header fields; everything after it is the file body.
    if (line.empty()) break;
    size_t colon = line.find(": ");
    // Each field is "key: value". Unknown keys are ignored, and a repeated identity or passphrase
    // key adds another entry.
    std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "expect") v.expect = value;
    if (key == "payload") v.payload_hash = value;
    if (key == "identity") v.identities.push_back(value);
    if (key == "passphrase") v.passphrases.push_back(value);
    if (key == "armored") v.armored = value == "yes";
    if (key == "compressed") compressed = value == "zlib";
  }
  v.file.assign(all.begin() + static_cast<ptrdiff_t>(pos), all.end());
  if (compressed) v.file = inflate_all(v.file);
  return v;
}

// Maps an error kind to the outcome string the vectors use; every kind without its own string
// becomes "other failure".
std::string expectation_of(AgeError::Kind kind) {
  switch (kind) {
    case AgeError::Kind::kHeader:
      return "header failure";
    case AgeError::Kind::kNoMatch:
      return "no match";
    case AgeError::Kind::kHeaderMac:
      return "HMAC failure";
    case AgeError::Kind::kPayload:
      return "payload failure";
    default:
      return "other failure";
  }
}

TEST(AgeTestkit, EveryVectorGivesItsOutcome) {
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(YARVO_REFERENCE_DIR "/age/testkit")) {
    paths.push_back(e.path());
  }
  // Sorting gives a fixed order, since directory_iterator's order is unspecified.
  std::sort(paths.begin(), paths.end());
  // Keeps a missing or near-empty vector directory from passing with few checks.
  ASSERT_GT(paths.size(), 80u);
  int checked = 0, armored = 0;
  for (const auto& path : paths) {
    Vector v = load(path);
    SCOPED_TRACE(v.name);
    if (v.armored) {
      ++armored;
      continue;
    }
    std::vector<Identity> ids;
    for (const auto& text : v.identities) {
      auto id = X25519Identity::parse(text);
      ASSERT_TRUE(id) << text;
      ids.emplace_back(std::move(*id));
    }
    for (const auto& pw : v.passphrases) {
      // Passphrases become scrypt identities, placed after the X25519 ones, and the same reader
      // tries them all.
      ids.emplace_back(ScryptIdentity{SecretBytes::copy_of(std::string_view(pw))});
    }

    // Streaming, in reads of an odd size so that chunk edges fall inside reads.
    std::string outcome = "success";
    std::vector<uint8_t> released;
    auto dec = Decryptor::start(ids, memory_source(v.file));
    if (!dec) {
      outcome = expectation_of(dec.error().kind());
    } else {
      std::vector<uint8_t> buf(10007);
      for (;;) {
        auto n = dec->read(buf);
        if (!n) {
          outcome = expectation_of(n.error().kind());
          break;
        }
        if (*n == 0) break;
        released.insert(released.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
    }
    EXPECT_EQ(outcome, v.expect);
    // A payload failure may still release the chunks verified before it, so their hash is compared
    // as well; other failures are not hashed.
    if (v.expect == "success" || v.expect == "payload failure") {
      EXPECT_EQ(base::sha256_hex(released), v.payload_hash);
    }

    // Whole buffer: the same outcome, and nothing partial on failure.
    auto whole = decrypt(ids, v.file);
    if (whole) {
      EXPECT_EQ(v.expect, "success");
      EXPECT_EQ(base::sha256_hex(whole->span()), v.payload_hash);
    } else {
      EXPECT_EQ(expectation_of(whole.error().kind()), v.expect) << whole.error().message();
    }
    ++checked;
  }
  EXPECT_EQ(armored, 0);  // the vendored set has no armored vectors
  // Every non-armored vector ran through both readers.
  EXPECT_EQ(checked, static_cast<int>(paths.size()));
}

}  // namespace
}  // namespace yarvo::crypto::age
