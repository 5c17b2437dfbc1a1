// A plain-HTTP server on 127.0.0.1 for tests of HTTP clients: it records every request as the
// raw bytes received and answers each with whatever the test's responder returns. One connection
// is served at a time and closed after its answer. A responder that returns nothing keeps the
// connection open without answering until the client gives up or the server stops.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_tcp.h"

namespace yarvo::test {

// "HTTP/1.1 {status} X" with a Content-Length, the extra header lines and the body.
inline std::string http_response(int status, const std::string& body,
                                 const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra_headers + "\r\n" + body;
}

// The same body sent in chunks of at most `chunk` bytes.
inline std::string http_chunked_response(int status, const std::string& body, size_t chunk) {
  std::string out = "HTTP/1.1 " + std::to_string(status) +
                    " X\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  char size[32];
  for (size_t at = 0; at < body.size(); at += chunk) {
    size_t n = std::min(chunk, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body, at, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

class FakeHttpServer {
 public:
  using Responder = std::function<std::optional<std::string>(const std::string& request)>;

  explicit FakeHttpServer(Responder responder)
      : responder_(std::move(responder)), thread_([this] { run(); }) {}
  ~FakeHttpServer() {
    stopping_ = true;
    ::shutdown(listener_fd_.load(), SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (serving_fd_ >= 0) ::shutdown(serving_fd_, SHUT_RDWR);
    }
    thread_.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;

  uint16_t port() const { return listener_.port(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void run() {
    while (!stopping_) {
      int fd = ::accept4(listener_fd_.load(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      net::FdStream connection(fd);
      {
        std::lock_guard lock(mu_);
        serving_fd_ = fd;
      }
      serve(fd);
      std::lock_guard lock(mu_);
      serving_fd_ = -1;
    }
  }

  void serve(int fd) {
    std::string request;
    if (!read_request(fd, request)) return;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    std::optional<std::string> answer = responder_(request);
    if (!answer) {
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
      return;
    }
    size_t at = 0;
    while (at < answer->size()) {
      ssize_t n = ::send(fd, answer->data() + at, answer->size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  // Head and a Content-Length body.
  static bool read_request(int fd, std::string& request) {
    char buf[16384];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          head_end += 4;
          want = head_end + content_length(request.substr(0, head_end));
        }
      }
      if (head_end != std::string::npos && request.size() >= want) return true;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      request.append(buf, static_cast<size_t>(n));
    }
  }

  static size_t content_length(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  }

  Responder responder_;
  LoopbackListener listener_;
  std::atomic<int> listener_fd_{listener_.fd()};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  int serving_fd_ = -1;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace yarvo::test
