// Blocking byte streams as the frame functions, the chunker, the Noise channel and the IPC socket
// see them: the Reader and Writer of base, and FdStream over a file descriptor (socket, pipe or
// file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

#include "base/fd.h"
#include "base/io.h"
#include "base/stream.h"

namespace yarvo::net {

// The stream types live in base, beneath every library; the network code names them here.
using IoError = base::IoError;
using Reader = base::Reader;
using Writer = base::Writer;
using Stream = base::Stream;
using base::read_exact;

// A stream over a blocking file descriptor. Read and write timeouts are the caller's (set them
// on the socket with SO_RCVTIMEO/SO_SNDTIMEO); this class sets none. Writes to a socket never raise
// SIGPIPE: a closed peer comes back as a broken-pipe error.
class FdStream final : public Stream {
 public:
  FdStream() = default;
  // Takes ownership of fd and closes it when released.
  explicit FdStream(int fd) : owned_(fd), fd_(fd) {}
  // Uses fd without owning it; the caller keeps it open for the stream's life.
  static FdStream borrow(int fd);

  FdStream(FdStream&& other) noexcept;
  FdStream& operator=(FdStream&& other) noexcept;

  int fd() const { return fd_; }
  // Gives up ownership and returns the descriptor; the stream is then empty.
  int release();
  void close();

  [[nodiscard]] std::expected<size_t, IoError> read(std::span<uint8_t> dst) override;
  std::expected<void, IoError> write_all(std::span<const uint8_t> src) override;

 private:
  base::Fd owned_;  // empty when the descriptor is borrowed
  int fd_ = -1;     // the descriptor in use, owned or borrowed
};

}  // namespace yarvo::net
