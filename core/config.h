// The daemon's configuration: the eight optional keys of config.toml, how the text becomes a
// RawConfig, the checks that make it a Config, and where the data directory and the IPC socket
// live by default.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yarvo::core {

enum class KeystoreMode { Keychain, File };

inline constexpr uint16_t kDefaultListenPort = 47821;
inline constexpr uint16_t kMinListenPort = 1024;

struct Config;

class ConfigError {
 public:
  enum class Kind { PortTooLow, EmptyDataDir, EmptyPassphraseFile, EmptyTokenFile };
  static ConfigError port_too_low(uint16_t port) { return ConfigError(Kind::PortTooLow, port); }
  explicit ConfigError(Kind kind, uint16_t port = 0) : kind_(kind), port_(port) {}
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  uint16_t port_;
};

struct RawConfig {
  uint16_t listen_port = kDefaultListenPort;
  std::optional<std::filesystem::path> data_dir;
  bool auto_accept_from_roster = true;
  KeystoreMode identity_keystore = KeystoreMode::Keychain;
  std::optional<std::filesystem::path> identity_passphrase_file;
  bool remote_features_enabled = false;
  std::optional<std::filesystem::path> provider_token_file;
  std::optional<std::string> provider_github_client_id;

  [[nodiscard]] std::expected<Config, ConfigError> validate(
      const std::filesystem::path& default_data_dir) &&;
};

struct Config {
  uint16_t listen_port = kDefaultListenPort;
  std::filesystem::path data_dir;
  bool auto_accept_from_roster = true;
  KeystoreMode identity_keystore = KeystoreMode::Keychain;
  std::optional<std::filesystem::path> identity_passphrase_file;
  bool remote_features_enabled = false;
  std::optional<std::filesystem::path> provider_token_file;
  std::optional<std::string> provider_github_client_id;
};

namespace config {

// Reads one TOML document; unknown keys are ignored, a value of the wrong type fails. The error
// is the reader's text with its position.
[[nodiscard]] std::expected<RawConfig, std::string> parse_raw_config(std::string_view text);

// $XDG_DATA_HOME/yarvo when that is absolute, else <home>/.local/share/yarvo, else ".yarvo".
// `home` and `xdg_data_home` are the values of HOME and XDG_DATA_HOME (none: unset); an empty
// HOME counts as unset, and the home directory then comes from the user database.
std::filesystem::path default_data_dir(std::optional<std::string_view> home,
                                       std::optional<std::string_view> xdg_data_home);

std::filesystem::path ipc_socket_path(const std::filesystem::path& data_dir);

// True when the text holds nothing but Unicode White_Space (or nothing at all).
bool is_blank(std::string_view text);

}  // namespace config
}  // namespace yarvo::core
