/*
 * Implements the two outbound sources by passing a path to staged::open_source and wrapping the
 * concrete SourceReader in a core::ContentReader pointer. FilePathSource uses the key itself as
 * the path. StoreBackedSource first resolves the item id to its stored source path through its own
 * connection.
 */
#include "daemon/file_source.h"

#include <cerrno>

#include "daemon/staged.h"
#include "store/outbound.h"

namespace yarvo::daemon {

namespace {

std::expected<std::unique_ptr<core::ContentReader>, base::IoError> boxed(
    std::expected<SourceReader, base::IoError> reader) {
  if (!reader) return std::unexpected(reader.error());
  return std::make_unique<SourceReader>(std::move(*reader));
}

}  // namespace

std::expected<std::unique_ptr<core::ContentReader>, base::IoError> FilePathSource::open(
    std::string_view key) {
  return boxed(staged::open_source(key, identity_, staging_dir_));
}

bool FilePathSource::is_kept_copy(std::string_view key) const {
  return staged::is_staged(key, staging_dir_);
}

std::expected<std::unique_ptr<core::ContentReader>, base::IoError> StoreBackedSource::open(
    std::string_view key) {
  auto item = store::outbound::get(conn_, key);
  if (!item) return std::unexpected(other_io_error(item.error().message()));
  // The outer expected reports a failed query. An empty inner optional means the query ran but
  // found no row, and only that case becomes ENOENT.
  if (!*item) {
    base::IoError not_found = base::IoError::from_errno(ENOENT);
    not_found.text = "unknown outbound item";
    return std::unexpected(not_found);
  }
  return boxed(staged::open_source((*item)->source_path, identity_, staging_dir_));
}

}  // namespace yarvo::daemon
