/*
 * Acquires the daemon's lock file by opening or creating it, taking an exclusive flock without
 * waiting, and only then rewriting its content as "pid=" and "port=" lines. The descriptor lives
 * in the returned LockFile, so the lock lasts as long as that object. On each early return after
 * the wrap, the local LockFile is destroyed, which closes the descriptor and drops any lock it
 * held.
 */
#include "daemon/lock_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"
#include "proto/encoding.h"

namespace yarvo::daemon {

std::expected<LockFile, LockFile::Error> LockFile::acquire(const std::filesystem::path& path,
                                                           uint16_t port) {
  // A new lock file is owner-only whatever the umask; an existing one keeps its mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // A file created here with O_EXCL gets fchmod to 0600 whatever the umask. On EEXIST the file is
  // reopened without O_CREAT, so an existing file keeps the mode it already had.
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(Error{ErrorKind::Open, {errno, std::system_category()}});
  // Wrapping the descriptor at once means every later failure path closes it.
  LockFile lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(Error{ErrorKind::AlreadyRunning, {}});
  }
  const std::string text = fmt::format("pid={}\nport={}\n", ::getpid(), port);
  // Truncation comes only after the lock is held, so a refused second holder never touches the
  // content. The lseek back to offset 0 makes the write start at the top of the file.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    return std::unexpected(Error{ErrorKind::Write, {errno, std::system_category()}});
  }
  if (auto written = base::write_all(fd, proto::as_bytes(text)); !written) {
    return std::unexpected(Error{ErrorKind::Write, written.error()});
  }
  return lock;
}

}  // namespace yarvo::daemon
