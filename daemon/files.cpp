/*
 * Implements the shared file-system steps on POSIX calls. read_text reads with no size cap and
 * then checks UTF-8. replace_privately writes a temporary file beside the target, syncs it,
 * renames it over the target and syncs the directory. create_private_dirs walks up to the first
 * existing ancestor and creates the missing directories from the top down.
 */
#include "daemon/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <vector>

#include "base/fd.h"
#include "base/file.h"
#include "base/io.h"
#include "proto/encoding.h"
#include "proto/utf8.h"

namespace yarvo::daemon::files {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

std::expected<std::optional<std::string>, std::string> read_text(
    const std::filesystem::path& path) {
  auto read = base::read_file<std::string>(path, std::numeric_limits<uintmax_t>::max());
  if (!read) return std::unexpected(read.error().message());
  if (!*read) return std::optional<std::string>();
  std::string text = std::move(**read);
  if (!proto::utf8::is_valid(text)) return std::unexpected("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string> replace_privately(const std::filesystem::path& path,
                                                   std::string_view text) {
  // The temporary sits in the target's directory, so the rename stays on one file system and
  // replaces the file in a single step.
  std::string temp = path.string() + ".tmp-XXXXXX";
  base::Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // created 0600, whatever the umask
  if (!fd.valid()) return std::unexpected(errno_text(errno));
  // Every failure after the temporary exists closes it and removes it, so no stray file is left
  // behind.
  auto fail = [&](std::error_code error) {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(error.message());
  };
  if (auto written = base::write_all(fd.get(), proto::as_bytes(text)); !written) {
    return fail(written.error());
  }
  // The fsync before the rename makes the content durable before the new file becomes visible
  // under the path.
  if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0)
    return fail(std::error_code(errno, std::system_category()));
  if (auto closed = fd.close(); !closed) return fail(closed.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  }
  // The rename itself is made durable through the directory.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  base::Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid() || ::fsync(dir_fd.get()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  // For a/b/c with only a present, missing becomes [a/b/c, a/b], and the loop below creates a/b
  // first.
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted, so a directory created at the same moment by someone else does not fail
    // the call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  // The path exists; it must be a directory.
  struct stat st;
  // This also catches a path that existed from the start but is not a directory.
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

}  // namespace yarvo::daemon::files
