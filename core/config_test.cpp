// Configuration: defaults, type refusals, validation order and the default data directory.
#include "core/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace yarvo::core {
namespace {

// Runs both stages a real load goes through, parsing and then validating against a fixed default
// data directory. It prefixes each failure with "parse: " or "invalid: ", so the refusal cases can
// tell which stage refused the text.
std::expected<Config, std::string> load(std::string_view text) {
  auto raw = config::parse_raw_config(text);
  if (!raw) return std::unexpected("parse: " + raw.error());
  // validate is rvalue-qualified, so the parsed RawConfig has to be moved into it.
  auto c = std::move(*raw).validate("/default/yarvo");
  if (!c) return std::unexpected("invalid: " + c.error().message());
  return *c;
}

// No key is set, so every field keeps its RawConfig default, and data_dir takes the default handed
// to validate.
TEST(Config, EmptyFileGivesDefaults) {
  auto c = load("");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->listen_port, 47821);
  EXPECT_EQ(c->data_dir, "/default/yarvo");
  EXPECT_TRUE(c->auto_accept_from_roster);
  EXPECT_EQ(c->identity_keystore, KeystoreMode::Keychain);
  EXPECT_FALSE(c->identity_passphrase_file);
  EXPECT_FALSE(c->remote_features_enabled);
  EXPECT_FALSE(c->provider_token_file);
  EXPECT_FALSE(c->provider_github_client_id);
}

// The trailing unknown key and the [nested] table are ignored rather than refused. A relative
// data_dir stays relative, and the client id keeps its spaces because only an id that is blank as
// a whole is dropped.
TEST(Config, EveryKeyIsRead) {
  auto c = load(
      "listen_port = 5000\ndata_dir = \"rel/dir\"\nauto_accept_from_roster = false\n"
      "identity_keystore = \"file\"\nidentity_passphrase_file = \"/p\"\n"
      "remote_features_enabled = true\nprovider_token_file = \"/t\"\n"
      "provider_github_client_id = \" id \"\nunknown = 3\n[nested]\nx = 1\n");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->listen_port, 5000);
  EXPECT_EQ(c->data_dir, "rel/dir");
  EXPECT_FALSE(c->auto_accept_from_roster);
  EXPECT_EQ(c->identity_keystore, KeystoreMode::File);
  EXPECT_EQ(c->identity_passphrase_file, "/p");
  EXPECT_TRUE(c->remote_features_enabled);
  EXPECT_EQ(c->provider_token_file, "/t");
  EXPECT_EQ(c->provider_github_client_id, " id ");
}

TEST(Config, RefusalsAndTheirOrder) {
  struct Case {
    const char* text;
    const char* error_prefix;  // "" = accepted
  };
  // Values that do not fit a uint16_t (65536, -1) or are not integers fail in the parser as type
  // errors, while 0 to 1023 parse and are then refused by validation. The port 80 case with an
  // empty data_dir shows that the port is checked before the paths. Keystore names are matched
  // case-sensitively, so "Keychain" is an unknown variant while "file" is accepted.
  const Case cases[] = {
      {"listen_port = 1023", "invalid: listen_port 1023 is below the minimum allowed port 1024"},
      {"listen_port = 0", "invalid: listen_port 0 is below the minimum allowed port 1024"},
      {"listen_port = 1024", ""},
      {"listen_port = 65535", ""},
      {"listen_port = 65536", "parse: invalid type for `listen_port`"},
      {"listen_port = -1", "parse: invalid type for `listen_port`"},
      {"listen_port = 5000.0", "parse: invalid type for `listen_port`"},
      {"listen_port = \"5000\"", "parse: invalid type for `listen_port`"},
      {"listen_port = 80\ndata_dir = \"\"", "invalid: listen_port 80 is below"},
      {"data_dir = \"\"", "invalid: data_dir must not be an empty path"},
      {"identity_passphrase_file = \"\"",
       "invalid: identity_passphrase_file must not be an empty path"},
      {"provider_token_file = \"\"", "invalid: provider_token_file must not be an empty path"},
      {"identity_keystore = \"Keychain\"", "parse: unknown variant `Keychain`"},
      {"identity_keystore = \"vault\"", "parse: unknown variant `vault`"},
      {"auto_accept_from_roster = \"yes\"", "parse: invalid type for `auto_accept_from_roster`"},
      {"data_dir = 5", "parse: invalid type for `data_dir`"},
      {"listen_port = 5000\nlisten_port = 5001", "parse: Error while parsing key-value pair"},
      {"enabled = tru", "parse: Error while parsing boolean"},
  };
  for (const Case& c : cases) {
    auto r = load(c.text);
    if (*c.error_prefix == '\0') {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      // rfind with position 0 can only match at the start, so this is a prefix test; every message
      // must also fit on one line, its position included.
      EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.text << ": " << r.error();
      EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();
    }
  }
}

TEST(Config, BlankClientIdBecomesAbsent) {
  // The TOML reader decodes the escaped tab and U+3000 itself; all four values are blank and end
  // up absent rather than stored as an empty or whitespace id.
  for (const char* blank : {"", "   ", "\\t", "\\u3000"}) {
    auto c = load(std::string("provider_github_client_id = \"") + blank + "\"");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->provider_github_client_id) << blank;
  }
}

TEST(Config, DefaultDataDirectory) {
  using V = std::optional<std::string_view>;
  // An empty HOME counts as unset: the home directory then comes from the user database.
  EXPECT_EQ(config::default_data_dir("", std::nullopt),
            config::default_data_dir(std::nullopt, std::nullopt));
  // Only an absolute XDG_DATA_HOME wins: a relative or empty one falls back to HOME, and either
  // way the directory named yarvo is appended.
  const struct {
    V home, xdg;
    std::filesystem::path want;
  } cases[] = {
      {"/home/u", std::nullopt, "/home/u/.local/share/yarvo"},
      {"/home/u", "relative/data", "/home/u/.local/share/yarvo"},
      {"/home/u", "", "/home/u/.local/share/yarvo"},
      {"/home/u", "/xdg", "/xdg/yarvo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::default_data_dir(c.home, c.xdg), c.want)
        << c.home.value_or("(unset)") << " " << c.xdg.value_or("(unset)");
  }
  // The IPC socket sits directly inside the data directory.
  EXPECT_EQ(config::ipc_socket_path("/d"), "/d/yarvo.sock");
}

}  // namespace
}  // namespace yarvo::core
