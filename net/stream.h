// Blocking byte streams as the frame functions, the chunker, the Noise channel and the IPC socket
// see them: a Reader that may return fewer bytes than asked, a Writer that writes a whole buffer
// or fails, and FdStream over a file descriptor (socket, pipe or file). Failures keep the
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

namespace yarvo::net {

// One failed read or write: the error code (errno values in the system category, or
// base::IoErrc) and, optionally, a text that replaces the code's own message.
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

// A stream over a blocking file descriptor. Read and write timeouts are the caller's (set them
// on the socket with SO_RCVTIMEO/SO_SNDTIMEO); this class sets none. Writes to a socket never raise
// SIGPIPE: a closed peer comes back as a broken-pipe error.
class FdStream final : public Stream {
 public:
  FdStream() = default;
  // Takes ownership of fd and closes it when released.
  explicit FdStream(int fd) : fd_(fd), owned_(true) {}
  // Uses fd without owning it; the caller keeps it open for the stream's life.
  static FdStream borrow(int fd);

  FdStream(FdStream&& other) noexcept;
  FdStream& operator=(FdStream&& other) noexcept;
  ~FdStream() override;

  int fd() const { return fd_; }
  // Gives up ownership and returns the descriptor; the stream is then empty.
  int release();
  void close();

  [[nodiscard]] std::expected<size_t, IoError> read(std::span<uint8_t> dst) override;
  std::expected<void, IoError> write_all(std::span<const uint8_t> src) override;

 private:
  int fd_ = -1;
  bool owned_ = false;
};

}  // namespace yarvo::net
