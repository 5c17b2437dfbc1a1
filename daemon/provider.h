// The daemon's state for the remote provider: the remote-features switch, where the GitHub token
// is kept, the OAuth client id, the device authorization in progress and the login name of the
// connected account. It connects (by token or device flow) and disconnects the account, reports
// its status, hands out a GithubClient carrying the stored token and previews remote rosters.
//
// Guarantees:
// - with the switch off nothing is sent and nothing is stored, and status reads no token;
// - the token store is read afresh by every operation, so two registries over the same place see
//   each other's changes; a failed operation leaves the stored token as it was;
// - polls of a device authorization keep GitHub's pace: a poll sooner than the interval after the
//   last one is answered "still waiting" without a request, and each "slow_down" adds 5 s to the
//   interval;
// - a token file whose passphrase cannot be read or is empty is refused: no token is stored,
//   read or sent under it.
//
// `pending` and `login` have a lock each, held only to copy or change the value, never during a
// request or a token-store operation. The switch is an atomic shared by both registries.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/ports.h"
#include "crypto/secret_store.h"
#include "proto/ipc_views.h"
#include "remote/github.h"

namespace yarvo::daemon {

class ProviderError {
 public:
  enum class Kind { Disabled, NotConnected, NoPending, NoClientId, Other };

  static ProviderError disabled() { return ProviderError(Kind::Disabled, {}); }
  static ProviderError not_connected() { return ProviderError(Kind::NotConnected, {}); }
  static ProviderError no_pending() { return ProviderError(Kind::NoPending, {}); }
  static ProviderError no_client_id() { return ProviderError(Kind::NoClientId, {}); }
  static ProviderError other(std::string text) {
    return ProviderError(Kind::Other, std::move(text));
  }

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  ProviderError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;  // Other only
};

// Where the token is kept, or why no place can be used.
using TokenStore = std::expected<crypto::SecretStore, std::string>;

// What tests change: the service's addresses, the HTTP time limit and the clock that paces polls.
struct ProviderSeams {
  remote::GithubEndpoints endpoints = remote::GithubEndpoints::defaults();
  std::chrono::milliseconds http_limit = remote::HttpClient::kTimeLimit;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class ProviderRegistry {
 public:
  // `YARVO_GITHUB_CLIENT_ID`, when set and not blank, replaces the configured client id.
  ProviderRegistry(TokenStore token_store, bool enabled,
                   std::optional<std::string> configured_client_id, ProviderSeams seams = {});

  // The same registry, following `flag` instead of its own switch.
  ProviderRegistry sharing_flag(std::shared_ptr<std::atomic<bool>> flag) &&;
  const std::shared_ptr<std::atomic<bool>>& flag() const { return enabled_; }

  bool is_enabled() const { return enabled_->load(); }
  // The stored token; none when nothing is stored.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> token() const;
  std::expected<remote::GithubClient, ProviderError> client() const;
  proto::ProviderStatusView status() const;
  // With a token: checks and stores it. Without: starts a device authorization.
  [[nodiscard]] std::expected<std::variant<proto::ProviderStatusView, proto::ProviderAuthView>,
                              ProviderError>
  connect(std::optional<std::string> personal_access_token);
  // One poll; none while the user has not approved yet.
  [[nodiscard]] std::expected<std::optional<proto::ProviderStatusView>, ProviderError>
  connect_poll();
  std::expected<void, ProviderError> disconnect();
  void set_login(std::optional<std::string> login);
  // `own_peer_id` is this machine's: an apply would skip its entry.
  [[nodiscard]] std::expected<proto::RosterFetchPreviewView, ProviderError> fetch_roster_preview(
      core::Store& store, std::string_view own_peer_id, std::string_view locator);

 private:
  struct Pending {
    remote::DeviceCode code;
    std::chrono::seconds interval;
    std::chrono::steady_clock::time_point not_before;
  };
  struct Guarded {
    std::mutex pending_mu;
    std::optional<Pending> pending;
    std::mutex login_mu;
    std::optional<std::string> login;
  };

  remote::HttpClient http() const { return remote::HttpClient(seams_.http_limit); }
  proto::ProviderStatusView connected_view(std::optional<std::string> login) const;

  TokenStore token_store_;
  std::optional<std::string> client_id_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  std::unique_ptr<Guarded> guarded_;
  ProviderSeams seams_;
};

namespace provider {

inline constexpr std::string_view kTokenKeychainService = "org.yarvo.provider.github";
inline constexpr std::string_view kTokenKeychainAccount = "github";
inline constexpr std::string_view kTokenFileName = "provider-github.token.age";
inline constexpr std::string_view kDeviceFlowScope = "gist repo";
// What RFC 8628 asks a client to add to its interval at each "slow_down".
inline constexpr std::chrono::seconds kSlowDownStep{5};

// "owner/repo/path@ref": the text before the first "@" is the path, the rest the reference.
core::RemoteLocator parse_locator(std::string_view text);
// The parsed locator, or, when it does not name one file of one repository, its refusal in the
// words a fetch of it would fail with; asked before anything is queued or sent.
[[nodiscard]] std::expected<core::RemoteLocator, ProviderError> checked_locator(
    std::string_view text);

// Appends the provider's audit row once what it records has happened; a failed write does not
// undo that and is reported with `happened` saying what.
void record_event(core::Store& store, std::string_view kind, std::string_view outcome,
                  std::string_view happened);

// The keychain entry, or, when `passphrase_file` is given, the age file in the data directory
// under the passphrase that file holds (trimmed). A passphrase that cannot be read, or is empty,
// gives the reason instead of a store.
TokenStore make_token_store(const std::optional<std::filesystem::path>& passphrase_file,
                            const std::filesystem::path& data_dir,
                            int work_factor = crypto::age::kDefaultScryptWorkFactor);

}  // namespace provider
}  // namespace yarvo::daemon
