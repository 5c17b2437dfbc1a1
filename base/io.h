// Writing a whole buffer to a file descriptor or a socket. Short writes are continued and
// interrupted ones repeated; a write that accepts nothing of a non-empty buffer is an error
// (IoErrc::write_zero), because repeating it could go on for ever and stopping there would pass a
// partial write off as a complete one. Failures keep the operating system's error code (system
// category).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace yarvo::base {

// Error codes of I/O that are not the operating system's.
enum class IoErrc {
  // The input ended before a buffer that had to be filled was full.
  unexpected_eof = 1,
  // A write accepted no bytes of a non-empty buffer.
  write_zero = 2,
};
const std::error_category& io_category();
std::error_code make_error_code(IoErrc e);

// Writes all of bytes at the descriptor's current position; after a failure part of them may
// have been written.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd,
                                                             std::span<const uint8_t> bytes);

// The same at a file offset (pwrite), leaving the descriptor's position alone.
[[nodiscard]] std::expected<void, std::error_code> write_all_at(int fd,
                                                                std::span<const uint8_t> bytes,
                                                                uint64_t offset);

// The same for a socket, with send(MSG_NOSIGNAL): a peer that has gone comes back as EPIPE instead
// of raising SIGPIPE. A descriptor that turns out not to be a socket is written with write(2).
[[nodiscard]] std::expected<void, std::error_code> send_all(int fd, std::span<const uint8_t> bytes);

// The same without blocking in send: each time the socket has no room, waits at most room_wait for
// some, and fails with EAGAIN when none comes. A descriptor that is not a socket is written with
// blocking write(2).
[[nodiscard]] std::expected<void, std::error_code> send_all(int fd, std::span<const uint8_t> bytes,
                                                            std::chrono::milliseconds room_wait);

}  // namespace yarvo::base

template <>
struct std::is_error_code_enum<yarvo::base::IoErrc> : std::true_type {};
