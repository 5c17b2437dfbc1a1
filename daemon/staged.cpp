/*
 * Opens outbound content through one reader type that either wraps a file descriptor or holds
 * unsealed bytes in memory. open_source first opens the path without blocking, then is_staged
 * decides by the canonical parent directory whether the file sits directly in the directory that
 * staging_dir_for names. If it does, the whole file is read through read_to_end, unsealed with the
 * identity, and handed back as a memory reader; otherwise the file reader itself is returned, its
 * regular flag fixed by fstat when it was made.
 */
#include "daemon/staged.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "crypto/seal.h"

namespace yarvo::daemon {

// Every such error carries EIO as its code, so callers can tell these cases apart only by the
// text.
base::IoError other_io_error(std::string text) {
  return base::IoError{std::error_code(EIO, std::system_category()), std::move(text)};
}

SourceReader SourceReader::file(int fd) {
  struct stat st {};
  // Regularity is decided once here: a failed fstat counts as not regular, and later reads never
  // check again.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return SourceReader(fd, {}, regular);
}

SourceReader SourceReader::memory(crypto::SecretBytes content) {
  // The -1 leaves the descriptor empty, which is what marks the memory case for every other
  // method.
  return SourceReader(-1, std::move(content), true);
}

std::expected<size_t, base::IoError> SourceReader::read(std::span<uint8_t> dst) {
  if (fd_.valid()) {
    // This is a single read call, so it may return fewer bytes than asked for, and it returns 0 at
    // end of file.
    ssize_t n = ::read(fd_.get(), dst.data(), dst.size());
    if (n < 0) return std::unexpected(base::IoError::from_errno(errno));
    return static_cast<size_t>(n);
  }
  const uint64_t length = content_.size();
  // Clamping covers a position that seek left past the end: with 10 bytes held and position 12,
  // start is 10 and n is 0, so the read reports end of content.
  const uint64_t start = std::min(position_, length);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(length - start, dst.size()));
  std::copy_n(content_.data() + start, n, dst.data());
  position_ += n;
  return n;
}

std::expected<uint64_t, base::IoError> SourceReader::seek(uint64_t offset) {
  if (fd_.valid()) {
    off_t at = ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET);
    if (at < 0) return std::unexpected(base::IoError::from_errno(errno));
    return static_cast<uint64_t>(at);
  }
  position_ = offset;
  return position_;
}

std::expected<uint64_t, base::IoError> SourceReader::seek_end() {
  if (fd_.valid()) {
    off_t at = ::lseek(fd_.get(), 0, SEEK_END);
    if (at < 0) return std::unexpected(base::IoError::from_errno(errno));
    return static_cast<uint64_t>(at);
  }
  position_ = content_.size();
  return position_;
}

std::expected<std::vector<uint8_t>, base::IoError> SourceReader::read_to_end() {
  std::vector<uint8_t> out;
  // A 64 KiB stack buffer is filled and appended over and over; interrupted reads are retried, and
  // a read of 0 ends the loop with everything gathered.
  uint8_t buffer[65'536];
  while (true) {
    auto n = read(buffer);
    if (!n) {
      if (n.error().is_interrupted()) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return out;
    out.insert(out.end(), buffer, buffer + *n);
  }
}

namespace staged {

namespace {

// Opened without blocking, so that a FIFO without a writer does not hold the caller; a regular
// file is then read in the ordinary blocking way.
std::expected<int, base::IoError> open_read_only(const std::string& path) {
  int fd;
  do {
    // The open is retried while a signal interrupts it; any other failure comes back as its errno.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
  struct stat st {};
  // Only a regular file has O_NONBLOCK cleared; a FIFO or any other kind stays non-blocking.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

}  // namespace

std::filesystem::path staging_dir_for(const std::filesystem::path& payload_dir) {
  std::filesystem::path parent = payload_dir.parent_path();
  // For "/data/payloads" this gives "/data/outbound-inline"; a bare "payloads" has no parent, so
  // the result is "payloads/outbound-inline".
  return (parent.empty() ? payload_dir : parent) / kStagingDirName;
}

bool is_staged(std::string_view path, const std::filesystem::path& staging_dir) {
  // Only the parent directory is compared, so a file in a subdirectory of the staging directory is
  // not staged; a bare file name resolves against the current directory.
  std::filesystem::path directory = std::filesystem::path(path).parent_path();
  if (directory.empty()) directory = ".";
  std::error_code ec;
  // canonical needs the directory to exist, so a missing staging directory makes every path count
  // as not staged.
  const std::filesystem::path real = std::filesystem::canonical(directory, ec);
  if (ec) return false;
  const std::filesystem::path own = std::filesystem::canonical(staging_dir, ec);
  if (ec) return false;
  return real == own;
}

std::expected<SourceReader, base::IoError> open_source(std::string_view path,
                                                       const crypto::Identity& identity,
                                                       const std::filesystem::path& staging_dir) {
  const std::string text(path);
  auto fd = open_read_only(text);
  if (!fd) return std::unexpected(fd.error());
  SourceReader reader = SourceReader::file(*fd);
  if (!is_staged(text, staging_dir)) return reader;

  // The descriptor was just opened, so the whole sealed file is read from its start before it is
  // unsealed with the identity's sealing key.
  auto sealed = reader.read_to_end();
  if (!sealed) return std::unexpected(sealed.error());
  auto plain = crypto::seal::open(identity.sealing_identity(), *sealed);
  if (!plain) {
    return std::unexpected(other_io_error(
        fmt::format("staged content could not be unsealed: {}", plain.error().message())));
  }
  return SourceReader::memory(std::move(*plain));
}

}  // namespace staged
}  // namespace yarvo::daemon
