// The two outbound content sources of the daemon. FilePathSource opens content by its path; the
// IPC workers use it to hash a file before the item is recorded. StoreBackedSource opens content
// by outbound item id, looking the item's source path up on a database connection of its own;
// the outbox drain uses it. Both open through staged::open_source, so staged inline content comes
// back unsealed. A source and its readers are used by one thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/stream.h"
#include "core/ports.h"
#include "crypto/identity.h"
#include "store/sqlite.h"

namespace yarvo::daemon {

class FilePathSource final : public core::OutboundSource {
 public:
  // Files directly inside `staging_dir` are staged content (staged::is_staged).
  FilePathSource(crypto::Identity identity, std::filesystem::path staging_dir)
      : identity_(std::move(identity)), staging_dir_(std::move(staging_dir)) {}

  // `key` is the content's path.
  [[nodiscard]] std::expected<std::unique_ptr<core::ContentReader>, base::IoError> open(
      std::string_view key) override;
  // A path directly inside the staging directory.
  bool is_kept_copy(std::string_view key) const override;

 private:
  crypto::Identity identity_;
  std::filesystem::path staging_dir_;
};

class StoreBackedSource final : public core::OutboundSource {
 public:
  // Takes an open connection (store::connection::open) that no other object uses.
  StoreBackedSource(store::Connection conn, crypto::Identity identity,
                    std::filesystem::path staging_dir)
      : conn_(std::move(conn)),
        identity_(std::move(identity)),
        staging_dir_(std::move(staging_dir)) {}

  // `key` is an outbound item id. A database failure is an error of kind "other" with the
  // table's error text; an unknown id is "not found" with "unknown outbound item". The item's
  // state is not looked at.
  [[nodiscard]] std::expected<std::unique_ptr<core::ContentReader>, base::IoError> open(
      std::string_view key) override;

 private:
  store::Connection conn_;
  crypto::Identity identity_;
  std::filesystem::path staging_dir_;
};

}  // namespace yarvo::daemon
