// The client of GitHub's REST interface and OAuth device flow: the three steps that connect an
// account (start a device authorization, poll it once for its token, check a token and learn the
// login name), the raw content of one repository file and a private gist. Each operation is one
// HTTP call on the caller's thread; nothing is retried, waited for or remembered between calls.
// The token is sent exactly as given.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/ports.h"
#include "proto/json.h"
#include "remote/http.h"

namespace yarvo::remote {

struct GithubEndpoints {
  std::string api_base;  // no trailing slash
  std::string device_code_url;
  std::string access_token_url;

  // The service's own addresses; the product never uses any other.
  static GithubEndpoints defaults();
};

struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  uint64_t expires_in = 0;  // seconds
  uint64_t interval = 0;    // seconds
  bool operator==(const DeviceCode&) const = default;
};

class GithubError {
 public:
  struct Http {
    HttpError error;
  };
  struct UnexpectedShape {
    std::string detail;
  };
  struct AuthorizationPending {};
  struct SlowDown {};
  struct AuthorizationFailed {
    std::string code;
  };
  using Value =
      std::variant<Http, UnexpectedShape, AuthorizationPending, SlowDown, AuthorizationFailed>;

  GithubError(Value value) : value_(std::move(value)) {}
  const Value& value() const { return value_; }
  std::string message() const;

 private:
  Value value_;
};

namespace github {

inline constexpr std::string_view kGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// "authorization": "Bearer {token}", "accept", "user-agent", "x-github-api-version".
HeaderList auth_headers(std::string_view token);

[[nodiscard]] std::expected<DeviceCode, GithubError> begin_device_flow(
    HttpClient& http, const GithubEndpoints& endpoints, std::string_view client_id,
    std::string_view scope);
// One poll; the access token once the user has approved.
[[nodiscard]] std::expected<std::string, GithubError> poll_device_flow(
    HttpClient& http, const GithubEndpoints& endpoints, std::string_view client_id,
    std::string_view device_code);
// The login name of the token's account.
[[nodiscard]] std::expected<std::string, GithubError> verify_token(HttpClient& http,
                                                                   const GithubEndpoints& endpoints,
                                                                   std::string_view token);

// The readers of the service's answers: a device authorization, and one object of text fields
// (a field that is not required takes null as absent), each a whole document.
[[nodiscard]] std::expected<DeviceCode, proto::json::Error> read_device_code(std::string_view text);
std::expected<std::vector<std::optional<std::string>>, proto::json::Error> read_text_fields(
    std::string_view text, std::string_view record, std::span<const proto::json::Field> fields);

// The one repository file a locator names, as the three pieces of its contents URL (views into
// the locator's path).
struct RepoFile {
  std::string_view owner;
  std::string_view repo;
  std::string_view path;  // may hold "/"
};

// Splits the locator's path into owner, repository and the path in the repository, or gives the
// text that refuses it. Refused: fewer than three non-empty pieces; an owner or repository that is
// not a plain name (letters, digits, '-', '_', '.', but not "." or ".."); an empty, "." or ".."
// segment of the path; and a path or reference holding anything that would leave its place in the
// URL ('?', '#', '%', '&', ';', a backslash, white space, control characters). What passes goes
// into the URL as it is: no request can name another resource.
[[nodiscard]] std::expected<RepoFile, std::string> repo_file(const core::RemoteLocator& locator);

// The fields of the token, login and gist answers.
inline constexpr proto::json::Field kTokenFields[] = {{"access_token", false}, {"error", false}};
inline constexpr proto::json::Field kLoginFields[] = {{"login"}};
inline constexpr proto::json::Field kGistFields[] = {{"id"}, {"html_url"}};

}  // namespace github

class GithubClient final : public core::RemoteFetch, public core::SnippetPublisher {
 public:
  // The default endpoints and a new HttpClient.
  explicit GithubClient(std::optional<std::string> token);
  // Tests point the client elsewhere.
  GithubClient(std::optional<std::string> token, GithubEndpoints endpoints, HttpClient http);

  [[nodiscard]] std::expected<core::Bytes, std::string> fetch(
      const core::RemoteLocator& locator) override;
  std::expected<proto::GistPublishedView, std::string> publish_private(
      std::string_view file_name, std::span<const uint8_t> content) override;

 private:
  GithubEndpoints endpoints_;
  std::optional<std::string> token_;
  HttpClient http_;
};

}  // namespace yarvo::remote
