// Helpers shared by the store's tests: a private temporary directory (the one of the test support
// library), the sqlite3 command-line shell for building fixtures outside our own code, and a plain
// dump of query results.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/sqlite.h"
#include "tests/support/temp_dir.h"

namespace yarvo::store::testing {

using support::TempDir;

// Sets the process umask for the life of the value.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of a file, or -1 when it cannot be read.
inline int permissions_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Runs `script` through the sqlite3 shell against the database file `db`.
inline void run_sqlite3(const std::filesystem::path& db, const std::string& script) {
  std::filesystem::path file = db;
  file += ".fixture.sql";
  std::ofstream(file) << ".bail on\n" << script << "\n";
  std::string cmd = "sqlite3 '" + db.string() + "' < '" + file.string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::filesystem::remove(file);
  ASSERT_EQ(rc, 0) << "sqlite3 failed on:\n" << script;
}

// Every row of a query as "v1|v2|...", NULL written as "NULL".
inline std::vector<std::string> rows(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.handle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn.handle());
    return out;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) line += '|';
      const unsigned char* t = sqlite3_column_text(stmt, i);
      line += t == nullptr ? "NULL" : reinterpret_cast<const char*>(t);
    }
    out.push_back(line);
  }
  sqlite3_finalize(stmt);
  return out;
}

inline std::string one(Connection& conn, const std::string& sql) {
  auto r = rows(conn, sql);
  return r.empty() ? "<no row>" : r.front();
}

}  // namespace yarvo::store::testing

#include "store/connection.h"
#include "store/time.h"

namespace yarvo::store::testing {

// A freshly migrated database in a private directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = connection::open(dir_ / "yarvo.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    conn_.emplace(std::move(*opened));
  }
  Connection& conn() { return *conn_; }
  // Runs raw SQL that must succeed (fixtures and tampering with rows).
  void sql(const std::string& text) {
    auto r = conn_->execute_batch(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
  }
  void add_peer(const std::string& peer_id, int64_t paired_at = 1) {
    sql("INSERT INTO roster_entries (peer_id, display_name, signing_key, sealing_key, "
        "paired_at_millis) VALUES ('" +
        peer_id + "', 'Peer " + peer_id + "', 'aa', 'age1x', " + std::to_string(paired_at) + ")");
  }

  TempDir dir_;
  std::optional<Connection> conn_;
};

}  // namespace yarvo::store::testing
