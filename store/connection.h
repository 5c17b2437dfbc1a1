// Opening the daemon's database: one connection per thread, configured the same way on every
// open (foreign keys on, write-ahead log, 5-second busy timeout, normal syncing) and migrated to
// the current schema before it is handed out.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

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
[[nodiscard]] std::expected<Connection, OpenError> open(const std::filesystem::path& path);

// Applies the connection settings in order, then the migrations.
[[nodiscard]] std::expected<void, OpenError> configure(Connection& conn);

// One transaction whose commit is on stable storage when `commit` returns; the connection's other
// commits reach it only at checkpoints. Released without a commit, it rolls back. Either way the
// connection returns to its ordinary syncing.
class SyncedTransaction {
 public:
  [[nodiscard]] static std::expected<SyncedTransaction, DbError> begin(Connection& conn);
  SyncedTransaction(SyncedTransaction&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), transaction_(std::move(other.transaction_)) {}
  SyncedTransaction& operator=(SyncedTransaction&&) = delete;
  ~SyncedTransaction();

  [[nodiscard]] std::expected<void, DbError> commit();

 private:
  SyncedTransaction(Connection& conn, Transaction transaction)
      : conn_(&conn), transaction_(std::move(transaction)) {}

  Connection* conn_;  // null once committed or rolled back
  Transaction transaction_;
};

}  // namespace connection
}  // namespace yarvo::store
