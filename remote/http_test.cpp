// test-deps: yarvo_test_support
#include "remote/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/fake_http.h"
#include "tests/support/temp_dir.h"

namespace yarvo::remote {
namespace {

using test::FakeHttpServer;
using test::http_chunked_response;
using test::http_response;

// Folds a result into one string that a test can compare: success becomes "ok: " plus the body,
// and failure becomes message(), which is "request failed: ..." for Transport or "unexpected
// status N" for Status.
std::string transport_text(const std::expected<std::string, HttpError>& r) {
  if (r) return "ok: " + *r;
  return r.error().message();
}

// An environment variable set for the length of one test.
class ScopedEnv {
 public:
  // The old value is copied into old_ before setenv runs, because setenv may invalidate the
  // pointer that getenv returned. name_ keeps only the pointer, so the name must outlive the
  // object; string literals do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Puts back the value seen at construction, or removes the variable if it was unset then.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The proxy variables of the machine running the tests must not steer these requests.
class HttpTest : public ::testing::Test {
 protected:
  // Unsets all eight variables that proxy_for and first_set read. Every test therefore starts with
  // no proxy and no exceptions, and any ScopedEnv inside a test sets exactly the one it names.
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }
};

// The cases follow perform's order of checks. 404 and 500 become Transport "http status: N" and
// their bodies are dropped. 2xx returns the body, even when it is empty. 302 is followed to /200,
// so the final status is 200. 600 falls in neither range and becomes Status with its code and
// body.
TEST_F(HttpTest, StatusDecidesBetweenBodyTransportFailureAndUnexpectedStatus) {
  struct Case {
    std::string path;
    std::string expected;
    bool is_status_error = false;
  };
  // The trailing space in "GET /path " ties each match to the exact request path. Any path not
  // listed gets a 400.
  FakeHttpServer server([](const std::string& request) -> std::optional<std::string> {
    auto has = [&](const char* path) {
      return request.starts_with(std::string("GET ") + path + " ");
    };
    if (has("/200")) return http_response(200, "plain");
    if (has("/201")) return http_response(201, "{\"id\":1}");
    // Written by hand because a 204 carries no body, so the response ends at the blank line.
    if (has("/204")) return std::string("HTTP/1.1 204 X\r\nConnection: close\r\n\r\n");
    if (has("/302")) return http_response(302, "", "Location: /200\r\n");
    if (has("/404")) return http_response(404, "missing");
    if (has("/500")) return http_response(500, "broken");
    if (has("/600")) return http_response(600, "odd body");
    return http_response(400, "");
  });
  // is_status_error marks the one case whose error must be Status rather than Transport.
  const Case cases[] = {
      {"/200", "ok: plain"},
      {"/201", "ok: {\"id\":1}"},
      {"/204", "ok: "},
      {"/302", "ok: plain"},
      {"/404", "request failed: http status: 404"},
      {"/500", "request failed: http status: 500"},
      {"/600", "unexpected status 600", true},
  };
  // A single client serves every case. This checks that curl_easy_reset between calls leaves no
  // option from one request in the next.
  HttpClient client;
  for (const auto& c : cases) {
    auto r = client.get(server.url(c.path), {});
    EXPECT_EQ(transport_text(r), c.expected) << c.path;
    if (c.is_status_error) {
      ASSERT_FALSE(r);
      const auto* status = std::get_if<HttpError::Status>(&r.error().value());
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->code, 600);
      EXPECT_EQ(status->body, "odd body");
    }
  }
}

// Tests the limit and one byte past it, both with a Content-Length and chunked in 65536-byte
// pieces. write_body refuses once body.size() + n exceeds kMaxBodyBytes, so 10,485,760 bytes pass
// and 10,485,761 fail however the data is split. over_limit makes perform report the size, not
// libcurl's write error.
TEST_F(HttpTest, BodyCapAllowsExactlyTenMebibytes) {
  struct Case {
    size_t size;
    bool chunked;
    bool ok;
  };
  const Case cases[] = {{HttpClient::kMaxBodyBytes, false, true},
                        {HttpClient::kMaxBodyBytes + 1, false, false},
                        {HttpClient::kMaxBodyBytes, true, true},
                        {HttpClient::kMaxBodyBytes + 1, true, false}};
  for (const auto& c : cases) {
    const std::string body(c.size, 'b');
    // Each case gets its own server and client. The handler captures body by reference, and body
    // lives until the end of the iteration.
    FakeHttpServer server([&](const std::string&) -> std::optional<std::string> {
      return c.chunked ? http_chunked_response(200, body, 65536) : http_response(200, body);
    });
    HttpClient client;
    auto r = client.get(server.url("/big"), {});
    SCOPED_TRACE(testing::Message() << c.size << (c.chunked ? " chunked" : " with length"));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), c.size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(std::holds_alternative<HttpError::Transport>(r.error().value()));
      EXPECT_EQ(r.error().message(), "request failed: response body is larger than 10485760 bytes");
    }
  }
}

