#include "remote/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "proto/utf8.h"

namespace yarvo::remote {

namespace {

constexpr long kMaxRedirects = 10;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// The first variable of the list that is set and not empty.
std::optional<std::string> first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

// libcurl ignores upper-case HTTP_PROXY, so the variables are read here and handed over
// explicitly; an empty proxy text tells libcurl not to look at the environment itself.
std::string proxy_for(std::string_view url) {
  std::optional<std::string> proxy;
  if (url.starts_with("https://")) {
    proxy = first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  } else {
    proxy = first_set({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  }
  return proxy.value_or("");
}

struct Sink {
  std::string body;
  bool over_limit = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body.size() + n > HttpClient::kMaxBodyBytes) {
    sink->over_limit = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

std::string HttpError::message() const {
  if (const auto* t = std::get_if<Transport>(&value_)) {
    return fmt::format("request failed: {}", t->description);
  }
  return fmt::format("unexpected status {}", std::get<Status>(value_).code);
}

struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::chrono::milliseconds time_limit)
    : handle_(std::make_unique<Handle>()), time_limit_(time_limit) {
  handle_->curl = curl_easy_init();
}

HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<std::string, HttpError> HttpClient::get(std::string_view url,
                                                      const HeaderList& headers) {
  return perform(url, headers, nullptr);
}

std::expected<std::string, HttpError> HttpClient::post_form(std::string_view url,
                                                            const HeaderList& headers,
                                                            const FormFields& fields) {
  HeaderList all = headers;
  bool has_type = false;
  for (const auto& [name, value] : headers) has_type |= equals_ignoring_case(name, "content-type");
  if (!has_type) all.emplace_back("content-type", "application/x-www-form-urlencoded");
  const std::string body = http::form_encode(fields);
  return perform(url, all, &body);
}

std::expected<std::string, HttpError> HttpClient::post_json(std::string_view url,
                                                            const HeaderList& headers,
                                                            std::string_view body) {
  HeaderList all;
  all.reserve(headers.size() + 1);
  all.emplace_back("content-type", "application/json");
  all.insert(all.end(), headers.begin(), headers.end());
  const std::string text(body);
  return perform(url, all, &text);
}

std::expected<std::string, HttpError> HttpClient::perform(std::string_view url,
                                                          const HeaderList& headers,
                                                          const std::string* body) {
  CURL* curl = handle_ ? handle_->curl : nullptr;
  if (curl == nullptr) return std::unexpected(HttpError::transport("no HTTP handle"));

  // A header with a line break would let a value (a token, say) add headers of its own.
  Slist list;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : headers) {
    if (has_line_break_or_nul(name) || has_line_break_or_nul(value)) {
      return std::unexpected(
          HttpError::transport(fmt::format("header {} holds a line break or a NUL byte", name)));
    }
    // "name:" alone would tell libcurl to drop the header; "name;" sends it empty.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return std::unexpected(HttpError::transport("out of memory"));
    }
  }
  // Without this a large body waits a second for a "100 Continue" that servers rarely send.
  if (body != nullptr && !append("Expect:")) {
    return std::unexpected(HttpError::transport("out of memory"));
  }

  const std::string url_text(url);
  const std::string proxy = proxy_for(url);
  const std::optional<std::string> no_proxy = first_set({"no_proxy", "NO_PROXY"});
  char error_buffer[CURL_ERROR_SIZE] = {};
  Sink sink;

  // Connections, TLS sessions and resolved names survive the reset; options do not.
  curl_easy_reset(curl);
  // A request that starts on https never goes on in the clear. The restrictions come first and
  // must all hold: a request whose redirects could not be bounded is not sent at all.
  const bool secure = starts_with_ignoring_case(url, "https://");
  if (curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https") !=
          CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects) != CURLE_OK) {
    return std::unexpected(
        HttpError::transport("the protocols and redirects of the request cannot be restricted"));
  }
  curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit_.count()));
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  if (no_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy->c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  // A refused redirect leaves its target as the effective URL.
  char* last_url = nullptr;
  const bool downgraded = secure && rc == CURLE_UNSUPPORTED_PROTOCOL &&
                          curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last_url) == CURLE_OK &&
                          last_url != nullptr && starts_with_ignoring_case(last_url, "http://");
  // Nothing of this call may outlive it: the handle still points at the list and the buffers.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);

  // An error status wins over a body that could not be read in full.
  if (code >= 400 && code <= 599) {
    return std::unexpected(HttpError::transport(fmt::format("http status: {}", code)));
  }
  if (downgraded) {
    return std::unexpected(HttpError::transport("refused a redirect from https to plain http"));
  }
  if (rc != CURLE_OK) {
    if (sink.over_limit) {
      return std::unexpected(HttpError::transport(
          fmt::format("response body is larger than {} bytes", kMaxBodyBytes)));
    }
    std::string description =
        error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    return std::unexpected(HttpError::transport(std::move(description)));
  }
  if (!proto::utf8::is_valid(sink.body)) {
    return std::unexpected(HttpError::transport("response body is not valid UTF-8"));
  }
  if (code >= 200 && code <= 299) return std::move(sink.body);
  return std::unexpected(HttpError::status(static_cast<uint16_t>(code), std::move(sink.body)));
}

namespace http {

void global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

std::string form_encode(const FormFields& fields) {
  auto encode = [](std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  };
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back('&');
    encode(out, fields[i].first);
    out.push_back('=');
    encode(out, fields[i].second);
  }
  return out;
}

}  // namespace http
}  // namespace yarvo::remote
