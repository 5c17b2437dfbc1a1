// Length-prefixed frames: a 4-byte big-endian payload length, then the payload. Every message on
// the daemon's own streams travels as one frame. The reader judges the length against the
// caller's maximum before it allocates or reads anything of the payload.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "net/stream.h"

namespace yarvo::net {

// Maxima in use; the frame functions have no default and take the caller's.
inline constexpr uint32_t kMaxIpcFrameBytes = 64u * 1024 * 1024;
inline constexpr uint32_t kMaxPeerFrameBytes = 65535;

struct FramingError {
  enum class Kind {
    // The frame's length (read from the stream, or the payload's on writing) exceeds the maximum.
    TooLarge,
    // The stream failed; an end of input inside a frame is IoError::is_eof().
    Io,
  };
  Kind kind = Kind::Io;
  uint64_t length = 0;  // TooLarge
  uint64_t max = 0;     // TooLarge
  IoError io;           // Io

  static FramingError too_large(uint64_t length, uint64_t max);
  static FramingError from_io(IoError error);

  bool is_too_large() const { return kind == Kind::TooLarge; }
  bool is_io() const { return kind == Kind::Io; }

  // "frame length {} exceeds the maximum of {} bytes" or "io error: {}".
  std::string message() const;
};

namespace framing {

// Reads one frame and returns its payload. A length over max gives TooLarge and leaves the stream
// just behind the 4 length bytes; an end of input anywhere in the frame, before its first byte
// included, gives Io with "failed to fill whole buffer". Interrupted reads are repeated.
[[nodiscard]] std::expected<std::vector<uint8_t>, FramingError> read_frame_with_max(Reader& stream,
                                                                                    uint32_t max);

// Writes one frame in two writes (length, then payload). A payload over max writes nothing.
[[nodiscard]] std::expected<void, FramingError> write_frame_with_max(
    Writer& stream, std::span<const uint8_t> payload, uint32_t max);

}  // namespace framing
}  // namespace yarvo::net
