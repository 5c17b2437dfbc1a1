/*
 * Carries out GitHub operations over an HttpClient, one request each. The device-flow calls post a
 * form to the login endpoints with device_flow_headers and read the JSON answer through
 * proto::json, either into a DeviceCode or into a vector of optional text fields indexed like its
 * field table; verify_token does the same with a GET and the auth headers. GithubClient holds the
 * endpoints, an optional token and its own HttpClient: fetch passes the locator through repo_file
 * before building the contents URL, and publish_private needs the token. HTTP failures become
 * GithubError::Http and reader errors UnexpectedShape, while GithubClient's methods return plain
 * text.
 */
#include "remote/github.h"

#include <fmt/format.h>

#include "proto/encoding.h"
#include "proto/json.h"

namespace yarvo::remote {

namespace {

namespace json = proto::json;

constexpr std::string_view kUserAgent = "yarvo";
constexpr std::string_view kGistDescription =
    "Yarvo sealed item \u2014 encrypted, single recipient";
constexpr std::string_view kLocatorShape = "locator path must be <owner>/<repo>/<path-in-repo>";
constexpr std::string_view kLocatorNotOneFile =
    "locator must name one file: owner and repository are plain names (letters, digits, '-', "
    "'_', '.'), no path segment is empty, '.' or '..', and neither path nor ref holds '?', '#', "
    "'%', '&', ';', a backslash, white space or a control character";

// No authorization header: the device-code and token requests are made before the caller has a
// token.
HeaderList device_flow_headers() {
  return {{"accept", "application/json"}, {"user-agent", std::string(kUserAgent)}};
}

// Moves a parsed value into its field or passes the reader's error on, so each case of a field
// callback is a single return.
template <class T>
std::expected<void, json::Error> assign(std::expected<T, json::Error> value, T& into) {
  if (!value) return std::unexpected(std::move(value.error()));
  into = std::move(*value);
  return {};
}

GithubError shape(std::string detail) {
  return GithubError(GithubError::UnexpectedShape{std::move(detail)});
}

GithubError http_failure(HttpError e) { return GithubError(GithubError::Http{std::move(e)}); }

// GitHub's own rule for account and repository names, which "." and ".." do not meet.
bool is_plain_name(std::string_view name) {
  // Dots alone pass the character test below, so "." and ".." are refused here; as path segments
  // of the URL they would stay in place or climb a level.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

// Characters that would end a path or a query value, start another parameter, or be decoded
// into something else on the way: the text would no longer be read as one piece of the URL.
bool stays_in_place(std::string_view text) {
  for (unsigned char c : text) {
    // Covers NUL, the other control bytes, space, tab, CR and LF, and DEL; bytes from 0x80 up
    // pass.
    if (c <= 0x20 || c == 0x7f) return false;
    // '%' is refused so nothing can be percent-decoded later into '/', '.' or another delimiter;
    // '&' and ';' could start a new query parameter.
    if (std::string_view("?#%&;\\").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// True when any slash-separated segment is empty, "." or ".."; "a//b" and a trailing "x/" both
// hold an empty segment.
bool has_dot_or_empty_segment(std::string_view path) {
  size_t at = 0;
  for (;;) {
    const size_t slash = path.find('/', at);
    // For the last segment slash is npos, so the count is huge and substr clips it to the end of
    // the path.
    const std::string_view segment = path.substr(at, slash - at);
    if (segment.empty() || segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    at = slash + 1;
  }
}

}  // namespace

GithubEndpoints GithubEndpoints::defaults() {
  return {.api_base = "https://api.github.com",
          .device_code_url = "https://github.com/login/device/code",
          .access_token_url = "https://github.com/login/oauth/access_token"};
}

std::string GithubError::message() const {
  // Each alternative gets its own text; Http passes the HttpError's message through unchanged, and
  // the last branch is AuthorizationFailed with its code.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Http>) {
          return e.error.message();
        } else if constexpr (std::is_same_v<T, UnexpectedShape>) {
          return fmt::format("unexpected response shape: {}", e.detail);
        } else if constexpr (std::is_same_v<T, AuthorizationPending>) {
          return "device authorization is still pending";
        } else if constexpr (std::is_same_v<T, SlowDown>) {
          return "polling too fast; slow down";
        } else {
          return fmt::format("device authorization failed: {}", e.code);
        }
      },
      value_);
}

namespace github {

std::expected<DeviceCode, json::Error> read_device_code(std::string_view text) {
  static constexpr json::Field kFields[] = {
      {"device_code"}, {"user_code"}, {"verification_uri"}, {"expires_in"}, {"interval"}};
  DeviceCode out;
  json::Reader reader(text);
  // The callback's index is the field's position in kFields, so the default case is interval;
  // fields outside the table, such as "extra" in the tests, do not fail the read.
  auto read = json::read_object(
      reader, "struct DeviceCode", kFields, [&](size_t i) -> std::expected<void, json::Error> {
        switch (i) {
          case 0:
            return assign(reader.read_string("a string"), out.device_code);
          case 1:
            return assign(reader.read_string("a string"), out.user_code);
          case 2:
            return assign(reader.read_string("a string"), out.verification_uri);
          case 3:
            return assign(reader.read_integer<uint64_t>("u64"), out.expires_in);
          default:
            return assign(reader.read_integer<uint64_t>("u64"), out.interval);
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  // The object must be the whole document: finish reports anything left after it.
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return out;
}

std::expected<std::vector<std::optional<std::string>>, json::Error> read_text_fields(
    std::string_view text, std::string_view record, std::span<const json::Field> fields) {
  // One slot per field, in the table's order; a field that is not required stays nullopt when
  // absent or null, while a required one must be a string.
  std::vector<std::optional<std::string>> values(fields.size());
  json::Reader reader(text);
  auto read =
      json::read_object(reader, record, fields, [&](size_t i) -> std::expected<void, json::Error> {
        if (fields[i].required) {
          auto v = reader.read_string("a string");
          if (!v) return std::unexpected(std::move(v.error()));
          values[i] = std::move(*v);
        } else {
          auto v = reader.read_optional_string("a string");
          if (!v) return std::unexpected(std::move(v.error()));
          values[i] = std::move(*v);
        }
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return values;
}

HeaderList auth_headers(std::string_view token) {
  return {{"authorization", fmt::format("Bearer {}", token)},
          {"accept", "application/vnd.github+json"},
          {"user-agent", std::string(kUserAgent)},
          {"x-github-api-version", "2022-11-28"}};
}

std::expected<DeviceCode, GithubError> begin_device_flow(HttpClient& http,
                                                         const GithubEndpoints& endpoints,
                                                         std::string_view client_id,
                                                         std::string_view scope) {
  auto body =
      http.post_form(endpoints.device_code_url, device_flow_headers(),
                     {{"client_id", std::string(client_id)}, {"scope", std::string(scope)}});
  if (!body) return std::unexpected(http_failure(std::move(body.error())));
  auto code = read_device_code(*body);
  // The reader's message, with its line and column, becomes the detail of UnexpectedShape.
  if (!code) return std::unexpected(shape(code.error().message()));
  return std::move(*code);
}

std::expected<std::string, GithubError> poll_device_flow(HttpClient& http,
                                                         const GithubEndpoints& endpoints,
                                                         std::string_view client_id,
                                                         std::string_view device_code) {
  auto body = http.post_form(endpoints.access_token_url, device_flow_headers(),
                             {{"client_id", std::string(client_id)},
                              {"device_code", std::string(device_code)},
                              {"grant_type", std::string(kGrantType)}});
  if (!body) return std::unexpected(http_failure(std::move(body.error())));
  auto answer = read_text_fields(*body, "struct TokenResponse", kTokenFields);
  if (!answer) return std::unexpected(shape(answer.error().message()));
  // Slots 0 and 1 follow kTokenFields: access_token, then error; either may be absent or null.
  std::optional<std::string>& token = (*answer)[0];
  std::optional<std::string>& error = (*answer)[1];
  // A token wins even when an error is present too.
  if (token) return std::move(*token);
  if (!error) return std::unexpected(shape("no token and no error"));
  if (*error == "authorization_pending") {
    return std::unexpected(GithubError(GithubError::AuthorizationPending{}));
  }
  if (*error == "slow_down") return std::unexpected(GithubError(GithubError::SlowDown{}));
  // Any other code, the empty string included, is a final failure that carries it.
  return std::unexpected(GithubError(GithubError::AuthorizationFailed{std::move(*error)}));
}

std::expected<std::string, GithubError> verify_token(HttpClient& http,
                                                     const GithubEndpoints& endpoints,
                                                     std::string_view token) {
  auto body = http.get(fmt::format("{}/user", endpoints.api_base), auth_headers(token));
  if (!body) return std::unexpected(http_failure(std::move(body.error())));
  auto login = read_text_fields(*body, "struct GithubLogin", kLoginFields);
  if (!login) return std::unexpected(shape(login.error().message()));
  // login is required in kLoginFields, so a successful read has filled slot 0.
  return std::move(*(*login)[0]);
}

}  // namespace github

GithubClient::GithubClient(std::optional<std::string> token)
    : GithubClient(std::move(token), GithubEndpoints::defaults(), HttpClient()) {}

GithubClient::GithubClient(std::optional<std::string> token, GithubEndpoints endpoints,
                           HttpClient http)
    : endpoints_(std::move(endpoints)), token_(std::move(token)), http_(std::move(http)) {}

namespace github {

std::expected<RepoFile, std::string> repo_file(const core::RemoteLocator& locator) {
  // Owner, repository and the rest, which may itself hold "/"; nothing is trimmed.
  const std::string_view path = locator.path;
  // The second slash is searched only after the first, and with no first slash it stays npos; for
  // "o/r/a/b" first is 1 and second 3, giving owner "o", repo "r" and path "a/b".
  const size_t first = path.find('/');
  const size_t second = first == std::string::npos ? first : path.find('/', first + 1);
  // Refused: fewer than two slashes, an empty owner ("/r/x"), an empty repository ("o//x") or an
  // empty path ("o/r/").
  if (second == std::string::npos || first == 0 || second == first + 1 ||
      second + 1 == path.size()) {
    return std::unexpected(std::string(kLocatorShape));
  }
  const RepoFile file{.owner = path.substr(0, first),
                      .repo = path.substr(first + 1, second - first - 1),
                      .path = path.substr(second + 1)};
  // An absent ref is checked as empty text, which passes.
  if (!is_plain_name(file.owner) || !is_plain_name(file.repo) ||
      has_dot_or_empty_segment(file.path) || !stays_in_place(file.path) ||
      !stays_in_place(locator.git_ref.value_or(""))) {
    return std::unexpected(std::string(kLocatorNotOneFile));
  }
  return file;
}

}  // namespace github

std::expected<core::Bytes, std::string> GithubClient::fetch(const core::RemoteLocator& locator) {
  auto file = github::repo_file(locator);
  if (!file) return std::unexpected(std::move(file.error()));
  // Only an absent ref becomes HEAD; an empty one stays empty and the URL ends in "?ref=".
  const std::string reference = locator.git_ref.value_or("HEAD");

  HeaderList headers;
  if (token_) {
    headers = github::auth_headers(*token_);
  } else {
    headers = {{"user-agent", std::string(kUserAgent)},
               {"accept", "application/vnd.github.raw+json"}};
  }
  // Appended in both cases, so each request carries two accept headers, this one last, asking for
  // the file's raw content.
  headers.emplace_back("accept", "application/vnd.github.raw");
  auto body = http_.get(fmt::format("{}/repos/{}/{}/contents/{}?ref={}", endpoints_.api_base,
                                    file->owner, file->repo, file->path, reference),
                        headers);
  // HTTP failures come back as their message text.
  if (!body) return std::unexpected(body.error().message());
  return core::Bytes(body->begin(), body->end());
}

std::expected<proto::GistPublishedView, std::string> GithubClient::publish_private(
    std::string_view file_name, std::span<const uint8_t> content) {
  // Without a token nothing is sent.
  if (!token_) {
    return std::unexpected(
        std::string("publishing a gist requires an authenticated GitHub connection"));
  }
  json::Writer w;
  // The body is {"description", "public": false, "files": {file_name: {"content": base64 of
  // content}}}.
  w.begin_object()
      .key("description")
      .string(kGistDescription)
      .key("public")
      .boolean(false)
      .key("files")
      .begin_object()
      .key(file_name)
      .begin_object()
      .key("content")
      .string(proto::to_base64(content))
      .end_object()
      .end_object()
      .end_object();
  auto body = http_.post_json(fmt::format("{}/gists", endpoints_.api_base),
                              github::auth_headers(*token_), w.str());
  if (!body) return std::unexpected(body.error().message());
  auto gist = github::read_text_fields(*body, "struct GistResponse", github::kGistFields);
  if (!gist) return std::unexpected(gist.error().message());
  // Slots follow kGistFields: 0 is id and 1 is html_url, both required, so both are filled.
  return proto::GistPublishedView{.url = std::move(*(*gist)[1]), .id = std::move(*(*gist)[0])};
}

}  // namespace yarvo::remote
