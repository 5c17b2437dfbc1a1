// Payload files: the received bytes of each inbound item in a file of its own, "{id}.bin" in the
// payload directory, either raw or as framed units (4-byte big-endian length, then the bytes).
// The directory is created 0700 and files 0600: they hold received files and messages as they
// arrived. A verified copy writes to an exclusively created temporary file with an unpredictable
// name beside the destination and moves it into place only after the caller's check passed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace yarvo::store {

struct PayloadError {
  enum class Kind { Io, Damaged, InvalidItemId, MalformedUnit };
  Kind kind = Kind::Io;
  std::filesystem::path path;  // Io
  std::error_code error;       // Io
  std::string item_id;         // Damaged, InvalidItemId, MalformedUnit
  uint64_t bytes = 0;          // Damaged: bytes copied
  uint64_t offset = 0;         // MalformedUnit: where the unit starts
  uint64_t declared = 0;       // MalformedUnit: its declared length
  uint64_t remaining = 0;      // MalformedUnit: bytes actually there

  static PayloadError io(std::filesystem::path path, std::error_code error);
  static PayloadError damaged(std::string_view item_id, uint64_t bytes);
  static PayloadError invalid_item_id(std::string_view item_id);
  static PayloadError malformed_unit(std::string_view item_id, uint64_t offset, uint64_t declared,
                                     uint64_t remaining);
  std::string message() const;
};

namespace payload {

constexpr size_t kBufferBytes = 262'144;

using ChunkFn = std::function<void(std::span<const uint8_t>)>;

// The item's file path; the id must name a file (proto::names_a_file).
[[nodiscard]] std::expected<std::filesystem::path, PayloadError> path_for(
    const std::filesystem::path& dir, std::string_view item_id);
// Appends the bytes (creating the directory and file as needed); gives the file's new length.
[[nodiscard]] std::expected<uint64_t, PayloadError> append(const std::filesystem::path& dir,
                                                           std::string_view item_id,
                                                           std::span<const uint8_t> bytes);
// Appends one framed unit in a single write; gives the file's new length.
[[nodiscard]] std::expected<uint64_t, PayloadError> append_framed(const std::filesystem::path& dir,
                                                                  std::string_view item_id,
                                                                  std::span<const uint8_t> unit);
// The whole file; a missing file is empty.
[[nodiscard]] std::expected<std::vector<uint8_t>, PayloadError> read_all(
    const std::filesystem::path& dir, std::string_view item_id);
// Hands the file to `on_chunk` in pieces of at most kBufferBytes; gives the total.
[[nodiscard]] std::expected<uint64_t, PayloadError> read_chunks(const std::filesystem::path& dir,
                                                                std::string_view item_id,
                                                                const ChunkFn& on_chunk);
// The units of a framed file; a unit cut short is MalformedUnit.
[[nodiscard]] std::expected<std::vector<std::vector<uint8_t>>, PayloadError> read_all_framed_units(
    const std::filesystem::path& dir, std::string_view item_id);
// Sets the file's length (cutting back to resume, or zero-extending); a missing file is left so.
[[nodiscard]] std::expected<void, PayloadError> truncate_to(const std::filesystem::path& dir,
                                                            std::string_view item_id,
                                                            uint64_t length);
// Opens the item's file for reading and writing, creating it (and, only when it is missing, the
// payload directory) as needed; the caller owns the descriptor.
[[nodiscard]] std::expected<int, PayloadError> open_for_writing(const std::filesystem::path& dir,
                                                                std::string_view item_id);
// Writes every byte at the offset, repeating interrupted and short writes.
[[nodiscard]] std::expected<void, PayloadError> write_at(int fd, const std::filesystem::path& dir,
                                                         std::string_view item_id,
                                                         std::span<const uint8_t> bytes,
                                                         uint64_t offset);
// The file's length; a missing file has length 0.
[[nodiscard]] std::expected<uint64_t, PayloadError> length(const std::filesystem::path& dir,
                                                           std::string_view item_id);
// Flushes the item's file and the directory entry that names it to stable storage; a missing file
// has nothing to flush.
[[nodiscard]] std::expected<void, PayloadError> sync(const std::filesystem::path& dir,
                                                     std::string_view item_id);
// Deletes the item's file; a missing file is success.
[[nodiscard]] std::expected<void, PayloadError> remove(const std::filesystem::path& dir,
                                                       std::string_view item_id);
// Copies the item's file to `destination`, handing each piece to `on_chunk`, then asks `verify`
// with the total. Only when it answers true is the copy synced and renamed over the destination;
// otherwise (and on any failure) the destination is untouched and no temporary file remains.
[[nodiscard]] std::expected<uint64_t, PayloadError> copy_verified(
    const std::filesystem::path& dir, std::string_view item_id,
    const std::filesystem::path& destination, const ChunkFn& on_chunk,
    const std::function<bool(uint64_t)>& verify);

}  // namespace payload
}  // namespace yarvo::store
