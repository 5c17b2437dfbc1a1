// A thin owner of SQLite handles for the store's modules: one connection, one prepared statement,
// positional binding and strict column readers. A column is read only as the storage class its
// reader names (a NULL or an integer where text is expected is an error, never a conversion), so
// damaged rows surface as errors instead of as made-up values. Failures carry the library's own
// message; the few errors this layer words itself say what was expected.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace yarvo::store {

// An error of the database library (or of this access layer), as text.
struct DbError {
  int code = 0;  // SQLite's extended result code; 0 for errors made by this layer
  std::string text;

  const std::string& message() const { return text; }
  // The error an operation reports when it changed other than the expected number of rows.
  static DbError changed_rows(int64_t count);
};

// A statement in use. One that the connection keeps (see Connection::prepare_cached) is reset and
// handed back when released, so it holds no lock between uses; any other is finalized.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* kept_in_use = nullptr)
      : db_(db), stmt_(stmt), kept_in_use_(kept_in_use) {}
  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        kept_in_use_(std::exchange(other.kept_in_use_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Positional parameters count from 1.
  [[nodiscard]] std::expected<void, DbError> bind(int index, int64_t value);
  std::expected<void, DbError> bind(int index, int value) {
    return bind(index, static_cast<int64_t>(value));
  }
  [[nodiscard]] std::expected<void, DbError> bind(int index, std::string_view value);
  std::expected<void, DbError> bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  [[nodiscard]] std::expected<void, DbError> bind(int index, const char* value) {
    return bind(index, std::string_view(value));
  }
  [[nodiscard]] std::expected<void, DbError> bind(int index, std::nullopt_t);
  template <typename T>
  [[nodiscard]] std::expected<void, DbError> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  template <typename... Args>
  [[nodiscard]] std::expected<void, DbError> bind_all(const Args&... args) {
    std::expected<void, DbError> result;
    int index = 0;
    ((result.has_value() ? (void)(result = bind(++index, args)) : (void)0), ...);
    return result;
  }

  // Advances to the next row: true when a row is available, false when the statement is done.
  [[nodiscard]] std::expected<bool, DbError> step();

  // Readers of the current row; columns count from 0.
  [[nodiscard]] std::expected<std::string, DbError> text(int column) const;
  std::expected<std::optional<std::string>, DbError> optional_text(int column) const;
  [[nodiscard]] std::expected<int64_t, DbError> integer(int column) const;
  std::expected<std::optional<int64_t>, DbError> optional_integer(int column) const;

 private:
  DbError last_error() const;
  DbError type_error(int column, const char* expected) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool* kept_in_use_;  // the connection's flag for a kept statement; null for any other

  friend class Connection;
  // Gives up the handle without finalizing it.
  sqlite3_stmt* release() { return std::exchange(stmt_, nullptr); }
};

// A current row, as handed to the table modules' row readers.
using Row = Statement;

// One open database connection; owns its handle and closes it when released.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), kept_(std::move(other.kept_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }

  [[nodiscard]] std::expected<Statement, DbError> prepare(std::string_view sql);

  // The statement for `sql`, prepared at its first use and kept for the connection's life (up to
  // kMaxKeptStatements texts; beyond them each use prepares afresh). A use that starts while
  // another of the same text is under way gets a statement of its own.
  [[nodiscard]] std::expected<Statement, DbError> prepare_cached(std::string_view sql);

  // The kept statement for `sql` with the arguments bound to ?1, ?2, ... in order.
  template <typename... Args>
  [[nodiscard]] std::expected<Statement, DbError> prepare_bound(std::string_view sql,
                                                                const Args&... args) {
    auto stmt = prepare_cached(sql);
    if (!stmt) return stmt;
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
    return stmt;
  }

  // Runs one statement that returns no row; gives the number of rows it changed. A statement
  // that produces a row is refused.
  template <typename... Args>
  [[nodiscard]] std::expected<int64_t, DbError> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare_bound(sql, args...);
    if (!stmt) return std::unexpected(stmt.error());
    return finish_execute(*stmt);
  }

  // Runs statements separated by semicolons one after the other, stopping at the first failure.
  [[nodiscard]] std::expected<void, DbError> execute_batch(const std::string& sql);

  // True while a transaction is open on this connection.
  bool in_transaction() const;

  DbError last_error() const;

 private:
  [[nodiscard]] std::expected<int64_t, DbError> finish_execute(Statement& stmt);
  void finalize_kept();

  static constexpr size_t kMaxKeptStatements = 256;
  struct Kept {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  sqlite3* db_;
  // Boxed, so that a statement in use can point at its flag while the map grows or moves.
  std::unordered_map<std::string, std::unique_ptr<Kept>> kept_;
};

