// test-deps: yarvo_test_support
#include "daemon/provider.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "tests/support/fake_http.h"
#include "tests/support/memory_store.h"
#include "tests/support/temp_dir.h"

namespace yarvo::daemon {
namespace {

namespace fs = std::filesystem;
using test::http_response;

// GitHub on loopback: answers per path, in order; the last answer of a path repeats.
class ScriptedGithub {
 public:
  // The handler runs on the server's thread, so answers_ is guarded by mu_; it takes the path from
  // the request line "METHOD PATH VERSION" and drops any query before the lookup.
  ScriptedGithub()
      : server_([this](const std::string& request) -> std::optional<std::string> {
          std::lock_guard lock(mu_);
          const size_t sp = request.find(' ');
          std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
          auto it = answers_.find(path.substr(0, path.find('?')));
          // Paths never scripted, or scripted with no answers, get a 404.
          if (it == answers_.end() || it->second.empty()) return http_response(404, "");
          std::string answer = it->second.front();
          // The last answer is never popped, so it repeats for every later request to that path.
          if (it->second.size() > 1) it->second.pop_front();
          return answer;
        }) {}
  void script(const std::string& path, std::vector<std::string> answers) {
    std::lock_guard lock(mu_);
    // Replaces any earlier script for the path.
    answers_[path] = std::deque<std::string>(answers.begin(), answers.end());
  }
  // All three endpoints point at the loopback server; the clock is replaced only when one is
  // given, otherwise the steady-clock default stays.
  ProviderSeams seams(std::function<std::chrono::steady_clock::time_point()> now = {}) const {
    ProviderSeams s;
    s.endpoints = {.api_base = server_.url("/api"),
                   .device_code_url = server_.url("/login/device/code"),
                   .access_token_url = server_.url("/login/oauth/access_token")};
    s.http_limit = std::chrono::seconds(10);
    if (now) s.now = std::move(now);
    return s;
  }
  // count and last read the server's record of raw requests; last needs at least one.
  size_t count() const { return server_.requests().size(); }
  std::string last() const { return server_.requests().back(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<std::string>> answers_;
  test::FakeHttpServer server_;
};

std::string ok(const std::string& body) { return http_response(200, body); }

// Interval 5 s and expiry 900 s are what the auth view and the poll pacing test check.
const std::string kDeviceCode =
    R"({"device_code":"dev-1","user_code":"WXYZ-1234","verification_uri":"https://github.com/login/device","expires_in":900,"interval":5})";
const std::string kPending = R"({"error":"authorization_pending"})";
const std::string kSlowDown = R"({"error":"slow_down"})";

class ProviderTest : public ::testing::Test {
 protected:
  // A client id left in the environment would override the configured one in every registry.
  void SetUp() override { ::unsetenv("YARVO_GITHUB_CLIENT_ID"); }

  // Every call opens the same token file under the same passphrase, so separate stores and
  // registries see each other's writes.
  crypto::SecretStore file_store() const {
    return crypto::SecretStore::file_with_passphrase_str(dir_ / "token.age", "token passphrase",
                                                         10);
  }
  // None when nothing is stored; a failing load also fails the test.
  std::optional<std::string> stored() const {
    auto loaded = file_store().load();
    EXPECT_TRUE(loaded);
    if (!loaded || !*loaded) return std::nullopt;
    return std::string((*loaded)->view());
  }
  // A new registry each call over the shared token file, as a restart would give.
  ProviderRegistry registry(bool enabled, std::optional<std::string> client_id = "cid",
                            std::function<std::chrono::steady_clock::time_point()> now = {}) {
    return ProviderRegistry(file_store(), enabled, std::move(client_id), github_.seams(now));
  }

  support::TempDir dir_;
  ScriptedGithub github_;
};

TEST_F(ProviderTest, SwitchedOffSendsNothingAndReadsNoToken) {
  // A token is stored first so the test shows that a disabled registry never reads it.
  ASSERT_TRUE(
      file_store().store(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("tok"), 3)));
  auto r = registry(false);
  const std::string disabled =
      "remote provider features are turned off \u2014 turn them on in Settings, or set "
      "remote_features_enabled = true in config.toml";
  auto connect = r.connect("pat");
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().message(), disabled);
  EXPECT_EQ(connect.error().kind(), ProviderError::Kind::Disabled);
  EXPECT_EQ(r.connect(std::nullopt).error().message(), disabled);
  EXPECT_EQ(r.connect_poll().error().message(), disabled);
  support::MemoryStore store;
  EXPECT_EQ(r.fetch_roster_preview(store, "self", "o/r/f").error().message(), disabled);
  EXPECT_EQ(r.client().error().message(), disabled);
  auto status = r.status();
  EXPECT_EQ(status.provider, "github");
  EXPECT_FALSE(status.connected);
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(github_.count(), 0u);
  // Disconnecting works whatever the switch says.
  ASSERT_TRUE(r.disconnect());
  // The disconnect cleared the stored token although the switch was off.
  EXPECT_EQ(stored(), std::nullopt);
  // A second disconnect on an empty store still succeeds.
  ASSERT_TRUE(r.disconnect());
}

TEST_F(ProviderTest, PersonalAccessTokenIsCheckedThenStored) {
  // The first /api/user answer refuses; the second accepts and repeats.
  github_.script("/api/user", {http_response(401, R"({"message":"Bad credentials"})"),
                               ok(R"({"login":"octocat"})")});
  // No client id: the token path needs none.
  auto r = registry(true, std::nullopt);
  auto refused = r.connect("bad");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "that token was not accepted by GitHub: request failed: http status: 401");
  // The refused token left nothing stored and the status unconnected.
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(r.status().connected);

