// The few file-system steps that start-up and the configuration writer share: reading a whole
// text file that may be missing, and creating the data directory so that only its owner can
// enter it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace yarvo::daemon::files {

// The whole file as UTF-8 text; none when it does not exist. Any other failure, text that is not
// valid UTF-8 included, is the error's text.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_text(
    const std::filesystem::path& path);

// Replaces the file's content as one step: the text goes to a new owner-only file in the same
// directory, is synced, and is renamed over the path, whose directory is then synced. A reader sees
// the old file or the new one, never a part; after a crash, one of the two is in place. The
// replaced file's mode is not kept: the new one is 0600. The error is the failed step's text.
[[nodiscard]] std::expected<void, std::string> replace_privately(const std::filesystem::path& path,
                                                                 std::string_view text);

// Creates the directory and every missing parent with mode 0700 (before the umask). Directories
// that exist already are left as they are.
[[nodiscard]] std::expected<void, std::error_code> create_private_dirs(
    const std::filesystem::path& dir);

}  // namespace yarvo::daemon::files
