/*
 * Parses TOML text into a RawConfig and turns each wrong type or out-of-range value into a message
 * with its line and column. validate then applies the port minimum and the non-empty path rules to
 * produce a Config. The default data directory comes from a home path, read from the given
 * variable or the password database, under an absolute XDG data home when one is given.
 */
#include "core/config.h"

#include <fmt/format.h>
#include <pwd.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <vector>

namespace yarvo::core {
namespace {

// Unicode White_Space, as UTF-8 sequences.
bool is_blank(std::string_view s) {
  // Each entry is one whitespace character in its UTF-8 bytes, so the loop strips whole code
  // points. The scan fails at the first character outside the list, and input with no characters
  // at all is blank.
  static const std::vector<std::string_view> kSpaces = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  while (!s.empty()) {
    bool matched = false;
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

// Replacing line breaks and tabs with spaces and trimming trailing spaces keeps a multi-line
// parser description on a single message line.
std::string flatten(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string type_error(std::string_view key, std::string_view expected, const toml::node& node) {
  // The position is the offending value's place in the parsed text.
  const auto& where = node.source().begin;
  return fmt::format("invalid type for `{}`: expected {} at line {} column {}", key, expected,
                     where.line, where.column);
}

}  // namespace

std::string ConfigError::message() const {
  switch (kind_) {
    case Kind::PortTooLow:
      return fmt::format("listen_port {} is below the minimum allowed port {}", port_,
                         kMinListenPort);
    case Kind::EmptyDataDir:
      return "data_dir must not be an empty path";
    case Kind::EmptyPassphraseFile:
      return "identity_passphrase_file must not be an empty path";
    case Kind::EmptyTokenFile:
      return "provider_token_file must not be an empty path";
  }
  return {};
}

std::expected<Config, ConfigError> RawConfig::validate(
    const std::filesystem::path& default_data_dir) && {
  // The rules are checked in order: port, data directory, passphrase file, token file. Only the
  // first one broken is reported.
  if (listen_port < kMinListenPort) return std::unexpected(ConfigError::port_too_low(listen_port));
  Config c;
  c.listen_port = listen_port;
  // An explicitly empty data_dir is not replaced by the default. It is refused next, as an empty
  // default would be.
  c.data_dir = data_dir ? std::move(*data_dir) : default_data_dir;
  if (c.data_dir.empty()) return std::unexpected(ConfigError(ConfigError::Kind::EmptyDataDir));
  // An absent path stays absent. Only a path that is present but empty is an error.
  if (identity_passphrase_file && identity_passphrase_file->empty()) {
    return std::unexpected(ConfigError(ConfigError::Kind::EmptyPassphraseFile));
  }
  if (provider_token_file && provider_token_file->empty()) {
    return std::unexpected(ConfigError(ConfigError::Kind::EmptyTokenFile));
  }
  c.auto_accept_from_roster = auto_accept_from_roster;
  c.identity_keystore = identity_keystore;
  c.identity_passphrase_file = std::move(identity_passphrase_file);
  c.remote_features_enabled = remote_features_enabled;
  c.provider_token_file = std::move(provider_token_file);
  // A client id made only of whitespace leaves the Config field unset.
  if (provider_github_client_id && !is_blank(*provider_github_client_id)) {
    c.provider_github_client_id = std::move(provider_github_client_id);
  }
  return c;
}

namespace config {

bool is_blank(std::string_view text) { return core::is_blank(text); }

std::expected<RawConfig, std::string> parse_raw_config(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text, std::string_view("config.toml"));
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("{} at line {} column {}", flatten(e.description()),
                                       e.source().begin.line, e.source().begin.column));
  }
  RawConfig raw;
  if (const toml::node* n = table.get("listen_port")) {
    // value_exact accepts only a TOML integer. Negative and over-65535 values get the same
    // message, so the cast below never truncates.
    auto v = n->value_exact<int64_t>();
    if (!v || *v < 0 || *v > 65535) {
      return std::unexpected(type_error("listen_port", "an integer from 0 to 65535", *n));
    }
    raw.listen_port = static_cast<uint16_t>(*v);
  }
  auto read_string = [&](const char* key, auto& out) -> std::expected<void, std::string> {
    if (const toml::node* n = table.get(key)) {
      auto v = n->value_exact<std::string>();
      if (!v) return std::unexpected(type_error(key, "a string", *n));
      out = std::move(*v);
    }
    return {};
  };
  auto read_bool = [&](const char* key, bool& out) -> std::expected<void, std::string> {
    if (const toml::node* n = table.get(key)) {
      auto v = n->value_exact<bool>();
      if (!v) return std::unexpected(type_error(key, "a boolean", *n));
      out = *v;
    }
    return {};
  };
  std::optional<std::string> keystore;
  // Every read runs while the braced list is built, left to right. The loop then returns the first
  // failure in list order.
  for (auto r : {read_string("data_dir", raw.data_dir),
                 read_bool("auto_accept_from_roster", raw.auto_accept_from_roster),
                 read_string("identity_keystore", keystore),
                 read_string("identity_passphrase_file", raw.identity_passphrase_file),
                 read_bool("remote_features_enabled", raw.remote_features_enabled),
                 read_string("provider_token_file", raw.provider_token_file),
                 read_string("provider_github_client_id", raw.provider_github_client_id)}) {
    if (!r) return std::unexpected(r.error());
  }
  if (keystore) {
    if (*keystore == "keychain") {
      raw.identity_keystore = KeystoreMode::Keychain;
    } else if (*keystore == "file") {
      raw.identity_keystore = KeystoreMode::File;
    } else {
      // The key must exist here, because keystore was filled from it.
      const auto& where = table.get("identity_keystore")->source().begin;
      return std::unexpected(fmt::format(
          "unknown variant `{}`, expected `keychain` or `file` for `identity_keystore` at line {} "
          "column {}",
          *keystore, where.line, where.column));
    }
  }
  return raw;
}

std::filesystem::path default_data_dir(std::optional<std::string_view> home_variable,
                                       std::optional<std::string_view> xdg_data_home) {
  std::string home;
  // An empty home variable counts as unset and falls back to the password entry for the real user
  // id.
  if (home_variable && !home_variable->empty()) {
    home = *home_variable;
  } else {
    // If the lookup fails or finds no entry, home stays empty.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  // With no home at all, the result is the relative path .yarvo.
  if (home.empty()) return ".yarvo";
  std::filesystem::path base;
  // A relative xdg_data_home is ignored. For example, home /home/a then gives
  // /home/a/.local/share/yarvo.
  if (xdg_data_home && std::filesystem::path(*xdg_data_home).is_absolute()) {
    base = *xdg_data_home;
  } else {
    base = std::filesystem::path(home) / ".local/share";
  }
  return base / "yarvo";
}

std::filesystem::path ipc_socket_path(const std::filesystem::path& data_dir) {
  return data_dir / "yarvo.sock";
}

}  // namespace config
}  // namespace yarvo::core