  auto connected = r.connect("ghp_good");
  ASSERT_TRUE(connected) << connected.error().message();
  auto* view = std::get_if<proto::ProviderStatusView>(&*connected);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->login, "octocat");
  EXPECT_TRUE(view->connected && view->enabled);
  // The token under test went out as a bearer credential in the verification request.
  EXPECT_NE(github_.last().find("authorization: Bearer ghp_good\r\n"), std::string::npos);
  EXPECT_EQ(stored(), "ghp_good");
  EXPECT_EQ(r.status().login, "octocat");

  // Another registry over the same place, as after a restart: connected, no login name.
  auto later = registry(true);
  EXPECT_TRUE(later.status().connected);
  EXPECT_EQ(later.status().login, std::nullopt);
  ASSERT_TRUE(later.disconnect());
  // The first registry reads the store afresh and sees the other one's disconnect.
  EXPECT_FALSE(r.status().connected);
}

TEST_F(ProviderTest, DevicePollsKeepTheServicePaceAndSlowDownLengthensIt) {
  using namespace std::chrono_literals;
  // The clock is shared with the registry so the test can move time between polls.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  auto clock = [now] { return *now; };
  github_.script("/login/device/code", {ok(kDeviceCode)});
  github_.script("/login/oauth/access_token",
                 {ok(kPending), ok(kSlowDown), ok(R"({"access_token":"gho_new"})")});
  github_.script("/api/user", {ok(R"({"login":"octocat"})")});
  auto r = registry(true, "cid", clock);

  // Polling before any connect is refused.
  EXPECT_EQ(r.connect_poll().error().message(), "no device authorization is in progress");
  auto begun = r.connect(std::nullopt);
  ASSERT_TRUE(begun) << begun.error().message();
  auto* auth = std::get_if<proto::ProviderAuthView>(&*begun);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->user_code, "WXYZ-1234");
  EXPECT_EQ(auth->interval_secs, 5u);
  EXPECT_EQ(auth->expires_in_secs, 900u);

  // (time since start, whether a request goes out, still waiting afterwards)
  struct Step {
    std::chrono::seconds at;
    bool requests;
    bool waiting;
  };
  // Traced through connect_poll: connect leaves not_before at 0; the 0 s poll moves it to 5 s; 4 s
  // is early; at 5 s slow_down raises the interval to 10 s and not_before to 15 s, so 14 s is
  // early and 15 s gets the token.
  const Step steps[] = {
      {0s, true, true},    // first poll: "authorization_pending"
      {4s, false, true},   // early: answered here
      {5s, true, true},    // "slow_down": the interval becomes 10 s
      {14s, false, true},  // early under the new interval
      {15s, true, false},  // the token
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    *now = std::chrono::steady_clock::time_point(step.at);
    const size_t before = github_.count();
    auto polled = r.connect_poll();
    ASSERT_TRUE(polled) << polled.error().message();
    // The requests the server received during this one poll.
    const size_t polls = github_.count() - before;
    EXPECT_EQ(polls > 0, step.requests);
    EXPECT_EQ(!polled->has_value(), step.waiting);
    if (polled->has_value()) {
      EXPECT_EQ((*polled)->login, "octocat");
      EXPECT_TRUE((*polled)->connected);
    }
  }
  EXPECT_EQ(stored(), "gho_new");
  // The successful poll cleared the pending authorization.
  EXPECT_EQ(r.connect_poll().error().message(), "no device authorization is in progress");
}

TEST_F(ProviderTest, FailedPollLeavesTheAuthorizationPending) {
  using namespace std::chrono_literals;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  github_.script("/login/device/code", {ok(kDeviceCode)});
  // Every poll gets expired_token, since the single answer repeats.
  github_.script("/login/oauth/access_token", {ok(R"({"error":"expired_token"})")});
  auto r = registry(true, "cid", [now] { return *now; });
  ASSERT_TRUE(r.connect(std::nullopt));
  // Both polls send a request and fail alike, showing that a failure keeps the authorization
  // pending.
  for (int i = 0; i < 2; ++i) {
    *now += 5s;
    auto polled = r.connect_poll();
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().message(), "device authorization failed: expired_token");
  }
  // Only disconnect ends the failed authorization.
  ASSERT_TRUE(r.disconnect());
  EXPECT_EQ(r.connect_poll().error().message(), "no device authorization is in progress");
}

