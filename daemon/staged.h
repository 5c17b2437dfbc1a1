// Content of outbound items as the sender reads it. A file directly inside the store's own staging
// directory ("outbound-inline" beside its payload directory) holds inline content that the store
// staged sealed to this machine's own key: it is unsealed whole into memory. Any other path, one
// under a user's directory of the same name included, is an ordinary file, read piece by piece.
// Every consumer (the sender, the content read of the store, sealed-blob export) opens content
// here, so none of them ever sees the sealed copy.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/stream.h"
#include "core/ports.h"
#include "crypto/identity.h"
#include "crypto/secret_bytes.h"

namespace yarvo::daemon {

// The directory name that marks staged inline content.
inline constexpr std::string_view kStagingDirName = "outbound-inline";

// An I/O error of kind "other": what the system has no code for, carried by its text.
base::IoError other_io_error(std::string text);

// An open outbound content: a file read from its current position, or unsealed bytes held in
// memory with a read position (which may lie past the end).
class SourceReader final : public core::ContentReader {
 public:
  // Takes ownership of an open file descriptor.
  static SourceReader file(int fd);
  static SourceReader memory(crypto::SecretBytes content);

  bool is_memory() const { return !fd_.valid(); }
  bool is_regular_file() const override { return regular_; }

  [[nodiscard]] std::expected<size_t, base::IoError> read(std::span<uint8_t> dst) override;
  std::expected<uint64_t, base::IoError> seek(uint64_t offset) override;
  [[nodiscard]] std::expected<uint64_t, base::IoError> seek_end() override;
  // Everything from the current position to the end.
  [[nodiscard]] std::expected<std::vector<uint8_t>, base::IoError> read_to_end();

 private:
  SourceReader(int fd, crypto::SecretBytes content, bool regular)
      : fd_(fd), content_(std::move(content)), regular_(regular) {}

  base::Fd fd_;  // empty: the memory case
  crypto::SecretBytes content_;
  bool regular_ = true;
  uint64_t position_ = 0;
};

namespace staged {

// The staging directory of a store whose payloads live in `payload_dir`.
std::filesystem::path staging_dir_for(const std::filesystem::path& payload_dir);

// True when `path` names a file directly inside `staging_dir`, both taken as the directories they
// really are (dot segments and symbolic links resolved). A directory that cannot be resolved
// holds no staged content.
bool is_staged(std::string_view path, const std::filesystem::path& staging_dir);

// Opens `path`: staged content is read whole and unsealed with this machine's identity (a file
// that does not unseal is "staged content could not be unsealed: {}"); any other path is opened
// for reading, without waiting for a writer when it is a FIFO (the reader then says it is no
// regular file, and nothing should be read from it). A system failure comes back unchanged.
[[nodiscard]] std::expected<SourceReader, base::IoError> open_source(
    std::string_view path, const crypto::Identity& identity,
    const std::filesystem::path& staging_dir);

}  // namespace staged
}  // namespace yarvo::daemon
