/*
 * MemoryReader serves reads from a byte buffer it owns, tracking its own position. FileReader
 * wraps a read-only POSIX descriptor and turns errno into IoError. TestSource chooses between them
 * by key: content registered in memory wins, and any other key is opened as a file path. Every
 * open returns a new reader with its own position.
 */
#include "tests/support/readers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace yarvo::support {

std::expected<size_t, base::IoError> MemoryReader::read(std::span<uint8_t> dst) {
  // Clamps the position because seek accepts any offset. With 10 bytes of content and the position
  // at 15, start is 10 and n is 0, so the read reports 0 bytes, as at end of file.
  uint64_t start = std::min<uint64_t>(pos_, content_.size());
  size_t n = static_cast<size_t>(std::min<uint64_t>(content_.size() - start, dst.size()));
  if (n > 0) std::memcpy(dst.data(), content_.data() + start, n);
  // Advancing by the bytes actually copied lets a read after a short read continue where it
  // stopped.
  pos_ = start + n;
  return n;
}

std::expected<uint64_t, base::IoError> MemoryReader::seek(uint64_t offset) {
  // No bound check here; an offset past the end is only clamped at the next read.
  pos_ = offset;
  return pos_;
}

std::expected<uint64_t, base::IoError> MemoryReader::seek_end() {
  pos_ = content_.size();
  return pos_;
}

std::expected<std::unique_ptr<FileReader>, base::IoError> FileReader::open(
    const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited across exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
  // The constructor is private, so std::make_unique cannot reach it and plain new is used.
  return std::unique_ptr<FileReader>(new FileReader(fd));
}

FileReader::~FileReader() { ::close(fd_); }

std::expected<size_t, base::IoError> FileReader::read(std::span<uint8_t> dst) {
  // May return fewer bytes than asked for, and 0 at end of file; callers loop until they get 0.
  ssize_t n = ::read(fd_, dst.data(), dst.size());
  if (n < 0) return std::unexpected(base::IoError::from_errno(errno));
  return static_cast<size_t>(n);
}

std::expected<uint64_t, base::IoError> FileReader::seek(uint64_t offset) {
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  if (r < 0) return std::unexpected(base::IoError::from_errno(errno));
  return static_cast<uint64_t>(r);
}

std::expected<uint64_t, base::IoError> FileReader::seek_end() {
  off_t r = ::lseek(fd_, 0, SEEK_END);
  if (r < 0) return std::unexpected(base::IoError::from_errno(errno));
  return static_cast<uint64_t>(r);
}

// The map's transparent comparator lets the string_view key be looked up without building a
// string. The stored bytes are passed by value, so each MemoryReader gets its own copy.
std::expected<std::unique_ptr<core::ContentReader>, base::IoError> TestSource::open(
    std::string_view key) {
  if (auto it = memory_.find(key); it != memory_.end()) {
    return std::make_unique<MemoryReader>(it->second);
  }
  auto file = FileReader::open(std::string(key));
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<core::ContentReader>(std::move(*file));
}

}  // namespace yarvo::support