// The 300 ms limit reaches CURLOPT_TIMEOUT_MS. The text checked comes from libcurl's error buffer
// through the Transport description.
TEST_F(HttpTest, ServerThatNeverAnswersEndsAtTheTimeLimit) {
  FakeHttpServer server([](const std::string&) { return std::optional<std::string>(); });
  HttpClient client(std::chrono::milliseconds(300));
  auto r = client.get(server.url("/silent"), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<HttpError::Transport>(r.error().value()));
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  // The client is usable again afterwards.
  FakeHttpServer good([](const std::string&) { return http_response(200, "again"); });
  EXPECT_EQ(transport_text(client.get(good.url("/"), {})), "ok: again");
}

// The head of a recorded request with the lines that libcurl adds itself (host, length) removed.
std::vector<std::string> header_lines(const std::string& request) {
  // Starts after the request line's CRLF and stops at the blank line. Host and Content-Length are
  // dropped because libcurl adds them and their values depend on the port and the body.
  std::vector<std::string> lines;
  size_t end = request.find("\r\n\r\n");
  size_t at = request.find("\r\n") + 2;
  while (at < end) {
    size_t nl = request.find("\r\n", at);
    std::string line = request.substr(at, nl - at);
    if (!line.starts_with("Host:") && !line.starts_with("Content-Length:")) lines.push_back(line);
    at = nl + 2;
  }
  return lines;
}

std::string body_of(const std::string& request) {
  return request.substr(request.find("\r\n\r\n") + 4);
}

TEST_F(HttpTest, RequestsCarryHeadersInOrderAndTheFormBody) {
  FakeHttpServer server([](const std::string&) { return http_response(200, "{}"); });
  HttpClient client;
  ASSERT_TRUE(
      client.get(server.url("/g"),
                 {{"accept", "a/b"}, {"user-agent", "yarvo"}, {"accept", "c/d"}, {"x-empty", ""}}));
  ASSERT_TRUE(client.post_form(server.url("/f"), {{"accept", "application/json"}},
                               {{"client_id", "an id"}, {"scope", "gist repo"}}));
  ASSERT_TRUE(client.post_json(server.url("/j"), {{"content-type", "text/x"}, {"user-agent", "y"}},
                               "{\"a\":\"\xC3\xA9\"}"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);

  EXPECT_TRUE(requests[0].starts_with("GET /g HTTP/1.1\r\n"));
  EXPECT_EQ(header_lines(requests[0]), (std::vector<std::string>{"accept: a/b", "user-agent: yarvo",
                                                                 "accept: c/d", "x-empty:"}));

  EXPECT_TRUE(requests[1].starts_with("POST /f HTTP/1.1\r\n"));
  EXPECT_EQ(header_lines(requests[1]),
            (std::vector<std::string>{"accept: application/json",
                                      "content-type: application/x-www-form-urlencoded"}));
  EXPECT_EQ(body_of(requests[1]), "client_id=an+id&scope=gist+repo");

  EXPECT_TRUE(requests[2].starts_with("POST /j HTTP/1.1\r\n"));
  EXPECT_EQ(header_lines(requests[2]),
            (std::vector<std::string>{"Accept: */*", "content-type: application/json",
                                      "content-type: text/x", "user-agent: y"}));
  EXPECT_EQ(body_of(requests[2]), "{\"a\":\"\xC3\xA9\"}");
}

// The body is 2 MiB plus two quotes. It must arrive whole and with no Expect line, which the
// "Expect:" entry appended by perform removes.
TEST_F(HttpTest, LargePostGoesOutWithoutWaitingForContinue) {
  FakeHttpServer server([](const std::string&) { return http_response(201, "{}"); });
  HttpClient client;
  const std::string body = "\"" + std::string(2 * 1024 * 1024, 'x') + "\"";
  ASSERT_TRUE(client.post_json(server.url("/gists"), {}, body));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("Expect:"), std::string::npos);
  EXPECT_EQ(body_of(requests[0]), body);
}

// The cases are a CRLF that would add a header, a trailing LF, a CR in the name, and a NUL in the
// value. The NUL case builds the string with an explicit length of 10 so the NUL is kept. perform
// refuses in its header loop, before any option is set, so the server must record nothing.
TEST_F(HttpTest, HeaderWithLineBreakOrNulIsRefusedBeforeSending) {
  FakeHttpServer server([](const std::string&) { return http_response(200, "{}"); });
  HttpClient client;
  const HeaderList bad[] = {{{"authorization", "Bearer t\r\nx-evil: 1"}},
                            {{"authorization", "Bearer t\n"}},
                            {{"x\rname", "v"}},
                            {{"authorization", std::string("Bearer t\0u", 10)}}};
  for (const auto& headers : bad) {
    auto r = client.get(server.url("/"), headers);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("request failed: header ")) << r.error().message();
  }
  EXPECT_TRUE(server.requests().empty());
}

