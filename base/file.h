// Reading a whole file into a buffer of the caller's type (text, bytes, or a holder that wipes a
// secret), straight into that buffer so that no other copy of the bytes is left behind. A file
// that does not exist is not an error: the result is then empty. Failures keep the operating
// system's error code; a file longer than the caller allows is refused with file_too_large, a
// regular file before anything is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

#include "base/fd.h"

namespace yarvo::base {

namespace detail {

struct OpenedFile {
  Fd fd;
  std::optional<uintmax_t> regular_size;  // for a regular file, its size when opened
};
// nullopt inside when the file does not exist; file_too_large for a regular file over max_bytes.
[[nodiscard]] std::expected<std::optional<OpenedFile>, std::error_code> open_to_read(
    const std::filesystem::path& path, uintmax_t max_bytes);
// One read, repeated while interrupted; 0 at the end of the file.
[[nodiscard]] std::expected<size_t, std::error_code> read_some(int fd, std::span<uint8_t> out);

}  // namespace detail

// Buffer: std::string, std::vector<uint8_t> or anything with reserve, resize, data and size.
template <typename Buffer>
[[nodiscard]] std::expected<std::optional<Buffer>, std::error_code> read_file(
    const std::filesystem::path& path, uintmax_t max_bytes) {
  constexpr size_t kStep = 4096;
  auto opened = detail::open_to_read(path, max_bytes);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<Buffer>();
  const auto too_large = std::make_error_code(std::errc::file_too_large);
  Buffer content;
  if (auto size = (*opened)->regular_size) content.reserve(static_cast<size_t>(*size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (used > max_bytes) return std::unexpected(too_large);
      content.resize(used + kStep);
    }
    auto* data = reinterpret_cast<uint8_t*>(content.data());
    auto n = detail::read_some((*opened)->fd.get(), std::span(data + used, content.size() - used));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    used += *n;
  }
  content.resize(used);
  if (used > max_bytes) return std::unexpected(too_large);
  return std::optional<Buffer>(std::move(content));
}

}  // namespace yarvo::base
