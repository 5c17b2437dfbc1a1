// HttpClient: the one place where the remote provider speaks HTTP. Three blocking calls (GET, a
// POST of a URL-encoded form, a POST of a JSON text), each answering with the whole response body
// as text or an HttpError.
//
// Guarantees:
// - one call is one attempt, bounded by the client's time limit (30 s in the product) for
//   connecting, sending, redirects (at most 10, http and https only) and receiving;
// - a call that starts on https follows redirects to https only: a redirect to plain http is
//   refused, and a call whose protocols and redirects cannot be restricted is not sent;
// - a status from 400 to 599 is a transport failure reading "http status: {code}"; 200 to 299
//   gives the body; any other final status gives HttpError::Status with the code and the body;
// - the body is refused past 10,485,760 bytes while it arrives, and when it is not UTF-8;
// - headers go out in the caller's order, a name given twice is sent twice, and a name or value
//   holding CR, LF or NUL is refused before anything is sent;
// - proxies come from ALL_PROXY, HTTPS_PROXY and HTTP_PROXY (each also in lower case, lower case
//   first) with exceptions from NO_PROXY or no_proxy;
// - TLS is always verified against the system's root store.
//
// A client owns one connection handle and is used by one thread at a time; requests through one
// client share its idle connections, two clients share nothing. curl_global_init must have run
// (see remote::http::global_init) before the first client is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace yarvo::remote {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using FormFields = std::vector<std::pair<std::string, std::string>>;

class HttpError {
 public:
  struct Transport {
    std::string description;
  };
  struct Status {
    uint16_t code = 0;
    std::string body;
  };

  static HttpError transport(std::string description) {
    return HttpError(Transport{std::move(description)});
  }
  static HttpError status(uint16_t code, std::string body) {
    return HttpError(Status{code, std::move(body)});
  }

  const std::variant<Transport, Status>& value() const { return value_; }
  // "request failed: {}" or "unexpected status {}"; the body of a Status is not part of it.
  std::string message() const;

 private:
  explicit HttpError(std::variant<Transport, Status> value) : value_(std::move(value)) {}
  std::variant<Transport, Status> value_;
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kTimeLimit{30'000};
  static constexpr size_t kMaxBodyBytes = 10'485'760;

  HttpClient() : HttpClient(kTimeLimit) {}
  // Tests shorten the limit; the product always uses kTimeLimit.
  explicit HttpClient(std::chrono::milliseconds time_limit);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  [[nodiscard]] std::expected<std::string, HttpError> get(std::string_view url,
                                                          const HeaderList& headers);
  std::expected<std::string, HttpError> post_form(std::string_view url, const HeaderList& headers,
                                                  const FormFields& fields);
  // "content-type: application/json" goes first, then the caller's headers.
  [[nodiscard]] std::expected<std::string, HttpError> post_json(std::string_view url,
                                                                const HeaderList& headers,
                                                                std::string_view body);

 private:
  struct Handle;
  [[nodiscard]] std::expected<std::string, HttpError> perform(std::string_view url,
                                                              const HeaderList& headers,
                                                              const std::string* body);

  std::unique_ptr<Handle> handle_;
  std::chrono::milliseconds time_limit_;
};

namespace http {

// Once per process, before any other thread starts.
void global_init();

// application/x-www-form-urlencoded by the WHATWG URL standard: A-Z a-z 0-9 * - . _ stand for
// themselves, space is "+", every other byte "%XX" in upper-case hex; fields joined by "&".
std::string form_encode(const FormFields& fields);

}  // namespace http
}  // namespace yarvo::remote
