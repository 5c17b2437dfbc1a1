// test-labels: interop
// A roster signed here verifies with an independent Ed25519 implementation that rebuilds the
// signed bytes from the parsed document on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "crypto/identity.h"
#include "crypto/roster.h"

namespace yarvo::crypto {
namespace {

// Writes the document to a fresh temporary file and runs the Python oracle from the source tree on
// it, with the root as working directory. It returns everything the script printed. A nonzero exit
// status fails the test, but the output is still returned, and the temporary file is removed
// either way.
std::string python_verdict(const std::string& document) {
  char path[] = "/tmp/yarvo-roster-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, document.data(), document.size()), static_cast<ssize_t>(document.size()));
  close(fd);
  std::string cmd = std::string("cd / && /usr/bin/python3 ") + YARVO_SOURCE_DIR +
                    "/tests/oracles/roster_verify.py " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[128];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  unlink(path);
  return out;
}

TEST(RosterInterop, SignedHereVerifiesElsewhere) {
  Identity id = Identity::generate();
  std::vector<RosterEntry> entries(2);
  // The first display name mixes non-ASCII UTF-8, a control character, a quote, a slash and a
  // backslash, so both sides must agree on escaping when they rebuild the signed bytes.
  entries[0] = {"00112233aabbccdd", "Desk \xc3\xa9\x1b\"/\\", {}, "age1example"};
  entries[0].signing_key.fill(3);
  entries[1] = {"ffeeddccbbaa9988", "", {}, "x"};
  entries[1].signing_key.fill(200);
  auto roster = SignedRoster::sign(id, entries);
  ASSERT_TRUE(roster);
  std::string doc;
  roster->serialize(doc);
  EXPECT_EQ(python_verdict(doc), "verified\n");

  // Only an entry changes after signing; signer and signature stay the same, so the independent
  // verifier must refuse the rebuilt bytes.
  roster->entries[1].display_name = "changed";
  std::string tampered;
  roster->serialize(tampered);
  EXPECT_EQ(python_verdict(tampered), "refused\n");
}

}  // namespace
}  // namespace yarvo::crypto