TEST_F(ProviderTest, ClientIdFromTheEnvironmentUnlessBlank) {
  github_.script("/login/device/code", {ok(kDeviceCode)});
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> configured;
    std::string expected;  // the form's client_id, or the error text
  };
  const std::string no_id =
      "GitHub device-flow login needs a registered OAuth App \u2014 set provider_github_client_id "
      "in config.toml (or $YARVO_GITHUB_CLIENT_ID), or connect with a personal access token "
      "instead";
  // Traced: unset, ASCII blanks and the ideographic space all fall back to "conf"; " env " is kept
  // untrimmed and form-encoded as "+env+"; with no configured id, an unset or empty environment
  // gives the no-client-id refusal.
  const Case cases[] = {
      {std::nullopt, "conf", "client_id=conf&"}, {"   ", "conf", "client_id=conf&"},
      {"\u3000", "conf", "client_id=conf&"},     {" env ", "conf", "client_id=+env+&"},
      {std::nullopt, std::nullopt, no_id},       {"", std::nullopt, no_id},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("YARVO_GITHUB_CLIENT_ID", c.env->c_str(), 1);
    } else {
      ::unsetenv("YARVO_GITHUB_CLIENT_ID");
    }
    auto r = registry(true, c.configured);
    auto begun = r.connect(std::nullopt);
    if (begun) {
      // The body after the blank line ending the headers is the device-code form, whose first
      // field is client_id.
      const std::string body = github_.last().substr(github_.last().find("\r\n\r\n") + 4);
      EXPECT_TRUE(body.starts_with(c.expected)) << body;
    } else {
      EXPECT_EQ(begun.error().message(), c.expected);
    }
  }
  ::unsetenv("YARVO_GITHUB_CLIENT_ID");
}

TEST_F(ProviderTest, TokenThatIsNotUtf8ReadsAsNotConnected) {
  // Not valid UTF-8, so token() rejects it.
  const uint8_t bad[] = {0xff, 0xfe};
  ASSERT_TRUE(file_store().store(bad));
  auto r = registry(true);
  EXPECT_FALSE(r.status().connected);
  support::MemoryStore store;
  EXPECT_EQ(r.fetch_roster_preview(store, "self", "o/r/f").error().message(),
            "stored token is not valid utf-8");
  // The bad token was never sent anywhere.
  EXPECT_EQ(github_.count(), 0u);
}

TEST_F(ProviderTest, TokenFileNeedsAReadableNonEmptyPassphrase) {
  struct Case {
    std::optional<std::string> content;  // none: the file does not exist
    std::string expected;                // the start of the refusal, or "" for a usable store
  };
  const Case cases[] = {
      {std::nullopt, "cannot read the GitHub token passphrase file "},
      {"", "the GitHub token passphrase file "},
      {" \n\t", "the GitHub token passphrase file "},
      {"  a long passphrase\n", ""},
  };
  for (const auto& c : cases) {
    // Removed first so the missing-file case really has no file.
    const fs::path pass = dir_ / "passphrase";
    fs::remove(pass);
    // The temporary stream writes and closes at the end of the statement, before make_token_store
    // reads it.
    if (c.content) std::ofstream(pass) << *c.content;
    auto token_store = provider::make_token_store(pass, dir_, 10);
    if (c.expected.empty()) {
      ASSERT_TRUE(token_store) << token_store.error();
      const uint8_t t[] = {'t'};
      ASSERT_TRUE(token_store->store(t));
      // Reopening with the trimmed passphrase shows the surrounding whitespace was dropped.
      auto same = crypto::SecretStore::file_with_passphrase_str(dir_ / provider::kTokenFileName,
                                                                "a long passphrase", 10);
      auto loaded = same.load();
      ASSERT_TRUE(loaded && *loaded);
      EXPECT_EQ((*loaded)->view(), "t");
      continue;
    }
    ASSERT_FALSE(token_store);
    EXPECT_TRUE(token_store.error().starts_with(c.expected)) << token_store.error();
    // A registry over it refuses before asking the service anything.
    ProviderRegistry r(token_store, true, "cid", github_.seams());
    auto connect = r.connect("pat");
    ASSERT_FALSE(connect);
    // connect reports the store's reason before verifying the token, so no request goes out.
    EXPECT_EQ(connect.error().message(), token_store.error());
    EXPECT_FALSE(r.status().connected);
    // disconnect still clears the in-memory state, then reports the same reason.
    EXPECT_EQ(r.disconnect().error().message(), token_store.error());
    EXPECT_EQ(github_.count(), 0u);
  }
}

TEST(ProviderLocator, TextBeforeTheFirstAtIsThePath) {
  struct Case {
    std::string text;
    core::RemoteLocator expected;
  };
  const Case cases[] = {
      {"owner/repo/roster.json@stable", {"github", "owner/repo/roster.json", "stable"}},
      {"owner/repo/roster.json", {"github", "owner/repo/roster.json", std::nullopt}},
      {"o/r/f@", {"github", "o/r/f", ""}},
      {"o/r/f@a@b", {"github", "o/r/f", "a@b"}},
      {"", {"github", "", std::nullopt}},
  };
  // Every locator's kind is github, whatever the text.
  for (const auto& c : cases) EXPECT_EQ(provider::parse_locator(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace yarvo::daemon
