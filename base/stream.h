// Blocking byte streams as the readers of files and sockets see them: a Reader that may return
// fewer bytes than asked, and a Writer that writes a whole buffer or fails. Failures keep the
// operating system's error code, so callers can tell a timeout, a reset connection, a broken pipe
// and the end of input apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

#include "base/io.h"

namespace yarvo::base {

// One failed read or write: the error code (errno values in the system category, or IoErrc)
// and, optionally, a text that replaces the code's own message.
struct IoError {
  std::error_code code;
  std::string text;

  static IoError from_errno(int err);
  static IoError eof();

  // "failed to fill whole buffer" for eof(); otherwise the text, or the code's message.
  std::string message() const;

  bool is_eof() const;               // the input ended inside something that had to be complete
  bool is_timeout() const;           // EAGAIN/EWOULDBLOCK from SO_RCVTIMEO/SO_SNDTIMEO, ETIMEDOUT
  bool is_interrupted() const;       // EINTR
  bool is_connection_reset() const;  // ECONNRESET
  bool is_broken_pipe() const;       // EPIPE
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most dst.size() bytes; 0 means the end of input (for a non-empty dst). An
  // interrupted read may come back as an error with is_interrupted(); callers repeat it.
  [[nodiscard]] virtual std::expected<size_t, IoError> read(std::span<uint8_t> dst) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of src or fails; after a failure part of src may have been written.
  [[nodiscard]] virtual std::expected<void, IoError> write_all(std::span<const uint8_t> src) = 0;
};

class Stream : public Reader, public Writer {};

// Fills dst completely, repeating interrupted and short reads; the end of input before dst is
// full is IoError::eof().
[[nodiscard]] std::expected<void, IoError> read_exact(Reader& reader, std::span<uint8_t> dst);

}  // namespace yarvo::base
