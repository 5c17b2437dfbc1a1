// test-labels: e2e netns keyring
// test-deps: yarvo_test_daemon
// The daemon with no configuration file at all: every default, the identity in the keychain of
// the private Secret Service the test suite runs under.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/daemon_harness.h"

namespace yarvo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

TEST(DaemonDefaults, StartsWithoutAConfigurationFile) {
  DaemonHome home;
  auto d = DaemonProcess::start_ready(home);
  ASSERT_TRUE(d) << d.error();
  auto lines = d->stdout_lines();
  const fs::path dir = home.data_dir();
  EXPECT_EQ(lines[0], "yarvo-daemon listening: port=47821, data_dir=" + dir.string() +
                          ", store=" + (dir / "yarvo.sqlite").string() +
                          ", ipc_socket=" + (dir / "yarvo.sock").string());
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"yarvo.lock", "yarvo.sqlite", "yarvo.sock"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "identity.age"));  // the identity went to the keychain

  auto identity = ipc_call(home.socket(), R"([1,"i",["identity",null]])");
  ASSERT_TRUE(identity);
  EXPECT_NE(identity->find(R"("listen_port":47821)"), std::string::npos) << *identity;
  EXPECT_NE(identity->find(R"("auto_accept_from_roster":true)"), std::string::npos);
  EXPECT_EQ(ipc_call(home.socket(), R"([1,"q",["quit",null]])"),
            R"({"request_id":"q","outcome":{"outcome":"ok","value":{"result":"ack"}}})");
  EXPECT_EQ(d->wait_exit(seconds(15)), 0);
  EXPECT_EQ(d->stderr_text(), "");
}

}  // namespace
}  // namespace yarvo::test
