/*
 * Keeps each item's payload as a file named from the item id plus ".bin" inside a payload
 * directory, with owner-only permissions on what it creates. Bytes arrive by appending, either raw
 * or as units prefixed with a four-byte big-endian length, or by positional writes through a
 * descriptor from open_for_writing. They leave by whole reads, chunked reads, framed-unit parsing
 * or copy_verified. A missing payload file reads as empty, and truncate_to, sync and remove treat
 * it as nothing to do. copy_verified writes into an exclusive temporary file beside the
 * destination, then renames it over the destination once verify accepts the byte count and the
 * data is flushed.
 */
#include "store/payload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "base/fd.h"
#include "base/io.h"
#include "proto/ids.h"
#include "proto/uuid.h"

namespace yarvo::store {

// Each factory fills only the fields that its kind's message uses; message() reads them by kind.
PayloadError PayloadError::io(std::filesystem::path path, std::error_code error) {
  PayloadError e;
  e.kind = Kind::Io;
  e.path = std::move(path);
  e.error = error;
  return e;
}

PayloadError PayloadError::damaged(std::string_view item_id, uint64_t bytes) {
  PayloadError e;
  e.kind = Kind::Damaged;
  e.item_id = item_id;
  e.bytes = bytes;
  return e;
}

PayloadError PayloadError::invalid_item_id(std::string_view item_id) {
  PayloadError e;
  e.kind = Kind::InvalidItemId;
  e.item_id = item_id;
  return e;
}

PayloadError PayloadError::malformed_unit(std::string_view item_id, uint64_t offset,
                                          uint64_t declared, uint64_t remaining) {
  PayloadError e;
  e.kind = Kind::MalformedUnit;
  e.item_id = item_id;
  e.offset = offset;
  e.declared = declared;
  e.remaining = remaining;
  return e;
}

std::string PayloadError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("io error at {}: {}", path.string(), error.message());
    case Kind::Damaged:
      return fmt::format(
          "the stored payload for {} is damaged \u2014 {} bytes are present but they do not "
          "match what was received",
          item_id, bytes);
    case Kind::InvalidItemId:
      return fmt::format("item id {} is not a valid payload file name",
                         proto::debug_quoted(item_id));
    case Kind::MalformedUnit:
      return fmt::format(
          "payload for {} is malformed: a framed unit at byte {} declares {} bytes but only {} "
          "remain",
          item_id, offset, declared, remaining);
  }
  // Reached only for a kind outside the enumerators.
  return {};
}

namespace payload {
namespace {

namespace fs = std::filesystem;

// Directories and files are readable and writable by the owner only.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Must be called right after the failing call, before anything else can change errno.
std::error_code last_errno() { return {errno, std::generic_category()}; }

// Guards the temporary file of a copy: removed on release unless the copy was committed.
struct PartialFile {
  fs::path path;
  bool committed = false;
  // The destructor removes the temporary file unless committed was set, so any early return from
  // copy_verified leaves no partial file behind.
  ~PartialFile() {
    if (!committed) ::unlink(path.c_str());
  }
};

// mkdir -p with owner-only permissions on every directory it creates.
std::expected<void, PayloadError> make_dirs(const fs::path& dir) {
  fs::path prefix;
  // Each prefix of the path is created in turn. EEXIST is accepted, so directories that already
  // exist keep their own permissions.
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return std::unexpected(PayloadError::io(dir, last_errno()));
    }
  }
  // A plain file at that path also gives EEXIST, so the final path is checked to be a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(PayloadError::io(dir, last_errno()));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(PayloadError::io(dir, std::make_error_code(std::errc::not_a_directory)));
  }
  return {};
}

