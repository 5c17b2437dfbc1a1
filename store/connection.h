// Opening the daemon's database: one connection per thread, configured the same way on every
// open (foreign keys on, write-ahead log, 5-second busy timeout, normal syncing) and migrated to
// the current schema before it is handed out.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "store/migrate.h"
#include "store/sqlite.h"

namespace yarvo::store {

struct OpenError {
  enum class Kind {
    Open,     // opening or configuring the database failed
    Migrate,  // the migrations failed
  };
  Kind kind;
  DbError error;           // Open
  MigrateError migration;  // Migrate

  static OpenError open(DbError e) {
    return {Kind::Open, std::move(e), MigrateError::database({})};
  }
  static OpenError migrate(MigrateError e) { return {Kind::Migrate, {}, std::move(e)}; }
  std::string message() const;
};

namespace connection {

constexpr int kBusyTimeoutMillis = 5000;

// Opens (creating when missing) the database at `path`, configures and migrates it.
std::expected<Connection, OpenError> open(const std::filesystem::path& path);

// Applies the connection settings in order, then the migrations.
std::expected<void, OpenError> configure(Connection& conn);

}  // namespace connection
}  // namespace yarvo::store
