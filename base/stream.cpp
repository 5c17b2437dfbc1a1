/*
 * IoError's classifiers compare the stored code with errno values in the system category, or with
 * IoErrc::unexpected_eof. read_exact loops over a Reader until the span is full.
 */
#include "base/stream.h"

#include <errno.h>

#include <utility>

namespace yarvo::base {
namespace {

// Comparing the category as well keeps an IoErrc value from being taken for the errno with the
// same number.
bool is_errno(const std::error_code& code, int err) {
  return code.category() == std::system_category() && code.value() == err;
}

}  // namespace

IoError IoError::from_errno(int err) {
  return IoError{std::error_code(err, std::system_category()), {}};
}

IoError IoError::eof() { return IoError{make_error_code(IoErrc::unexpected_eof), {}}; }

std::string IoError::message() const { return text.empty() ? code.message() : text; }

bool IoError::is_eof() const { return code == make_error_code(IoErrc::unexpected_eof); }
bool IoError::is_timeout() const {
  return is_errno(code, EAGAIN) || is_errno(code, EWOULDBLOCK) || is_errno(code, ETIMEDOUT);
}
bool IoError::is_interrupted() const { return is_errno(code, EINTR); }
bool IoError::is_connection_reset() const { return is_errno(code, ECONNRESET); }
bool IoError::is_broken_pipe() const { return is_errno(code, EPIPE); }

std::expected<void, IoError> read_exact(Reader& reader, std::span<uint8_t> dst) {
  size_t filled = 0;
  while (filled < dst.size()) {
    auto n = reader.read(dst.subspan(filled));
    if (!n) {
      // EINTR repeats the read at the same offset, since filled has not moved.
      if (n.error().is_interrupted()) continue;
      return std::unexpected(std::move(n.error()));
    }
    // A zero-byte read before dst is full becomes eof(). An empty dst never enters the loop and
    // succeeds.
    if (*n == 0) return std::unexpected(IoError::eof());
    filled += *n;
  }
  return {};
}

}  // namespace yarvo::base
