// An owning file descriptor: exactly one owner closes it, once, when the owner is released or
// assigned another descriptor. Moves hand the descriptor over and leave the source empty (-1).
#pragma once

#include <expected>
#include <system_error>
#include <utility>

namespace yarvo::base {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of fd (a negative value means none).
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; the holder is then empty.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes fd instead. A failed close is not reported:
  // use close() where its result matters.
  void reset(int fd = -1) noexcept;
  // Closes now and reports the result, which can carry a deferred write error; the holder is
  // empty afterwards either way (the descriptor is gone even when close fails).
  [[nodiscard]] std::expected<void, std::error_code> close();

 private:
  int fd_ = -1;
};

}  // namespace yarvo::base
