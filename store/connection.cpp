#include "store/connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yarvo::store {

std::string OpenError::message() const {
  switch (kind) {
    case Kind::Open:
      return fmt::format("failed to open database: {}", error.message());
    case Kind::Migrate:
      return fmt::format("failed to apply migrations: {}", migration.message());
  }
  return {};
}

namespace connection {
namespace {

constexpr const char* kOrdinarySync = "PRAGMA synchronous = NORMAL";

// Creates a missing database file as owner-only, whatever the umask: the library creates its log
// and shared-memory files with the database file's mode, so they are private too. An existing
// file keeps its mode; names the library reads as special (memory databases, URIs) are left
// alone, and any failure here is left for the library to report.
void create_private(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

std::expected<Connection, OpenError> open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(
        OpenError::open(DbError{SQLITE_CANTOPEN, "the path holds a NUL character"}));
  }
  create_private(native);
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(native.c_str(), &db, flags, nullptr);
  Connection conn(db);
  if (rc != SQLITE_OK) {
    if (db == nullptr) {
      return std::unexpected(OpenError::open(DbError{rc, sqlite3_errstr(rc)}));
    }
    return std::unexpected(OpenError::open(conn.last_error()));
  }
  if (auto configured = configure(conn); !configured) {
    return std::unexpected(configured.error());
  }
  return conn;
}

std::expected<void, OpenError> configure(Connection& conn) {
  // The busy timeout comes first: the journal-mode statement already needs a lock, and while
  // another connection holds it (for instance recovering the log after the last connection
  // closed) a connection without a timeout would fail at once with "database is locked".
  if (int rc = sqlite3_busy_timeout(conn.handle(), kBusyTimeoutMillis); rc != SQLITE_OK) {
    return std::unexpected(OpenError::open(conn.last_error()));
  }
  if (auto r = conn.execute_batch("PRAGMA foreign_keys = ON"); !r) {
    return std::unexpected(OpenError::open(r.error()));
  }
  if (auto r = conn.execute_batch("PRAGMA journal_mode = WAL"); !r) {
    return std::unexpected(OpenError::open(r.error()));
  }
  // The receiver records its progress while a transfer runs: in WAL mode, NORMAL keeps the
  // database consistent after a crash (only the last commits may be lost, which a resumed transfer
  // tolerates) at a fraction of FULL's cost per commit. Commits that must not be lost go through
  // SyncedTransaction.
  if (auto r = conn.execute_batch(kOrdinarySync); !r) {
    return std::unexpected(OpenError::open(r.error()));
  }
  if (auto migrated = migrate::apply_migrations(conn); !migrated) {
    return std::unexpected(OpenError::migrate(migrated.error()));
  }
  return {};
}

std::expected<SyncedTransaction, DbError> SyncedTransaction::begin(Connection& conn) {
  // FULL syncs the write-ahead log at each commit; it can only be changed outside a transaction.
  if (auto r = conn.execute_batch("PRAGMA synchronous = FULL"); !r)
    return std::unexpected(r.error());
  auto transaction = Transaction::begin(conn, Transaction::Mode::Immediate);
  if (!transaction) {
    (void)conn.execute_batch(kOrdinarySync);
    return std::unexpected(transaction.error());
  }
  return SyncedTransaction(conn, std::move(*transaction));
}

std::expected<void, DbError> SyncedTransaction::commit() {
  auto r = transaction_.commit();
  (void)conn_->execute_batch(kOrdinarySync);
  conn_ = nullptr;
  return r;
}

SyncedTransaction::~SyncedTransaction() {
  if (conn_ == nullptr) return;
  transaction_.rollback();
  (void)conn_->execute_batch(kOrdinarySync);
}

}  // namespace connection
}  // namespace yarvo::store
