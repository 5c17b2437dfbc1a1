// The lock file that allows one daemon per data directory: an advisory exclusive lock held on
// the open file for the process's life, and two lines of text ("pid=", "port=") for people and
// scripts. The file is never truncated before the lock is held and never removed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/fd.h"

namespace yarvo::daemon {

class LockFile {
 public:
  enum class ErrorKind { Open, AlreadyRunning, Write };
  struct Error {
    ErrorKind kind;
    std::error_code code;  // the system error (none for AlreadyRunning)
  };

  // Opens (creating it when missing, mode 0666 before the umask), locks without waiting, then
  // rewrites the content.
  [[nodiscard]] static std::expected<LockFile, Error> acquire(const std::filesystem::path& path,
                                                              uint16_t port);

  LockFile(LockFile&& other) noexcept = default;
  LockFile& operator=(LockFile&&) = delete;

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  base::Fd fd_;
};

}  // namespace yarvo::daemon
