#include "crypto/sealed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/io.h"

namespace yarvo::crypto::sealed_file {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<std::optional<SecretBytes>, FileError> read_whole(const std::filesystem::path& path) {
  auto fail = [&](std::error_code code) { return std::unexpected(FileError{path, code}); };
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<SecretBytes>();
    return fail(last_error());
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_error());
  if (S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > kMaxFileBytes) {
    return fail(std::make_error_code(std::errc::file_too_large));
  }

  // Read straight into the holder, so no copy of the bytes is left behind.
  SecretBytes content;
  if (S_ISREG(st.st_mode)) content.reserve(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (used > kMaxFileBytes) return fail(std::make_error_code(std::errc::file_too_large));
      content.resize(used + 4096);
    }
    ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  content.resize(used);
  if (used > kMaxFileBytes) return fail(std::make_error_code(std::errc::file_too_large));
  return std::optional<SecretBytes>(std::move(content));
}

std::expected<void, FileError> write_in_place(const std::filesystem::path& path,
                                              std::span<const uint8_t> content) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(FileError{parent, ec});
  }

  auto fail = [&](std::error_code code) { return std::unexpected(FileError{path, code}); };
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(last_error());
  if (auto written = base::write_all(fd.get(), content); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (auto closed = fd.close(); !closed) return fail(closed.error());
  return {};
}

}  // namespace yarvo::crypto::sealed_file