// Traced: "a b" becomes "a+b", '~' is outside the kept set and becomes %7E, and é is two UTF-8
// bytes, each escaped. '+', '&' and '=' are escaped so they cannot pass for separators. An empty
// list gives "", and an empty value gives "k=".
TEST(HttpFormEncode, FollowsTheUrlStandardForForms) {
  EXPECT_EQ(http::form_encode({{"a b", "x*-._~!'()/é+&="}, {"grant_type", "urn:a:b"}}),
            "a+b=x*-._%7E%21%27%28%29%2F%C3%A9%2B%26%3D&grant_type=urn%3Aa%3Ab");
  EXPECT_EQ(http::form_encode({}), "");
  EXPECT_EQ(http::form_encode({{"k", ""}}), "k=");
}

// The hosts end in .invalid, so a success can only come through the proxy. The proxy answers
// CONNECT with 403, so the https call fails but leaves its tunnel request on record.
// proxy.requests() accumulates across the blocks.
TEST_F(HttpTest, ProxiesComeFromTheEnvironmentInEitherCase) {
  FakeHttpServer proxy([](const std::string& request) -> std::optional<std::string> {
    if (request.starts_with("CONNECT ")) return http_response(403, "");
    return http_response(200, "via proxy");
  });
  FakeHttpServer direct([](const std::string&) { return http_response(200, "direct"); });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  HttpClient client;
  {
    ScopedEnv https("HTTPS_PROXY", proxy_url);
    auto r = client.get("https://api.example.invalid/user", {});
    ASSERT_FALSE(r);
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].starts_with("CONNECT api.example.invalid:443 HTTP/1.1\r\n")) << seen[0];
  }
  {
    ScopedEnv http("HTTP_PROXY", proxy_url);
    EXPECT_EQ(transport_text(client.get("http://web.example.invalid/x", {})), "ok: via proxy");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    // A plain http request through a proxy carries the absolute URL in its request line.
    EXPECT_TRUE(seen[1].starts_with("GET http://web.example.invalid/x HTTP/1.1\r\n")) << seen[1];
  }
  {
    ScopedEnv all("all_proxy", proxy_url);
    ScopedEnv none("NO_PROXY", "127.0.0.1");
    EXPECT_EQ(transport_text(client.get(direct.url("/"), {})), "ok: direct");
    EXPECT_EQ(proxy.requests().size(), 2u);
  }
}

// A TLS server with a certificate that no system root vouches for.
TEST_F(HttpTest, SelfSignedCertificateIsRefused) {
  support::TempDir dir;
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -days 1 -subj /CN=localhost -addext "
                         "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                         key + " -out " + cert + " 2>/dev/null")
                            .c_str()),
            0);
  const std::string script = (dir / "tls_once.py").string();
  // The script listens on a free port, prints it, then accepts exactly two connections, one per
  // request below, and tries a handshake on each. Errors are swallowed because the client aborts
  // the handshake. The 20 s socket timeout ends the script if a connection never comes.
  std::ofstream(script) << "import socket, ssl, sys\n"
                           "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                           "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
                           "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
                           "s.settimeout(20)\n"
                           "print(s.getsockname()[1], flush=True)\n"
                           "for _ in range(2):\n"
                           "    c, _ = s.accept()\n"
                           "    try:\n"
                           "        ctx.wrap_socket(c, server_side=True).recv(1)\n"
                           "    except Exception:\n"
                           "        pass\n";
  FILE* python = ::popen(("/usr/bin/python3 " + script + " " + cert + " " + key).c_str(), "r");
  ASSERT_NE(python, nullptr);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, python), nullptr);
  // The first line the script prints is its port.
  const int port = std::atoi(line);

  const std::string target = "https://127.0.0.1:" + std::to_string(port) + "/";
  // Asked directly, and through a redirect from plain http, which may lead on to https.
  FakeHttpServer plain([&](const std::string&) -> std::optional<std::string> {
    return http_response(302, "", "Location: " + target + "\r\n");
  });
  std::vector<std::expected<std::string, HttpError>> results;
  for (const std::string& url : {target, plain.url("/moved")}) {
    HttpClient client;
    results.push_back(client.get(url, {}));
  }
  ::pclose(python);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<HttpError::Transport>(r.error().value()));
    EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace yarvo::remote
