// The file-system end of the local IPC protocol: a listening Unix-domain stream socket whose file
// only its owner may read and write, accepted client connections with their timeouts, and the
// reader through which a request frame is read. Failures are the operating system's I/O errors;
// callers add the path and their own wording.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "net/stream.h"

namespace yarvo::net::local_ipc {

// The longest socket path: the size of sockaddr_un's path field (the path need not be
// NUL-terminated there).
inline constexpr size_t kMaxPathBytes = 108;

// A bound, listening socket (blocking, close-on-exec). Closing it removes its socket file.
class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the socket and removes its file; errors are ignored.
  void close();

 private:
  friend std::expected<Listener, IoError> bind(std::string_view path);
  Listener(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  base::Fd fd_;
  std::string path_;
};

// Reads from a borrowed connection until a deadline: bytes already there are taken at once, and a
// read that has to wait waits at most until the deadline; a read that would pass it fails with the
// system's would-block error, so that a client trickling bytes cannot hold a worker beyond it.
//
// When the socket's own read timeout bounds a wait as tightly as the deadline does (see
// reader_with_read_timeout), the first read waits in the socket: one system call where a poll and
// a read would be two.
class DeadlineReader final : public Reader {
 public:
  DeadlineReader(FdStream& connection, std::chrono::steady_clock::time_point deadline,
                 bool first_read_waits = false)
      : connection_(connection), deadline_(deadline), wait_in_socket_(first_read_waits) {}

  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  [[nodiscard]] std::expected<size_t, IoError> read(std::span<uint8_t> dst) override;

 private:
  FdStream& connection_;
  std::chrono::steady_clock::time_point deadline_;
  bool wait_in_socket_;
};

// Writes to a borrowed connection without blocking, waiting at most `timeout` each time the
// socket has no room: the socket's write timeout without a system call to set it. A wait that
// runs out fails with the system's would-block error.
class TimedWriter final : public Writer {
 public:
  TimedWriter(FdStream& connection, std::chrono::nanoseconds timeout)
      : connection_(connection), timeout_(timeout) {}

  [[nodiscard]] std::expected<void, IoError> write_all(std::span<const uint8_t> src) override;

 private:
  FdStream& connection_;
  std::chrono::nanoseconds timeout_;
};

// Removes whatever is found at path (following symbolic links; a failed removal is ignored),
// then binds and listens, and sets the file's mode to 0600. A path holding a NUL byte or longer
// than kMaxPathBytes is refused before anything is touched.
[[nodiscard]] std::expected<Listener, IoError> bind(std::string_view path);

// Waits for the next client connection (blocking, close-on-exec).
[[nodiscard]] std::expected<FdStream, IoError> accept(const Listener& listener);

// Sets the read timeout, then the write timeout, to duration; nullopt means none. A zero duration
// is refused as invalid input.
[[nodiscard]] std::expected<void, IoError> set_timeouts(
    FdStream& connection, std::optional<std::chrono::nanoseconds> duration);

// Sets the write timeout alone, for a connection whose reads go through a DeadlineReader, which
// bounds them itself. A zero duration is refused as invalid input.
[[nodiscard]] std::expected<void, IoError> set_write_timeout(FdStream& connection,
                                                             std::chrono::nanoseconds duration);

DeadlineReader reader_with_deadline(FdStream& connection, std::chrono::nanoseconds duration);

// Sets the read timeout alone to duration, then returns a reader with the deadline duration from
// now whose first read waits in the socket. A zero duration is refused as invalid input.
[[nodiscard]] std::expected<DeadlineReader, IoError> reader_with_read_timeout(
    FdStream& connection, std::chrono::nanoseconds duration);

// Removes the file at path; every error is ignored.
void cleanup(std::string_view path);

}  // namespace yarvo::net::local_ipc
