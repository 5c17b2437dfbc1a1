/*
 * Reads a sealed file whole into a wiping buffer under the size cap. Writes create the parent
 * directories, open with create and truncate, write all bytes, sync and close, stopping at the
 * first step that fails. Each error carries the path the failing step concerns.
 */
#include "crypto/sealed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/file.h"
#include "base/io.h"

namespace yarvo::crypto::sealed_file {
namespace {

// Reads errno right after the failing call, before anything else can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<std::optional<SecretBytes>, FileError> read_whole(const std::filesystem::path& path) {
  auto content = base::read_file<SecretBytes>(path, kMaxFileBytes);
  if (!content) return std::unexpected(FileError{path, content.error()});
  return std::move(*content);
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
  // Mode 0600 applies only when the file is created; truncation empties an existing file before
  // any new byte is written.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(last_error());
  if (auto written = base::write_all(fd.get(), content); !written) return fail(written.error());
  // Syncing before close means a reported success has the bytes on stable storage.
  if (::fsync(fd.get()) != 0) return fail(last_error());
  // Close is checked too, since it can report a write failure.
  if (auto closed = fd.close(); !closed) return fail(closed.error());
  return {};
}

}  // namespace yarvo::crypto::sealed_file
