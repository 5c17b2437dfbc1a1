// Content readers and sources for tests: content held in memory, or a file on disk read piece by
// piece, and a source that opens either by key.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/ports.h"

namespace yarvo::support {

class MemoryReader : public core::ContentReader {
 public:
  explicit MemoryReader(core::Bytes content) : content_(std::move(content)) {}
  [[nodiscard]] std::expected<size_t, base::IoError> read(std::span<uint8_t> dst) override;
  std::expected<uint64_t, base::IoError> seek(uint64_t offset) override;
  [[nodiscard]] std::expected<uint64_t, base::IoError> seek_end() override;

 private:
  core::Bytes content_;
  uint64_t pos_ = 0;
};

class FileReader : public core::ContentReader {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<FileReader>, base::IoError> open(
      const std::string& path);
  ~FileReader() override;
  [[nodiscard]] std::expected<size_t, base::IoError> read(std::span<uint8_t> dst) override;
  std::expected<uint64_t, base::IoError> seek(uint64_t offset) override;
  [[nodiscard]] std::expected<uint64_t, base::IoError> seek_end() override;

 private:
  explicit FileReader(int fd) : fd_(fd) {}
  int fd_;
};

// Opens keys added with `add` from memory, and any other key as a file path.
class TestSource : public core::OutboundSource {
 public:
  void add(std::string key, core::Bytes content) { memory_[std::move(key)] = std::move(content); }
  [[nodiscard]] std::expected<std::unique_ptr<core::ContentReader>, base::IoError> open(
      std::string_view key) override;

 private:
  std::map<std::string, core::Bytes, std::less<>> memory_;
};

}  // namespace yarvo::support
