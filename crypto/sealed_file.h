// Whole-file reading and in-place writing for the small passphrase-sealed files that hold the
// identity and stored secrets. A write opens the file with create and truncate (a new file gets
// mode 0600, an existing one keeps its permissions), writes everything and syncs it to stable
// storage; there is no temporary file and no rename. Failures carry the path they concern and
// the OS error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "crypto/secret_bytes.h"

namespace yarvo::crypto::sealed_file {

// Larger files are refused before anything is allocated; sealed files here are a few hundred
// bytes.
inline constexpr uintmax_t kMaxFileBytes = 64u << 20;

struct FileError {
  std::filesystem::path path;
  std::error_code code;
};

// The file's whole content (in a wiping holder: passphrase files are read here too), or an
// empty optional when the file does not exist.
[[nodiscard]] std::expected<std::optional<SecretBytes>, FileError> read_whole(
    const std::filesystem::path& path);

// Creates the parent directory and its missing ancestors (a failure names the parent), then
// writes `content` in place (a failure names the file).
[[nodiscard]] std::expected<void, FileError> write_in_place(const std::filesystem::path& path,
                                                            std::span<const uint8_t> content);

}  // namespace yarvo::crypto::sealed_file
