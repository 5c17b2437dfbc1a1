/*
 * Opens a file for read_file and reads from it. A missing file becomes an empty result. For a
 * regular file, the size from fstat is recorded and checked against the limit before anything is
 * read.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace yarvo::base::detail {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<std::optional<OpenedFile>, std::error_code> open_to_read(
    const std::filesystem::path& path, uintmax_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // Only ENOENT counts as absent; every other open failure keeps its errno.
    if (errno == ENOENT) return std::optional<OpenedFile>();
    return std::unexpected(last_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  OpenedFile file{std::move(fd), std::nullopt};
  if (S_ISREG(st.st_mode)) {
    file.regular_size = static_cast<uintmax_t>(st.st_size);
    if (*file.regular_size > max_bytes) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
  }
  return std::optional<OpenedFile>(std::move(file));
}

std::expected<size_t, std::error_code> read_some(int fd, std::span<uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    // Only EINTR retries the read. A return of 0 reaches the caller as end of file.
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

}  // namespace yarvo::base::detail
