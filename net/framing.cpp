/*
 * Reads and writes frames made of a 4-byte big-endian length followed by that many payload bytes;
 * for example, a 300-byte payload gets the header 00 00 01 2C. Both directions reject a length
 * above `max` with a TooLarge error before touching the payload. Any stream failure becomes an Io
 * error that carries the IoError. The two factories build these two kinds of FramingError.
 */
#include "net/framing.h"

#include <fmt/format.h>

namespace yarvo::net {

FramingError FramingError::too_large(uint64_t length, uint64_t max) {
  return FramingError{Kind::TooLarge, length, max, {}};
}

FramingError FramingError::from_io(IoError error) {
  return FramingError{Kind::Io, 0, 0, std::move(error)};
}

std::string FramingError::message() const {
  if (is_too_large()) {
    return fmt::format("frame length {} exceeds the maximum of {} bytes", length, max);
  }
  // Any error that is not TooLarge is formatted as an I/O error.
  return fmt::format("io error: {}", io.message());
}

namespace framing {
std::expected<std::vector<uint8_t>, FramingError> read_frame_with_max(Reader& stream,
                                                                      uint32_t max) {
  uint8_t header[4];
  if (auto r = read_exact(stream, header); !r)
    return std::unexpected(FramingError::from_io(r.error()));
  uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                    (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  // The length is checked before the payload buffer is allocated, so a header never causes more
  // than `max` bytes to be allocated.
  if (length > max) return std::unexpected(FramingError::too_large(length, max));
  std::vector<uint8_t> payload(length);
  // An empty frame is the header alone, so there is no second read.
  if (length == 0) return payload;
  if (auto r = read_exact(stream, payload); !r)
    return std::unexpected(FramingError::from_io(r.error()));
  return payload;
}

std::expected<void, FramingError> write_frame_with_max(Writer& stream,
                                                       std::span<const uint8_t> payload,
                                                       uint32_t max) {
  if (payload.size() > max) {
    return std::unexpected(FramingError::too_large(payload.size(), max));
  }
  // This cannot truncate: the size was just checked to be at most `max`, which is a uint32_t.
  auto n = static_cast<uint32_t>(payload.size());
  const uint8_t header[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  if (auto r = stream.write_all(header); !r)
    return std::unexpected(FramingError::from_io(r.error()));
  // A zero-length frame is written as the header alone.
  if (payload.empty()) return {};
  if (auto r = stream.write_all(payload); !r)
    return std::unexpected(FramingError::from_io(r.error()));
  return {};
}

}  // namespace framing
}  // namespace yarvo::net
