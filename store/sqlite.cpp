/*
 * Implements the SQLite wrappers. Statements bind and read with strict storage-class checks, and
 * connections prepare statements and keep up to a fixed number of them by their text. Transactions
 * begin, commit and roll back through execute_batch. A kept statement is handed out with a pointer
 * to its in_use flag; releasing it resets it and clears the flag instead of finalizing it. The
 * connection finalizes all kept statements before closing its handle. Errors carry SQLite's
 * extended code and message, or code 0 with this layer's own wording.
 */
#include "store/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace yarvo::store {
namespace {

// SQLITE_NULL and any unlisted type code are both named "NULL".
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

}  // namespace

DbError DbError::changed_rows(int64_t count) {
  // Code 0 marks the error as this layer's own; a count of 0 reads "Query changed 0 rows".
  return DbError{0, fmt::format("Query changed {} rows", count)};
}

// A moved-from statement holds null and does nothing. A kept one is reset and unbound so it holds
// no lock and no stale values. Its flag is then cleared so prepare_cached may hand it out again.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (kept_in_use_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *kept_in_use_ = false;
}

DbError Statement::last_error() const {
  return DbError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

// A null column name shows as "?". Example: text found in column 4 reads "column 4
// (paired_at_millis) holds TEXT where INTEGER is expected".
DbError Statement::type_error(int column, const char* expected) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return DbError{0, fmt::format("column {} ({}) holds {} where {} is expected", column,
                                name != nullptr ? name : "?",
                                storage_class_name(sqlite3_column_type(stmt_, column)), expected)};
}

std::expected<void, DbError> Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

std::expected<void, DbError> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed string need not outlive the call.
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

std::expected<void, DbError> Statement::bind(int index, std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

std::expected<bool, DbError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other result, such as a busy or constraint failure, becomes the connection's latest error.
  return std::unexpected(last_error());
}

std::expected<std::string, DbError> Statement::text(int column) const {
  // The storage class is checked first, so SQLite never converts the value; NULL or an integer
  // here is an error.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return std::unexpected(type_error(column, "TEXT"));
  }
  // The pointer is fetched before the byte count, the order SQLite requires for the count to match
  // the returned text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr) return std::unexpected(last_error());  // out of memory while converting
  return std::string(p, static_cast<size_t>(n));
}

std::expected<std::optional<std::string>, DbError> Statement::optional_text(int column) const {
  // NULL gives an empty optional; anything else must be TEXT or it fails as text() does.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  return text(column);
}

std::expected<int64_t, DbError> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return std::unexpected(type_error(column, "INTEGER"));
  }
  return sqlite3_column_int64(stmt_, column);
}

std::expected<std::optional<int64_t>, DbError> Statement::optional_integer(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<int64_t>();
  return integer(column);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  // The guard keeps a self-move from closing its own handle. Kept statements are finalized before
  // the handle they belong to is closed.
  if (this != &other) {
    finalize_kept();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

Connection::~Connection() {
  finalize_kept();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::finalize_kept() {
  // Finalizing every kept statement first means close finds none of this map's statements
  // outstanding.
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept->stmt);
  kept_.clear();
}

std::expected<Statement, DbError> Connection::prepare_cached(std::string_view sql) {
  auto found = kept_.find(std::string(sql));
  // A kept statement already in use is not shared; the call falls through and prepares a separate
  // one.
  if (found != kept_.end() && !found->second->in_use) {
    found->second->in_use = true;
    return Statement(db_, found->second->stmt, &found->second->in_use);
  }
  auto fresh = prepare(sql);
  // The fresh statement goes back unkept on a prepare failure, when its text is already kept but
  // busy, or once kMaxKeptStatements texts are kept. Otherwise its handle moves into a new entry
  // that is marked in use.
  if (!fresh || found != kept_.end() || kept_.size() >= kMaxKeptStatements) return fresh;
  auto kept = std::make_unique<Kept>(Kept{fresh->release(), true});
  // The flag's address is taken before the box moves into the map; the box keeps that address
  // fixed.
  bool* in_use = &kept->in_use;
  sqlite3_stmt* stmt = kept->stmt;
  kept_.emplace(std::string(sql), std::move(kept));
  return Statement(db_, stmt, in_use);
}

DbError Connection::last_error() const {
  return DbError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

std::expected<Statement, DbError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Passing the length means `sql` need not be null-terminated.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  // Text that holds only whitespace or comments prepares with SQLITE_OK to a null statement.
  if (stmt == nullptr) return std::unexpected(DbError{0, "the statement text is empty"});
  return Statement(db_, stmt);
}

std::expected<int64_t, DbError> Connection::finish_execute(Statement& stmt) {
  auto row = stmt.step();
  if (!row) return std::unexpected(row.error());
  // A returned row means the statement was a query, which this path refuses; otherwise the count
  // is sqlite3_changes64 for the statement just run.
  if (*row)
    return std::unexpected(DbError{0, "the statement returned a row where none was expected"});
  return sqlite3_changes64(db_);
}

std::expected<void, DbError> Connection::execute_batch(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The message from sqlite3_exec is preferred and freed once copied; without one, the generic
  // text for the result code is used.
  DbError error{sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

// SQLite's autocommit mode is off exactly while a transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::expected<Transaction, DbError> Transaction::begin(Connection& conn, Mode mode) {
  auto begun = conn.execute_batch(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!begun) return std::unexpected(begun.error());
  return Transaction(conn);
}

std::expected<void, DbError> Transaction::commit() {
  auto committed = conn_->execute_batch("COMMIT");
  // After a successful commit autocommit is back on, so rollback only clears conn_. After a failed
  // commit that left the transaction open, it executes ROLLBACK.
  rollback();
  return committed;
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  // ROLLBACK is sent only while a transaction is still open, since SQLite may already have ended
  // it on its own after some errors.
  if (conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace yarvo::store
