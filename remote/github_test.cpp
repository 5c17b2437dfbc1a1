// test-deps: yarvo_test_support
#include "remote/github.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/support/fake_http.h"

namespace yarvo::remote {
namespace {

using test::http_response;

// A loopback stand-in for the service that gives every request the answer set last.
class FakeService {
 public:
  // The handler ignores the request and returns answer_ read under mu_, the same lock that
  // answer() writes it under.
  FakeService()
      : server_([this](const std::string&) -> std::optional<std::string> {
          std::lock_guard lock(mu_);
          return answer_;
        }) {}
  // Every later request gets this status and body until the next call.
  void answer(int status, const std::string& body) {
    std::lock_guard lock(mu_);
    answer_ = http_response(status, body);
  }
  GithubEndpoints endpoints() const {
    // All three endpoints sit on the fake server under different paths, so the request line shows
    // which one was called.
    return {.api_base = server_.url("/api"),
            .device_code_url = server_.url("/login/device/code"),
            .access_token_url = server_.url("/login/oauth/access_token")};
  }
  std::vector<std::string> requests() const { return server_.requests(); }
  std::string last() const { return requests().back(); }

 private:
  std::mutex mu_;
  // Until a test sets an answer, every request gets status 500 with an empty body.
  std::string answer_ = http_response(500, "");
  // Declared after mu_ and answer_, so both are constructed before server_ receives the handler
  // that reads them.
  test::FakeHttpServer server_;
};

// Keeps the header lines before the blank line, each ending in "\n", and leaves out Host and
// Content-Length, so expectations need not know the server's address or the body's length.
std::string head_without_host(const std::string& request) {
  std::string head = request.substr(0, request.find("\r\n\r\n"));
  std::string out;
  size_t at = 0;
  // at <= size lets the last line, which has no CRLF after it, be taken; then at passes size and
  // the loop ends.
  while (at <= head.size()) {
    size_t nl = head.find("\r\n", at);
    if (nl == std::string::npos) nl = head.size();
    std::string line = head.substr(at, nl - at);
    if (!line.starts_with("Host:") && !line.starts_with("Content-Length:")) out += line + "\n";
    at = nl + 2;
  }
  return out;
}

std::string body_of(const std::string& request) {
  // Everything after the first blank line.
  return request.substr(request.find("\r\n\r\n") + 4);
}

// Folds a result into one string, the error message or "ok " and its fields, so a case table
// compares one value.
template <class T>
std::string outcome(const std::expected<T, GithubError>& r) {
  if (!r) return r.error().message();
  if constexpr (std::is_same_v<T, std::string>) {
    return "ok " + *r;
  } else {
    return "ok " + r->device_code + " " + r->user_code + " " + r->verification_uri + " " +
           std::to_string(r->expires_in) + " " + std::to_string(r->interval);
  }
}

TEST(GithubDeviceFlow, BeginSendsTheFormAndReadsTheDeviceCode) {
  FakeService service;
  HttpClient http;
  struct Case {
    std::string body;
    std::string expected;
  };
  // An unknown field such as "extra" is skipped; a missing interval, a negative or fractional u64,
  // a duplicate key and an array in place of the object are each refused with the reader's line
  // and column.
  const Case cases[] = {
      {R"({"device_code":"dc","user_code":"AB-CD","verification_uri":"https://v","expires_in":900,"interval":5,"extra":[1]})",
       "ok dc AB-CD https://v 900 5"},
      {R"({"device_code":"dc","user_code":"u","verification_uri":"v","expires_in":900})",
       "unexpected response shape: missing field `interval` at line 1 column 76"},
      {R"({"device_code":"dc","user_code":"u","verification_uri":"v","expires_in":-1,"interval":5})",
       "unexpected response shape: invalid value: integer `-1`, expected u64 at line 1 column 73"},
      {R"({"device_code":"dc","user_code":"u","verification_uri":"v","expires_in":1.5,"interval":5})",
       "unexpected response shape: invalid type: number `1.5`, expected u64 at line 1 column 73"},
      {R"({"device_code":"a","device_code":"b"})",
       "unexpected response shape: duplicate field `device_code` at line 1 column 20"},
      {R"([])",
       "unexpected response shape: invalid type: array, expected struct DeviceCode at "
       "line 1 column 1"},
  };
  for (const auto& c : cases) {
    service.answer(200, c.body);
    EXPECT_EQ(outcome(github::begin_device_flow(http, service.endpoints(), "cid 1", "gist repo")),
              c.expected)
        << c.body;
  }
  // Only the last request is checked; the form values are encoded, a space becoming '+'.
  EXPECT_EQ(head_without_host(service.last()),
            "POST /login/device/code HTTP/1.1\naccept: application/json\nuser-agent: yarvo\n"
            "content-type: application/x-www-form-urlencoded\n");
  EXPECT_EQ(body_of(service.last()), "client_id=cid+1&scope=gist+repo");
}

TEST(GithubDeviceFlow, PollTellsTokenPendingSlowDownAndFailure) {
  FakeService service;
  HttpClient http;
  struct Case {
    std::string body;
    std::string expected;
  };
  // A token wins over an error, a null access_token counts as absent, other fields are ignored, an
  // empty error code is still a failure, and a number where a string belongs is a shape error.
  const Case cases[] = {
      {R"({"access_token":"gho_x","token_type":"bearer","error":"ignored"})", "ok gho_x"},
      {R"({"access_token":null,"error":"authorization_pending"})",
       "device authorization is still pending"},
      {R"({"error":"slow_down","interval":10})", "polling too fast; slow down"},
      {R"({"error":"expired_token"})", "device authorization failed: expired_token"},
      {R"({"error":""})", "device authorization failed: "},
      {R"({})", "unexpected response shape: no token and no error"},
      {R"({"error":7})",
       "unexpected response shape: invalid type: integer `7`, expected a string at line 1 column "
       "10"},
  };
  for (const auto& c : cases) {
    service.answer(200, c.body);
    EXPECT_EQ(outcome(github::poll_device_flow(http, service.endpoints(), "cid", "dc")), c.expected)
        << c.body;
  }
  // One more poll whose result is unused, so that service.last() is a token request.
  auto pending = github::poll_device_flow(http, service.endpoints(), "cid", "dc");
  EXPECT_EQ(head_without_host(service.last()),
            "POST /login/oauth/access_token HTTP/1.1\naccept: application/json\n"
            "user-agent: yarvo\ncontent-type: application/x-www-form-urlencoded\n");
  // The colons of the grant type are encoded as %3A.
  EXPECT_EQ(body_of(service.last()),
            "client_id=cid&device_code=dc&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%"
            "3Adevice_code");
  // A 404 fails the request itself, so the error is the HTTP message, not a shape error.
  service.answer(404, "");
  EXPECT_EQ(outcome(github::poll_device_flow(http, service.endpoints(), "cid", "dc")),
            "request failed: http status: 404");
}

TEST(GithubToken, VerifySendsTheTokenHeadersAndReadsTheLogin) {
  FakeService service;
  HttpClient http;
  service.answer(200, R"({"login":"octo","id":1})");
  EXPECT_EQ(outcome(github::verify_token(http, service.endpoints(), "tok")), "ok octo");
  EXPECT_EQ(head_without_host(service.last()),
            "GET /api/user HTTP/1.1\nauthorization: Bearer tok\n"
            "accept: application/vnd.github+json\nuser-agent: yarvo\n"
            "x-github-api-version: 2022-11-28\n");
  // The 401 body is never read; the status alone decides.
  service.answer(401, R"({"message":"Bad credentials"})");
  EXPECT_EQ(outcome(github::verify_token(http, service.endpoints(), "tok")),
            "request failed: http status: 401");
  // A 200 without login fails on the required field.
  service.answer(200, R"({"id":1})");
  EXPECT_EQ(outcome(github::verify_token(http, service.endpoints(), "tok")),
            "unexpected response shape: missing field `login` at line 1 column 8");
}

TEST(GithubFetch, LocatorBecomesTheContentsRequest) {
  FakeService service;
  service.answer(200, "file body");
  struct Case {
    std::optional<std::string> token;
    core::RemoteLocator locator;
    std::string expected;  // the head of the request, or the error text
  };
  // Without a token: user agent and the raw+json accept header; with one: the auth headers. Both
  // end with the second, raw accept header.
  const std::string anon_headers =
      "user-agent: yarvo\naccept: application/vnd.github.raw+json\n"
      "accept: application/vnd.github.raw\n";
  const std::string token_headers =
      "authorization: Bearer t\naccept: application/vnd.github+json\nuser-agent: yarvo\n"
      "x-github-api-version: 2022-11-28\naccept: application/vnd.github.raw\n";
  const std::string shape_error = "locator path must be <owner>/<repo>/<path-in-repo>";
  // No ref asks for HEAD, a nested path stays whole, an empty ref gives "?ref=", and the last five
  // break the owner/repo/path shape.
  const Case cases[] = {
      {std::nullopt,
       {"github", "o/r/roster.json", std::nullopt},
       "GET /api/repos/o/r/contents/roster.json?ref=HEAD HTTP/1.1\n" + anon_headers},
      {"t",
       {"github", "o/r/a/b/c.json", "stable"},
       "GET /api/repos/o/r/contents/a/b/c.json?ref=stable HTTP/1.1\n" + token_headers},
      {"t",
       {"github", "o/r/x", ""},
       "GET /api/repos/o/r/contents/x?ref= HTTP/1.1\n" + token_headers},
      {"t", {"github", "o/r", std::nullopt}, shape_error},
      {"t", {"github", "o//x", std::nullopt}, shape_error},
      {"t", {"github", "/r/x", std::nullopt}, shape_error},
      {"t", {"github", "o/r/", std::nullopt}, shape_error},
      {"t", {"github", "", std::nullopt}, shape_error},
  };
  for (const auto& c : cases) {
    // Counting requests before each case shows whether it sent exactly one or none.
    const size_t before = service.requests().size();
    GithubClient client(c.token, service.endpoints(), HttpClient());
    auto r = client.fetch(c.locator);
    if (r) {
      EXPECT_EQ(std::string(r->begin(), r->end()), "file body");
      ASSERT_EQ(service.requests().size(), before + 1);
      EXPECT_EQ(head_without_host(service.last()), c.expected) << c.locator.path;
    } else {
      EXPECT_EQ(r.error(), c.expected) << c.locator.path;
      // A refused locator never reaches the server.
      EXPECT_EQ(service.requests().size(), before);
    }
  }
  // A missing file surfaces as the HTTP error message.
  service.answer(404, "");
  GithubClient client("t", service.endpoints(), HttpClient());
  auto missing = client.fetch({"github", "o/r/x", std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "request failed: http status: 404");
}

// Whatever the locator holds, the request reaches the contents of one file of one repository:
// nothing the user wrote can climb out of the path, end it early or add to the query.
TEST(GithubFetch, LocatorThatCouldNameAnythingElseIsRefusedBeforeAnyRequest) {
  FakeService service;
  service.answer(200, "file body");
  const std::string refused =
      "locator must name one file: owner and repository are plain names (letters, digits, '-', "
      "'_', '.'), no path segment is empty, '.' or '..', and neither path nor ref holds '?', '#', "
      "'%', '&', ';', a backslash, white space or a control character";
  struct Case {
    std::string path;
    std::optional<std::string> ref;
    std::string expected;  // the request line's target, or the error text
  };
  // Refused: dot and empty segments, traversal, a trailing slash, owner or repository characters
  // outside the plain set, percent, query and fragment characters, a backslash, white space, DEL,
  // and refs holding '&', ';', '#', '?', '%', a space, CR LF or NUL. The last three pass because
  // dots inside a segment, a segment of three dots, and '/', '@', '{' in a ref are none of these.
  const Case cases[] = {
      {"o/r/../../../user#", std::nullopt, refused},
      {"o/r/a/../../../../user", std::nullopt, refused},
      {"o/r/./x", std::nullopt, refused},
      {"o/r/x/.", std::nullopt, refused},
      {"o/r/a//b", std::nullopt, refused},
      {"o/r/x/", std::nullopt, refused},
      {"../r/x", std::nullopt, refused},
      {"o/../x", std::nullopt, refused},
      {"./r/x", std::nullopt, refused},
      {"o/./x", std::nullopt, refused},
      {"o:1/r/x", std::nullopt, refused},
      {"o/r~1/x", std::nullopt, refused},
      {"o/r%2F/x", std::nullopt, refused},
      {"o/r/x%2F..%2F..", std::nullopt, refused},
      {"o/r/x?ref=evil", std::nullopt, refused},
      {"o/r/x#frag", std::nullopt, refused},
      {"o/r/a\\..\\..\\user", std::nullopt, refused},
      {"o/r/a b", std::nullopt, refused},
      {"o/r/a\tb", std::nullopt, refused},
      {"o/r/a\x7f", std::nullopt, refused},
      {"o/r/x", "main&ref=evil", refused},
      {"o/r/x", "main;ref=evil", refused},
      {"o/r/x", "main#", refused},
      {"o/r/x", "main?", refused},
      {"o/r/x", "%2E%2E", refused},
      {"o/r/x", "ma in", refused},
      {"o/r/x", "main\r\nx-evil: 1", refused},
      {"o/r/x", std::string("main\0", 5), refused},
      // What GitHub's names and a repository's paths and refs may hold passes unchanged.
      {"Octo-Cat_1/my.repo-2_x/a/.well-known/b..c/roster.json", "feature/x-1.2",
       "/api/repos/Octo-Cat_1/my.repo-2_x/contents/a/.well-known/b..c/roster.json?ref=feature/"
       "x-1.2"},
      {"o/r/...", "", "/api/repos/o/r/contents/...?ref="},
      {"o/r/x", "a..b@{1}", "/api/repos/o/r/contents/x?ref=a..b@{1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " @ " + c.ref.value_or("(none)"));
    const size_t before = service.requests().size();
    const core::RemoteLocator locator{"github", c.path, c.ref};
    // repo_file alone must agree with fetch; an expected text starting with "locator" marks a
    // refusal.
    EXPECT_EQ(github::repo_file(locator).has_value(), !c.expected.starts_with("locator"));
    GithubClient client("t", service.endpoints(), HttpClient());
    auto r = client.fetch(locator);
    if (r) {
      ASSERT_EQ(service.requests().size(), before + 1);
      // The request line up to the space after its target; searching from 4 skips the space after
      // "GET".
      EXPECT_EQ(service.last().substr(0, service.last().find(' ', 4)), "GET " + c.expected);
    } else {
      EXPECT_EQ(r.error(), c.expected);
      EXPECT_EQ(service.requests().size(), before);
    }
  }
}

TEST(GithubGist, PublishPostsASecretGistOfTheBase64Content) {
  FakeService service;
  service.answer(201, R"({"id":"g1","html_url":"https://gist/g1","public":false})");
  GithubClient client("t", service.endpoints(), HttpClient());
  // Bytes 00 01 02 ff, whose base64 is "AAEC/w==" in the body below.
  const uint8_t content[] = {0, 1, 2, 0xff};
  auto r = client.publish_private("yarvo-i1.sealed", content);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url, "https://gist/g1");
  EXPECT_EQ(r->id, "g1");
  // post_json sends content-type first, then the auth headers.
  EXPECT_EQ(head_without_host(service.last()),
            "POST /api/gists HTTP/1.1\ncontent-type: application/json\n"
            "authorization: Bearer t\naccept: application/vnd.github+json\nuser-agent: yarvo\n"
            "x-github-api-version: 2022-11-28\n");
  EXPECT_EQ(body_of(service.last()),
            "{\"description\":\"Yarvo sealed item \xE2\x80\x94 encrypted, single recipient\","
            "\"public\":false,\"files\":{\"yarvo-i1.sealed\":{\"content\":\"AAEC/w==\"}}}");

  // A missing html_url: the reader's message comes back without the "unexpected response shape"
  // prefix that GithubError adds.
  service.answer(201, R"({"id":"g1"})");
  auto shape = client.publish_private("f", content);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error(), "missing field `html_url` at line 1 column 11");

  // Without a token the call is refused and the request count does not move.
  const size_t before = service.requests().size();
  GithubClient anonymous(std::nullopt, service.endpoints(), HttpClient());
  auto refused = anonymous.publish_private("f", content);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "publishing a gist requires an authenticated GitHub connection");
  EXPECT_EQ(service.requests().size(), before);
}

}  // namespace
}  // namespace yarvo::remote
