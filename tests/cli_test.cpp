// test-labels: e2e
// The daemon binary's command line: help, version and an unexpected argument.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct Result {
  int status;
  std::string out;
};

// Runs the daemon with one argument and captures its standard output, or only its standard
// error when `stderr_only`.
Result run_daemon(const std::string& arg, bool stderr_only) {
  std::string cmd = std::string(YARVO_BINARY_DIR) + "/daemon/yarvo-daemon '" + arg + "'";
  cmd += stderr_only ? " 2>&1 >/dev/null" : " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  Result r{-1, {}};
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Cli, HelpPrintsUsageOnStdout) {
  for (const char* a : {"-h", "--help"}) {
    Result r = run_daemon(a, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("yarvo-daemon \u2014 the Yarvo peer-to-peer daemon (one per machine)\n\n"
                          "Usage: yarvo-daemon [--help] [--version]\n",
                          0),
              0u)
        << r.out;
  }
}

TEST(Cli, VersionIgnoresWhatFollows) {
  for (const char* a : {"-V", "--version", "--version' 'extra"}) {
    Result r = run_daemon(a, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "yarvo-daemon 1.0.1\n");
  }
}

TEST(Cli, UnexpectedArgumentExitsTwo) {
  Result r = run_daemon("--bogus", true);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.rfind("yarvo-daemon: unexpected argument '--bogus'\n\nyarvo-daemon \u2014", 0),
            0u)
      << r.out;
}

}  // namespace