// A transaction that rolls back unless committed: released without a commit, or after a commit
// that failed and left it open, it executes "ROLLBACK" (whose own failure is ignored). So a
// multi-step write that stops part-way leaves none of its steps behind.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };

  // Executes "BEGIN DEFERRED" or "BEGIN IMMEDIATE".
  [[nodiscard]] static std::expected<Transaction, DbError> begin(Connection& conn,
                                                                 Mode mode = Mode::Deferred);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  [[nodiscard]] std::expected<void, DbError> commit();
  // Ends the transaction now, unless it is already committed or rolled back.
  void rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}

  Connection* conn_;  // null once committed or rolled back
};

// Moves a column reader's value into `field`, or gives its error: a row reader fills a record one
// field after the other with these.
template <typename T, typename Field>
[[nodiscard]] std::expected<void, DbError> take(std::expected<T, DbError> value, Field& field) {
  if (!value) return std::unexpected(value.error());
  field = std::move(*value);
  return {};
}

// An integer column as a flag: any value but 0 is true.
[[nodiscard]] inline std::expected<void, DbError> take_flag(std::expected<int64_t, DbError> value,
                                                            bool& field) {
  if (!value) return std::unexpected(value.error());
  field = *value != 0;
  return {};
}

namespace row_reading {

template <typename F>
using Read = std::invoke_result_t<F, const Row&>;

// A database failure as the row reader's error type E: E::db wraps it in a module's own error.
template <typename E>
E from_db(DbError error) {
  if constexpr (std::is_same_v<E, DbError>) {
    return error;
  } else {
    return E::db(std::move(error));
  }
}

template <typename E>
bool is_db(const E& error) {
  if constexpr (std::is_same_v<E, DbError>) {
    return true;
  } else {
    return error.kind == E::Kind::Database;
  }
}

}  // namespace row_reading

// Steps through every row, reading each with `read` (which returns std::expected<T, E>, E being
// DbError or a module error with a Database kind); no partial list is returned. Every row is read
// before any is judged, so a database failure on any row wins over an unrecognised value in an
// earlier one.
template <typename F>
auto read_rows(Statement& stmt, F read)
    -> std::expected<std::vector<typename row_reading::Read<F>::value_type>,
                     typename row_reading::Read<F>::error_type> {
  using E = typename row_reading::Read<F>::error_type;
  std::vector<row_reading::Read<F>> rows;
  while (true) {
    auto more = stmt.step();
    if (!more) return std::unexpected(row_reading::from_db<E>(more.error()));
    if (!*more) break;
    auto value = read(static_cast<const Row&>(stmt));
    if (!value && row_reading::is_db(value.error())) return std::unexpected(value.error());
    rows.push_back(std::move(value));
  }
  std::vector<typename row_reading::Read<F>::value_type> out;
  out.reserve(rows.size());
  for (auto& value : rows) {
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

// Reads the first row with `read`, or none when the statement yields no row.
template <typename F>
auto read_first_row(Statement& stmt, F read)
    -> std::expected<std::optional<typename row_reading::Read<F>::value_type>,
                     typename row_reading::Read<F>::error_type> {
  using T = typename row_reading::Read<F>::value_type;
  using E = typename row_reading::Read<F>::error_type;
  auto more = stmt.step();
  if (!more) return std::unexpected(row_reading::from_db<E>(more.error()));
  if (!*more) return std::optional<T>();
  auto value = read(static_cast<const Row&>(stmt));
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

}  // namespace yarvo::store
