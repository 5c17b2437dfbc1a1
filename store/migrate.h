// The schema of the daemon's database and its versioned, forward-only migrations. The version of
// a database is the largest version recorded in `schema_migrations`; each pending migration runs
// in a transaction of its own together with its record, so a failure leaves the database at the
// last migration that committed.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "store/sqlite.h"

namespace yarvo::store {

struct Migration {
  int64_t version;
  std::string_view name;
  std::string_view sql;  // one or more statements separated by semicolons
};

struct MigrateError {
  enum class Kind {
    Database,   // creating the version table, reading the version, beginning/recording/committing
    Migration,  // one migration's script failed
  };
  Kind kind;
  DbError error;
  std::string name;  // Migration only
  int64_t version = 0;

  static MigrateError database(DbError e) { return {Kind::Database, std::move(e), {}, 0}; }
  static MigrateError migration(std::string_view name, int64_t version, DbError e) {
    return {Kind::Migration, std::move(e), std::string(name), version};
  }
  std::string message() const;
};

namespace migrate {

// The ordered migration list; versions ascend by one from 1.
std::span<const Migration> migrations();

// Brings the schema up to the newest migration. Assumes no other connection migrates at the
// same time (the version is read once, outside the migrations' transactions).
[[nodiscard]] std::expected<void, MigrateError> apply_migrations(Connection& conn);

}  // namespace migrate
}  // namespace yarvo::store
