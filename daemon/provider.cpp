/*
 * Implements the provider registry: the operations that reach GitHub or report status first check
 * the shared switch, then read the token store afresh, and only then talk to GitHub through a
 * fresh HttpClient built from the seams. Connecting with a token verifies it before storing it;
 * connecting without one starts a device authorization whose code, interval and next allowed poll
 * time are kept in `pending`, which connect_poll advances until a token arrives and is stored. The
 * login name lives only in memory under its own lock. The provider namespace adds locator parsing,
 * audit-row recording and the choice between a keychain and a passphrase-file token store.
 */
#include "daemon/provider.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/config.h"
#include "core/remote.h"
#include "daemon/files.h"
#include "daemon/log.h"
#include "proto/utf8.h"

namespace yarvo::daemon {

namespace {

std::optional<std::string> client_id_from(std::optional<std::string> configured) {
  const char* env = std::getenv("YARVO_GITHUB_CLIENT_ID");
  // The environment wins only when it holds valid UTF-8 that is not blank; otherwise, including
  // when it is unset, the configured id, possibly none, is used.
  if (env != nullptr && proto::utf8::is_valid(env) && !core::config::is_blank(env)) {
    return std::string(env);
  }
  return configured;
}

ProviderError other(std::string text) { return ProviderError::other(std::move(text)); }

// Strips leading and trailing ASCII whitespace; all-whitespace input gives an empty string, and "
// a long passphrase\n" gives "a long passphrase".
std::string trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

}  // namespace

std::string ProviderError::message() const {
  switch (kind_) {
    case Kind::Disabled:
      return "remote provider features are turned off \u2014 turn them on in Settings, or set "
             "remote_features_enabled = true in config.toml";
    case Kind::NotConnected:
      return "no GitHub connection \u2014 run: yarvo provider connect";
    case Kind::NoPending:
      return "no device authorization is in progress";
    case Kind::NoClientId:
      return "GitHub device-flow login needs a registered OAuth App \u2014 set "
             "provider_github_client_id in config.toml (or $YARVO_GITHUB_CLIENT_ID), or connect "
             "with a personal access token instead";
    case Kind::Other:
      return text_;
  }
  // Reached only for a kind value outside the enumerators.
  return text_;
}

// Each registry starts with its own switch; guarded_ sits behind a pointer because its mutexes
// cannot be moved, which keeps the registry movable for sharing_flag.
ProviderRegistry::ProviderRegistry(TokenStore token_store, bool enabled,
                                   std::optional<std::string> configured_client_id,
                                   ProviderSeams seams)
    : token_store_(std::move(token_store)),
      client_id_(client_id_from(std::move(configured_client_id))),
      enabled_(std::make_shared<std::atomic<bool>>(enabled)),
      guarded_(std::make_unique<Guarded>()),
      seams_(std::move(seams)) {}

// Consumes the registry and returns it moved, now following `flag`, so a change made through any
// holder of the flag is seen by every registry sharing it.
ProviderRegistry ProviderRegistry::sharing_flag(std::shared_ptr<std::atomic<bool>> flag) && {
  enabled_ = std::move(flag);
  return std::move(*this);
}

std::expected<std::optional<std::string>, std::string> ProviderRegistry::token() const {
  // An unusable store gives its reason as the error on every read.
  if (!token_store_) return std::unexpected(token_store_.error());
  auto loaded = token_store_->load();
  if (!loaded) return std::unexpected(loaded.error().message());
  if (!*loaded) return std::nullopt;
  std::string text((*loaded)->view());
  // Bytes that are not UTF-8 are reported as an error rather than returned; status then reads them
  // as not connected.
  if (!proto::utf8::is_valid(text)) {
    return std::unexpected(std::string("stored token is not valid utf-8"));
  }
  return text;
}

std::expected<remote::GithubClient, ProviderError> ProviderRegistry::client() const {
  // The switch is checked before the store is touched, so a disabled registry never reads the
  // token.
  if (!is_enabled()) return std::unexpected(ProviderError::disabled());
  auto stored = token();
  if (!stored) return std::unexpected(other(std::move(stored.error())));
  if (!*stored) return std::unexpected(ProviderError::not_connected());
  return remote::GithubClient(std::move(*stored), seams_.endpoints, http());
}

proto::ProviderStatusView ProviderRegistry::status() const {
  proto::ProviderStatusView view{
      .provider = "github", .connected = false, .enabled = false, .login = std::nullopt};
  if (!is_enabled()) return view;
  view.enabled = true;
  auto stored = token();
  // A failed token read leaves connected false instead of failing the whole status.
  if (stored && *stored) {
    view.connected = true;
    std::lock_guard lock(guarded_->login_mu);
    view.login = guarded_->login;
  }
  return view;
}

proto::ProviderStatusView ProviderRegistry::connected_view(std::optional<std::string> login) const {
  return {.provider = "github", .connected = true, .enabled = true, .login = std::move(login)};
}

std::expected<std::variant<proto::ProviderStatusView, proto::ProviderAuthView>, ProviderError>
ProviderRegistry::connect(std::optional<std::string> personal_access_token) {
  if (!is_enabled()) return std::unexpected(ProviderError::disabled());
  // Nothing could be kept, so nothing is asked of the service.
  if (!token_store_) return std::unexpected(other(token_store_.error()));

  // The token is verified with GitHub before it is stored, so a rejected token never replaces what
  // is already kept.
  if (personal_access_token) {
    auto client = http();
    auto login = remote::github::verify_token(client, seams_.endpoints, *personal_access_token);
    if (!login) {
      return std::unexpected(
          other(fmt::format("that token was not accepted by GitHub: {}", login.error().message())));
    }
    auto stored = token_store_->store(
        std::span(reinterpret_cast<const uint8_t*>(personal_access_token->data()),
                  personal_access_token->size()));
    if (!stored) return std::unexpected(other(stored.error().message()));
    // The login is recorded only after the store succeeded.
    set_login(*login);
    return connected_view(std::move(*login));
  }

  // The device flow needs a client id; the token path above does not.
  if (!client_id_) return std::unexpected(ProviderError::no_client_id());
  auto client = http();
  auto code = remote::github::begin_device_flow(client, seams_.endpoints, *client_id_,
                                                provider::kDeviceFlowScope);
  if (!code) return std::unexpected(other(code.error().message()));
  proto::ProviderAuthView view{.user_code = code->user_code,
                               .verification_uri = code->verification_uri,
                               .interval_secs = static_cast<uint32_t>(code->interval),
                               .expires_in_secs = static_cast<uint32_t>(code->expires_in)};
  // The service's interval is capped at half of what std::chrono::seconds can count, so the
  // unsigned value never turns negative and later slow_down additions stay in range.
  const auto interval = std::chrono::seconds(
      std::min<uint64_t>(code->interval, std::chrono::seconds::max().count() / 2));
  std::lock_guard lock(guarded_->pending_mu);
  // Replaces any earlier authorization; not_before is the current time, so the first poll goes out
  // at once.
  guarded_->pending = Pending{std::move(*code), interval, seams_.now()};
  return view;
}

std::expected<std::optional<proto::ProviderStatusView>, ProviderError>
ProviderRegistry::connect_poll() {
  if (!is_enabled()) return std::unexpected(ProviderError::disabled());
  remote::DeviceCode code;
  {
    std::lock_guard lock(guarded_->pending_mu);
    // Checked under the lock so a concurrent disconnect cannot clear the entry while it is read.
    if (!guarded_->pending) return std::unexpected(ProviderError::no_pending());
    if (!client_id_) return std::unexpected(ProviderError::no_client_id());
    Pending& pending = *guarded_->pending;
    const auto now = seams_.now();
    // Too soon after the last poll: GitHub would only answer "slow_down" and lengthen the wait.
    if (now < pending.not_before) return std::nullopt;
    // The next slot is claimed before the request, so a concurrent poll during the request is
    // answered "still waiting" without sending anything.
    pending.not_before = now + pending.interval;
    // The code is copied so that the request runs without holding pending_mu.
    code = pending.code;
  }

  auto client = http();
  auto token =
      remote::github::poll_device_flow(client, seams_.endpoints, *client_id_, code.device_code);
  if (!token) {
    const auto& value = token.error().value();
    if (std::holds_alternative<remote::GithubError::SlowDown>(value)) {
      std::lock_guard lock(guarded_->pending_mu);
      // Only the same authorization is lengthened; one replaced by a new connect or cleared by
      // disconnect meanwhile is left alone. With interval 5 s and a slow_down at 5 s, the interval
      // becomes 10 s and the next poll is allowed at 15 s.
      if (guarded_->pending && guarded_->pending->code == code) {
        guarded_->pending->interval += provider::kSlowDownStep;
        guarded_->pending->not_before = seams_.now() + guarded_->pending->interval;
      }
      return std::nullopt;
    }
    if (std::holds_alternative<remote::GithubError::AuthorizationPending>(value)) {
      return std::nullopt;
    }
    // Any other failure, such as an expired code, is returned while `pending` stays, so a later
    // poll asks again.
    return std::unexpected(other(token.error().message()));
  }

  if (!token_store_) return std::unexpected(other(token_store_.error()));
  auto stored = token_store_->store(
      std::span(reinterpret_cast<const uint8_t*>(token->data()), token->size()));
  // A failed store returns before `pending` is cleared.
  if (!stored) return std::unexpected(other(stored.error().message()));
  {
    std::lock_guard lock(guarded_->pending_mu);
    // Cleared only once the token is stored.
    guarded_->pending.reset();
  }
  auto check = http();
  // A failed login lookup does not undo the connection; the view then carries no login.
  auto login = remote::github::verify_token(check, seams_.endpoints, *token);
  std::optional<std::string> name;
  if (login) name = std::move(*login);
  set_login(name);
  return connected_view(std::move(name));
}

std::expected<void, ProviderError> ProviderRegistry::disconnect() {
  {
    // The pending authorization and the login are dropped first, even when the switch is off or
    // the store unusable.
    std::lock_guard lock(guarded_->pending_mu);
    guarded_->pending.reset();
  }
  set_login(std::nullopt);
  if (!token_store_) return std::unexpected(other(token_store_.error()));
  if (auto cleared = token_store_->clear(); !cleared) {
    return std::unexpected(other(cleared.error().message()));
  }
  return {};
}

void ProviderRegistry::set_login(std::optional<std::string> login) {
  std::lock_guard lock(guarded_->login_mu);
  guarded_->login = std::move(login);
}

std::expected<proto::RosterFetchPreviewView, ProviderError> ProviderRegistry::fetch_roster_preview(
    core::Store& store, std::string_view own_peer_id, std::string_view locator) {
  // Switch and token are checked before the locator, so a disabled or unconnected registry reports
  // that first.
  auto github = client();
  if (!github) return std::unexpected(std::move(github.error()));
  auto checked = provider::checked_locator(locator);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto preview = core::remote::preview_roster(*github, store, *checked, own_peer_id);
  if (!preview) return std::unexpected(other(preview.error().message()));
  proto::RosterFetchPreviewView view{.signer_verifying_key_hex = preview->signer_verifying_key_hex,
                                     .known_signer = preview->known_signer,
                                     .adds = preview->adds,
                                     .already_present = preview->already_present,
                                     .entries = {}};
  // Entries are moved out of the preview into the view's own entry type.
  for (auto& entry : preview->entries) {
    view.entries.push_back(
        {std::move(entry.peer_id), std::move(entry.display_name), entry.already_present});
  }
  return view;
}

namespace provider {

core::RemoteLocator parse_locator(std::string_view text) {
  const size_t at = text.find('@');
  // Only the first "@" splits: "o/r/f@a@b" gives path "o/r/f" and reference "a@b", and "o/r/f@"
  // gives an empty reference rather than none.
  if (at == std::string_view::npos) return {"github", std::string(text), std::nullopt};
  return {"github", std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::expected<core::RemoteLocator, ProviderError> checked_locator(std::string_view text) {
  core::RemoteLocator locator = parse_locator(text);
  // The repo_file failure is wrapped as a RemoteRosterError so its text matches what a fetch of
  // the same locator reports.
  if (auto file = remote::github::repo_file(locator); !file) {
    return std::unexpected(
        other(core::RemoteRosterError(core::RemoteRosterError::Provider{std::move(file.error())})
                  .message()));
  }
  return locator;
}

void record_event(core::Store& store, std::string_view kind, std::string_view outcome,
                  std::string_view happened) {
  // A failed write is logged with `happened` and not returned, so the caller's outcome stands.
  if (auto r = store.record_provider_event(kind, outcome); !r) {
    log::record_lost(happened, log::kAuditRow, r.error().detail);
  }
}

TokenStore make_token_store(const std::optional<std::filesystem::path>& passphrase_file,
                            const std::filesystem::path& data_dir, int work_factor) {
  if (!passphrase_file) {
    return crypto::SecretStore::keychain(kTokenKeychainService, kTokenKeychainAccount);
  }
  auto text = files::read_text(*passphrase_file);
  // read_text gives an error, or no text when the file is absent; the absent case is reported with
  // the missing-file wording.
  if (!text || !*text) {
    return std::unexpected(fmt::format(
        "cannot read the GitHub token passphrase file {}: {}", passphrase_file->string(),
        text ? std::string("No such file or directory") : text.error()));
  }
  std::string passphrase = trim_space(**text);
  // The raw file contents are overwritten once the trimmed copy exists, and the trimmed copy
  // itself after the store is built.
  std::fill(text->value().begin(), text->value().end(), '\0');
  // A whitespace-only file trims to empty and is refused like an empty one.
  if (passphrase.empty()) {
    return std::unexpected(fmt::format(
        "the GitHub token passphrase file {} is empty \u2014 refusing to keep the token without "
        "protection",
        passphrase_file->string()));
  }
  auto store = crypto::SecretStore::file_with_passphrase_str(data_dir / kTokenFileName, passphrase,
                                                             work_factor);
  std::fill(passphrase.begin(), passphrase.end(), '\0');
  return store;
}

}  // namespace provider
}  // namespace yarvo::daemon