// One read, repeated while interrupted.
ssize_t read_some(int fd, uint8_t* buf, size_t len) {
  // A read interrupted by a signal is retried; any other error, or a short read, is returned as it
  // is.
  while (true) {
    ssize_t n = ::read(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Opens for reading; nullopt inside when the file (or its directory) does not exist.
std::expected<std::optional<int>, PayloadError> open_existing(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd >= 0) return std::optional<int>(fd);
  // Only ENOENT means absent; any other failure, such as a permission error, is an IO error.
  if (errno == ENOENT) return std::optional<int>();
  return std::unexpected(PayloadError::io(path, last_errno()));
}

// The most of the item id that a temporary name carries: with ".yarvo-", the dot, the 36-character
// random part and ".part" it fills a 255-byte file name exactly. The random part alone makes the
// name unique; the id only tells a reader of the directory whose copy it is, so a longer id (one
// the receiver accepts can be up to 251 bytes) is cut.
constexpr size_t kIdBytesInTemporaryName = 255 - (7 + 1 + 36 + 5);

// A new temporary file beside `destination`, created exclusively under an unpredictable name, so
// that neither a concurrent save of the same item nor a link planted in the directory can take
// over the write.
std::expected<std::pair<fs::path, int>, PayloadError> create_temporary(const fs::path& destination,
                                                                       std::string_view item_id) {
  // A bare destination name has an empty parent, so the temporary is made in the current
  // directory.
  fs::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  // The id is cut to kIdBytesInTemporaryName (206) bytes so that the whole name fits in 255 bytes.
  const std::string_view hint = item_id.substr(0, kIdBytesInTemporaryName);
  fs::path path;
  // Up to eight random names are tried, retrying only when a name already exists. Any other error
  // ends the loop, and the error reports the last name tried.
  for (int attempt = 0; attempt < 8; ++attempt) {
    path = parent / fmt::format(".yarvo-{}.{}.part", hint, proto::uuid::new_v4());
    // O_EXCL refuses an existing file and O_NOFOLLOW a symbolic link at the name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0) return std::make_pair(path, fd);
    if (errno != EEXIST) break;
  }
  return std::unexpected(PayloadError::io(path, last_errno()));
}

}  // namespace

std::expected<fs::path, PayloadError> path_for(const fs::path& dir, std::string_view item_id) {
  // The id is checked before it becomes part of a path; an id that names_a_file rejects never
  // reaches the file system.
  if (!proto::names_a_file(item_id)) return std::unexpected(PayloadError::invalid_item_id(item_id));
  return dir / fmt::format("{}.bin", item_id);
}

std::expected<uint64_t, PayloadError> append(const fs::path& dir, std::string_view item_id,
                                             std::span<const uint8_t> bytes) {
  // The directory is ensured on every append, so the first append for an item also creates it.
  if (auto made = make_dirs(dir); !made) return std::unexpected(made.error());
  auto path = path_for(dir, item_id);
  if (!path) return std::unexpected(path.error());
  // O_APPEND puts each write at the current end of the file, which is created if missing.
  base::Fd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return std::unexpected(PayloadError::io(*path, last_errno()));
  if (auto written = base::write_all(fd.get(), bytes); !written) {
    return std::unexpected(PayloadError::io(*path, written.error()));
  }
  struct stat st {};
  // Returns the file's whole length after the write, not the bytes written: a 10-byte file plus 5
  // bytes gives 15.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(PayloadError::io(*path, last_errno()));
  return static_cast<uint64_t>(st.st_size);
}

std::expected<uint64_t, PayloadError> append_framed(const fs::path& dir, std::string_view item_id,
                                                    std::span<const uint8_t> unit) {
  // The length must fit the 32-bit prefix. A larger unit is refused before anything is written,
  // with the directory as the error path.
  if (unit.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(PayloadError::io(dir, std::make_error_code(std::errc::value_too_large)));
  }
  std::vector<uint8_t> framed(4 + unit.size());
  auto n = static_cast<uint32_t>(unit.size());
  // Big-endian prefix: a 300-byte unit gets 00 00 01 2C before its bytes.
  framed[0] = static_cast<uint8_t>(n >> 24);
  framed[1] = static_cast<uint8_t>(n >> 16);
  framed[2] = static_cast<uint8_t>(n >> 8);
  framed[3] = static_cast<uint8_t>(n);
  std::copy(unit.begin(), unit.end(), framed.begin() + 4);
  // Prefix and unit go to append as one buffer, so the returned length includes the four prefix
  // bytes.
  return append(dir, item_id, framed);
}

std::expected<std::vector<uint8_t>, PayloadError> read_all(const fs::path& dir,
                                                           std::string_view item_id) {
  std::vector<uint8_t> out;
  // A missing file gives an empty vector.
  auto total = read_chunks(dir, item_id, [&](std::span<const uint8_t> piece) {
    out.insert(out.end(), piece.begin(), piece.end());
  });
  if (!total) return std::unexpected(total.error());
  return out;
}

std::expected<uint64_t, PayloadError> read_chunks(const fs::path& dir, std::string_view item_id,
                                                  const ChunkFn& on_chunk) {
  auto path = path_for(dir, item_id);
  if (!path) return std::unexpected(path.error());
  auto opened = open_existing(*path, O_RDONLY);
  if (!opened) return std::unexpected(opened.error());
  // A missing file reads as zero bytes without calling on_chunk.
  if (!*opened) return uint64_t{0};
  base::Fd fd(**opened);
  std::vector<uint8_t> buf(kBufferBytes);
  uint64_t total = 0;
  while (true) {
    ssize_t n = read_some(fd.get(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(PayloadError::io(*path, last_errno()));
    if (n == 0) return total;
    // on_chunk gets a view into the reused buffer, valid only during the call; it must copy
    // whatever it keeps.
    on_chunk(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
}

std::expected<std::vector<std::vector<uint8_t>>, PayloadError> read_all_framed_units(
    const fs::path& dir, std::string_view item_id) {
  auto bytes = read_all(dir, item_id);
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<std::vector<uint8_t>> units;
  const std::vector<uint8_t>& b = *bytes;
  uint64_t offset = 0;
  while (offset < b.size()) {
    uint64_t left = b.size() - offset;
    // Fewer than four bytes left cannot hold a prefix, so the error reports the four needed and
    // what remains. For example, 2 stray bytes at offset 9 give declared 4, remaining 2.
    if (left < 4) return std::unexpected(PayloadError::malformed_unit(item_id, offset, 4, left));
    uint64_t n = uint64_t{b[offset]} << 24 | uint64_t{b[offset + 1]} << 16 |
                 uint64_t{b[offset + 2]} << 8 | uint64_t{b[offset + 3]};
    // Comparing with left - 4 rather than offset + 4 + n avoids overflow from a huge declared
    // length. For example, 10 declared with 6 bytes after the prefix gives malformed_unit(offset,
    // 10, 6).
    if (left - 4 < n) {
      return std::unexpected(PayloadError::malformed_unit(item_id, offset, n, left - 4));
    }
    units.emplace_back(b.begin() + static_cast<ptrdiff_t>(offset + 4),
                       b.begin() + static_cast<ptrdiff_t>(offset + 4 + n));
    // An empty file yields no units; a well-formed file ends with offset exactly at its size.
    offset += 4 + n;
  }
  return units;
}

std::expected<void, PayloadError> truncate_to(const fs::path& dir, std::string_view item_id,
                                              uint64_t length) {
  auto path = path_for(dir, item_id);
  if (!path) return std::unexpected(path.error());
  auto opened = open_existing(*path, O_WRONLY);
  if (!opened) return std::unexpected(opened.error());
  // Truncating a missing payload succeeds without creating it.
  if (!*opened) return {};
  base::Fd fd(**opened);
  // off_t is signed, so a length above its maximum is refused rather than cast to a negative
  // value.
  if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(
        PayloadError::io(*path, std::make_error_code(std::errc::file_too_large)));
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) {
    return std::unexpected(PayloadError::io(*path, last_errno()));
  }
  return {};
}

std::expected<int, PayloadError> open_for_writing(const fs::path& dir, std::string_view item_id) {
  auto path = path_for(dir, item_id);
  if (!path) return std::unexpected(path.error());
  // Read-write without O_APPEND or O_TRUNC, so positional writes land inside existing content; the
  // caller owns and closes the returned descriptor.
  constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC;
  int fd = ::open(path->c_str(), kFlags, kFileMode);
  // The directory is made only when the first open fails for lack of it, which spares later opens
  // the mkdir calls.
  if (fd < 0 && errno == ENOENT) {
    if (auto made = make_dirs(dir); !made) return std::unexpected(made.error());
    fd = ::open(path->c_str(), kFlags, kFileMode);
  }
  if (fd < 0) return std::unexpected(PayloadError::io(*path, last_errno()));
  return fd;
}

std::expected<void, PayloadError> write_at(int fd, const fs::path& dir, std::string_view item_id,
                                           std::span<const uint8_t> bytes, uint64_t offset) {
  if (auto written = base::write_all_at(fd, bytes, offset); !written) {
    // The path in the error is built from dir and item id only for the message; the bytes go
    // wherever fd points.
    return std::unexpected(PayloadError::io(dir / fmt::format("{}.bin", item_id), written.error()));
  }
  return {};
}

std::expected<uint64_t, PayloadError> length(const fs::path& dir, std::string_view item_id) {
  auto path = path_for(dir, item_id);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  // A missing file has length zero, as it does for the readers.
  if (::stat(path->c_str(), &st) == 0) return static_cast<uint64_t>(st.st_size);
  if (errno == ENOENT) return uint64_t{0};
  return std::unexpected(PayloadError::io(*path, last_errno()));
}

std::expected<void, PayloadError> sync(const fs::path& dir, std::string_view item_id) {
  auto path = path_for(dir, item_id);
  if (!path) return std::unexpected(path.error());
  auto opened = open_existing(*path, O_RDONLY);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return {};
  base::Fd file(**opened);
  // fdatasync flushes the file's data and the metadata needed to read it back.
  if (::fdatasync(file.get()) != 0) return std::unexpected(PayloadError::io(*path, last_errno()));
  // A file created since the directory was last flushed is only reachable after a crash once the
  // directory's own entry for it is on disk too.
  base::Fd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return std::unexpected(PayloadError::io(dir, last_errno()));
  if (::fsync(directory.get()) != 0) return std::unexpected(PayloadError::io(dir, last_errno()));
  return {};
}

std::expected<void, PayloadError> remove(const fs::path& dir, std::string_view item_id) {
  auto path = path_for(dir, item_id);
  if (!path) return std::unexpected(path.error());
  // Unlinking an absent file counts as success, so remove can be repeated.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(PayloadError::io(*path, last_errno()));
  }
  return {};
}

std::expected<uint64_t, PayloadError> copy_verified(const fs::path& dir, std::string_view item_id,
                                                    const fs::path& destination,
                                                    const ChunkFn& on_chunk,
                                                    const std::function<bool(uint64_t)>& verify) {
  auto source = path_for(dir, item_id);
  if (!source) return std::unexpected(source.error());
  // The temporary sits beside the destination, so the final rename stays inside one directory.
  auto created = create_temporary(destination, item_id);
  if (!created) return std::unexpected(created.error());
  // guard is declared before out, so on an early return the descriptor is closed first and the
  // temporary is unlinked after.
  PartialFile guard{created->first};
  base::Fd out(created->second);

  auto opened = open_existing(*source, O_RDONLY);
  if (!opened) return std::unexpected(opened.error());
  uint64_t total = 0;
  // A missing source copies nothing and leaves total at 0 for verify to judge.
  if (*opened) {
    base::Fd in(**opened);
    std::vector<uint8_t> buf(kBufferBytes);
    while (true) {
      ssize_t n = read_some(in.get(), buf.data(), buf.size());
      if (n < 0) return std::unexpected(PayloadError::io(*source, last_errno()));
      if (n == 0) break;
      std::span<const uint8_t> piece(buf.data(), static_cast<size_t>(n));
      // on_chunk sees each piece before it is written out, and the piece is valid only during the
      // call.
      on_chunk(piece);
      if (auto written = base::write_all(out.get(), piece); !written) {
        return std::unexpected(PayloadError::io(guard.path, written.error()));
      }
      total += static_cast<uint64_t>(n);
    }
  }
  // verify gets only the byte count. A false result becomes Damaged, and the guard removes the
  // temporary.
  if (!verify(total)) return std::unexpected(PayloadError::damaged(item_id, total));
  // The data is flushed and the close is checked before the rename, so the destination name is
  // only given to a fully written file.
  if (::fsync(out.get()) != 0) return std::unexpected(PayloadError::io(guard.path, last_errno()));
  if (auto closed = out.close(); !closed) {
    return std::unexpected(PayloadError::io(guard.path, closed.error()));
  }
  // rename replaces any existing destination in one step.
  if (::rename(guard.path.c_str(), destination.c_str()) != 0) {
    return std::unexpected(PayloadError::io(destination, last_errno()));
  }
  // Set only after the rename succeeds; on any earlier failure the guard unlinks the temporary.
  guard.committed = true;
  return total;
}

}  // namespace payload
}  // namespace yarvo::store
