// Opening and migrating the database: a new file, files left by older builds at every earlier
// version (made with the sqlite3 shell), a newer file, a garbage file, a failing migration, the
// audit log's triggers and waiting on another connection's write lock.
#include "store/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "store/test_util.h"
#include "store/time.h"

namespace yarvo::store {
namespace {

using testing::one;
using testing::permissions_of;
using testing::rows;
using testing::run_sqlite3;
using testing::ScopedUmask;
using testing::TempDir;

// The schema after every migration, written out column by column.
const char* const kExpectedSchema = R"(table audit_events
  id TEXT PK
  actor TEXT NN
  kind TEXT NN
  item_id TEXT
  occurred_at_millis INTEGER NN
  outcome TEXT NN
table inbox_items
  id TEXT PK
  peer_id TEXT NN
  kind TEXT NN
  name TEXT NN
  state TEXT NN
  size_bytes INTEGER NN
  hash TEXT NN
  payload_ref TEXT
  received_at_millis INTEGER NN
  delivered_at_millis INTEGER
  expires_at_monotonic INTEGER
  expires_at_wall_estimate_millis INTEGER
  is_burn_after_read INTEGER NN DEFAULT 0
  bytes_received_count INTEGER NN DEFAULT 0
  is_opened INTEGER NN DEFAULT 0
  expiry_session_id TEXT
  wrapped_dek TEXT
  notify_on_open INTEGER NN DEFAULT 0
  FK peer_id -> roster_entries(peer_id) NO ACTION/NO ACTION
table open_receipts
  item_id TEXT PK
  peer_id TEXT NN
  queued_at_millis INTEGER NN
  FK peer_id -> roster_entries(peer_id) NO ACTION/NO ACTION
  FK item_id -> inbox_items(id) NO ACTION/NO ACTION
table outbound_items
  id TEXT PK
  peer_id TEXT NN
  kind TEXT NN
  name TEXT NN
  state TEXT NN
  size_bytes INTEGER NN
  hash TEXT NN
  ttl_secs INTEGER NN
  is_burn_after_read INTEGER NN DEFAULT 0
  created_at_millis INTEGER NN
  notify_on_open INTEGER NN DEFAULT 0
  source_path TEXT NN DEFAULT ''
  last_error TEXT
  FK peer_id -> roster_entries(peer_id) NO ACTION/NO ACTION
table outbox_entries
  id TEXT PK
  item_id TEXT NN
  peer_id TEXT NN
  enqueued_at_millis INTEGER NN
  outbox_expires_at_monotonic INTEGER
  attempts INTEGER NN DEFAULT 0
  last_attempted_at_millis INTEGER
  outbox_expires_at_wall_estimate_millis INTEGER
  outbox_expiry_session_id TEXT
  FK peer_id -> roster_entries(peer_id) NO ACTION/NO ACTION
table remote_jobs
  id TEXT PK
  kind TEXT NN
  params TEXT NN
  state TEXT NN
  created_at_millis INTEGER NN
  finished_at_millis INTEGER
  result TEXT
  error TEXT
table roster_entries
  peer_id TEXT PK
  display_name TEXT NN
  signing_key TEXT NN
  sealing_key TEXT NN
  paired_at_millis INTEGER NN
  removed_at_millis INTEGER
table schema_migrations
  version INTEGER PK
  name TEXT NN
  applied_at_millis INTEGER NN
index idx_audit_events_occurred_at_millis on audit_events (occurred_at_millis)
index idx_inbox_items_peer_id on inbox_items (peer_id)
index idx_inbox_items_state on inbox_items (state)
index idx_open_receipts_peer_id on open_receipts (peer_id)
index idx_outbound_items_peer_id on outbound_items (peer_id)
index idx_outbound_items_state on outbound_items (state)
index idx_outbox_entries_item_id on outbox_entries (item_id)
index idx_outbox_entries_peer_id on outbox_entries (peer_id)
index remote_jobs_state on remote_jobs (state, created_at_millis)
trigger audit_events_no_delete BEFORE DELETE ON audit_events RAISE(ABORT, 'audit_events is append-only: delete is not permitted')
trigger audit_events_no_update BEFORE UPDATE ON audit_events RAISE(ABORT, 'audit_events is append-only: update is not permitted')
)";

// Renders the live schema as text in the layout of kExpectedSchema. Tables come by name, each with
// its columns in declaration order, marked NN for NOT NULL, with any default and PK, followed by
// its foreign keys. Indexes follow with their columns, then triggers cut down to their timing
// clause and RAISE. Internal sqlite_ tables and auto-indexes are left out, so only what the
// migrations declare is compared.
std::string describe_schema(Connection& conn) {
  std::string out;
  // rows() returns each result row as one string with its columns joined by '|', and the splitting
  // below relies on that.
  for (const auto& table : rows(conn,
                                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                                "LIKE 'sqlite_%' ORDER BY name")) {
    out += "table " + table + "\n";
    for (const auto& c : rows(conn,
                              "SELECT name, type, \"notnull\", dflt_value, pk FROM "
                              "pragma_table_info('" +
                                  table + "') ORDER BY cid")) {
      // Splits the row at every '|' into name, type, notnull, default and pk, in the order of the
      // SELECT.
      auto f = [&] {
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t bar; (bar = c.find('|', start)) != std::string::npos; start = bar + 1) {
          parts.push_back(c.substr(start, bar - start));
        }
        parts.push_back(c.substr(start));
        return parts;
      }();
      out += "  " + f[0] + " " + f[1];
      if (f[2] == "1") out += " NN";
      // A column without a default reads as NULL, which rows() renders as the text NULL.
      if (f[3] != "NULL") out += " DEFAULT " + f[3];
      // pk is the column's position in the primary key, and zero for columns outside it.
      if (f[4] != "0") out += " PK";
      out += "\n";
    }
    // Each foreign key is built in SQL as one finished string, such as 'FK peer_id ->
    // roster_entries(peer_id) NO ACTION/NO ACTION', so it needs no splitting.
    for (const auto& fk :
         rows(conn,
              "SELECT 'FK ' || \"from\" || ' -> ' || \"table\" || '(' || \"to\" || ') ' || "
              "on_update || '/' || on_delete FROM pragma_foreign_key_list('" +
                  table + "') ORDER BY id")) {
      out += "  " + fk + "\n";
    }
  }
  for (const auto& index : rows(conn,
                                "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
                                "AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    // The row reads 'name|table', and the first '|' separates the two.
    std::string name = index.substr(0, index.find('|'));
    std::string tbl = index.substr(index.find('|') + 1);
    std::string cols;
    for (const auto& col :
         rows(conn, "SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno")) {
      cols += (cols.empty() ? "" : ", ") + col;
    }
    out += "index " + name + " on " + tbl + " (" + cols + ")\n";
  }
  for (const auto& trig : rows(conn,
                               "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' "
                               "ORDER BY name")) {
    std::string name = trig.substr(0, trig.find('|'));
    std::string sql = trig.substr(trig.find('|') + 1);
    // Returns the text from the first occurrence of a through the first b after it, or '?' when
    // either is missing. For example, BEFORE ... audit_events yields 'BEFORE DELETE ON
    // audit_events'.
    auto between = [&](const std::string& a, const std::string& b) {
      size_t s = sql.find(a);
      size_t e = sql.find(b, s);
      return s == std::string::npos || e == std::string::npos ? std::string("?")
                                                              : sql.substr(s, e - s + b.size());
    };
    // Only timing, event, table and the RAISE call are kept, so the layout of the trigger body can
    // change without breaking the comparison. The second search starts at RAISE(, so the "')" it
    // finds closes the RAISE message.
    out += "trigger " + name + " " + between("BEFORE", "audit_events") + " " +
           between("RAISE(", "')") + "\n";
  }
  return out;
}

// Lists every declared migration as 'version|name', the form rows() gives for schema_migrations,
// so the upgrade checks follow the migration list without repeating it.
std::vector<std::string> expected_versions() {
  std::vector<std::string> out;
  for (const auto& m : migrate::migrations()) {
    out.push_back(std::to_string(m.version) + "|" + std::string(m.name));
  }
  return out;
}

// Statements prepared through the connection are kept: one per text, however often it runs, and
// reset when a use ends, so that no kept statement holds a read lock between uses. A use that
// starts while another of the same text runs gets its own statement.
TEST(Connection, StatementsAreKeptAndReleasedBetweenUses) {
  TempDir dir;
  auto conn = connection::open(dir / "yarvo.sqlite");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x INTEGER)"));
  const std::string insert = "INSERT INTO t (x) VALUES (?1)";
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(conn->execute(insert, i).value(), 1);
  // Walks every statement the connection has prepared and counts those whose SQL text equals sql,
  // to show how many statements are kept for one text.
  auto statements_with = [&](const std::string& sql) {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn->handle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(conn->handle(), s)) {
      if (sql == sqlite3_sql(s)) ++count;
    }
    return count;
  };
  // Three runs of the insert leave one kept statement, not three.
  EXPECT_EQ(statements_with(insert), 1);

  const std::string select = "SELECT x FROM t WHERE x >= ?1 ORDER BY x";
  {
    // outer is still mid-result when inner asks for the same text, so inner needs a second
    // statement. outer then continues from its own position and returns 2.
    auto outer = conn->prepare_bound(select, 1);
    ASSERT_TRUE(outer && outer->step().value());
    EXPECT_EQ(outer->integer(0).value(), 1);
    auto inner = conn->prepare_bound(select, 3);
    ASSERT_TRUE(inner && inner->step().value());
    EXPECT_EQ(inner->integer(0).value(), 3);
    EXPECT_EQ(statements_with(select), 2);
    ASSERT_TRUE(outer->step().value());
    EXPECT_EQ(outer->integer(0).value(), 2);
  }
  // Once both uses have ended, one statement for the text remains and none is busy, so none holds
  // a read lock.
  EXPECT_EQ(statements_with(select), 1);
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn->handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn->handle(), s)) {
    EXPECT_EQ(sqlite3_stmt_busy(s), 0) << sqlite3_sql(s);
  }
  // The kept statement starts again from its first row, with fresh bindings.
  auto again = conn->prepare_bound(select, 2);
  ASSERT_TRUE(again && again->step().value());
  EXPECT_EQ(again->integer(0).value(), 2);
}

TEST(Connection, NewFileIsConfiguredAndMigrated) {
  TempDir dir;
  int64_t before = time::now_millis();
  auto conn = connection::open(dir / "yarvo.sqlite");
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(describe_schema(*conn), kExpectedSchema);
  // Eleven migrations, each recorded once under its version.
  EXPECT_EQ(rows(*conn, "SELECT version, name FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{
                "1|0001_initial", "2|0002_outbound_items", "3|0003_transfer_engine",
                "4|0004_expiry_session", "5|0005_outbox_expiry", "6|0006_sealed_secrets",
                "7|0007_outbound_source_path", "8|0008_open_receipts", "9|0009_outbound_last_error",
                "10|0010_remote_jobs", "11|0011_roster_removed"}));
  // No migration row is older than this open, so this open stamped every one.
  EXPECT_EQ(one(*conn, "SELECT COUNT(*) FROM schema_migrations WHERE applied_at_millis < " +
                           std::to_string(before)),
            "0");
  EXPECT_EQ(one(*conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(one(*conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one(*conn, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(one(*conn, "PRAGMA synchronous"), "1");  // NORMAL
}

TEST(Connection, NewDatabaseFilesAreOwnerOnlyWhateverTheUmask) {
  // With mask 0000 the default mode would reach other users, and with 0277 the owner would lose
  // write access. Both still give 0600, so the mode comes from create_private's fchmod and not
  // from the umask.
  for (mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    {
      ScopedUmask umask(mask);
      auto conn = connection::open(dir / "yarvo.sqlite");
      ASSERT_TRUE(conn) << conn.error().message();
      ASSERT_TRUE(conn->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
      // The write makes the library create its -wal and -shm files, which take the main file's
      // mode.
      for (const char* name : {"yarvo.sqlite", "yarvo.sqlite-wal", "yarvo.sqlite-shm"}) {
        EXPECT_EQ(permissions_of(dir / name), 0600) << name;
      }
    }
  }
  // An existing file keeps its mode.
  TempDir dir;
  { std::ofstream(dir / "yarvo.sqlite"); }
  // 0640 differs from 0600, so a chmod on open would show here.
  std::filesystem::permissions(dir / "yarvo.sqlite", std::filesystem::perms(0640));
  ASSERT_TRUE(connection::open(dir / "yarvo.sqlite"));
  EXPECT_EQ(permissions_of(dir / "yarvo.sqlite"), 0640);
}

TEST(Connection, ReopeningACurrentFileChangesNothing) {
  TempDir dir;
  auto path = dir / "yarvo.sqlite";
  ASSERT_TRUE(connection::open(path));
  // Sets every recorded row to 7 through the sqlite3 shell. A reopen that reapplied or rewrote any
  // migration would change the count or the sum.
  run_sqlite3(path, "UPDATE schema_migrations SET applied_at_millis = 7;");
  auto again = connection::open(path);
  ASSERT_TRUE(again) << again.error().message();
  // Eleven rows at 7 each sum to 77.
  EXPECT_EQ(one(*again, "SELECT COUNT(*), SUM(applied_at_millis) FROM schema_migrations"), "11|77");
  EXPECT_EQ(describe_schema(*again), kExpectedSchema);
}

// A database as an older build left it: the first `version` scripts, their version rows and a row
// in every table that existed then, written only with the columns of that time.
std::string older_fixture(int64_t version) {
  // Replays the declared migrations up to version and records each with applied_at_millis 1, so
  // the upgrade check can tell old rows from rows stamped by the open.
  std::string script = "PRAGMA foreign_keys = ON;\n";
  script +=
      "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
      "applied_at_millis INTEGER NOT NULL);\n";
  for (const auto& m : migrate::migrations()) {
    // Relies on migrations() being in ascending version order. Version 0 yields only the empty
    // schema_migrations table.
    if (m.version > version) break;
    script += std::string(m.sql) + "\n";
    script += "INSERT INTO schema_migrations VALUES (" + std::to_string(m.version) + ", '" +
              std::string(m.name) + "', 1);\n";
  }
  // Each row fills only the columns that exist at that version, so later migrations must supply
  // the rest through their declared defaults.
  if (version >= 1) {
    script +=
        "INSERT INTO roster_entries (peer_id, display_name, signing_key, sealing_key, "
        "paired_at_millis) VALUES ('p1', 'Peer', 'aa', 'age1x', 100);\n"
        "INSERT INTO inbox_items (id, peer_id, kind, name, state, size_bytes, hash, "
        "received_at_millis) VALUES ('i1', 'p1', 'file', 'a.txt', 'offered', 5, 'h', 200);\n"
        "INSERT INTO outbox_entries (id, item_id, peer_id, enqueued_at_millis) "
        "VALUES ('e1', 'o1', 'p1', 300);\n"
        "INSERT INTO audit_events VALUES ('a1', 'local', 'item.queued', 'o1', 300, 'queued');\n";
  }
  if (version >= 2) {
    script +=
        "INSERT INTO outbound_items (id, peer_id, kind, name, state, size_bytes, hash, ttl_secs, "
        "created_at_millis) VALUES ('o1', 'p1', 'file', 'b.txt', 'queued', 7, 'h', 60, 300);\n";
  }
  // Each row is added at the first version whose migration creates its table: 8 for open_receipts
  // and 10 for remote_jobs.
  if (version >= 8) script += "INSERT INTO open_receipts VALUES ('i1', 'p1', 500);\n";
  if (version >= 10) {
    script +=
        "INSERT INTO remote_jobs (id, kind, params, state, created_at_millis) "
        "VALUES ('j1', 'gist_publish', '{}', 'queued', 600);\n";
  }
  return script;
}

// Parameterised by the version the file was left at.
class OlderFile : public ::testing::TestWithParam<int64_t> {};

TEST_P(OlderFile, UpgradesWithTheDeclaredDefaults) {
  const int64_t version = GetParam();
  TempDir dir;
  auto path = dir / "yarvo.sqlite";
  run_sqlite3(path, older_fixture(version));
  int64_t before = time::now_millis();
  auto conn = connection::open(path);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(describe_schema(*conn), kExpectedSchema);
  EXPECT_EQ(rows(*conn, "SELECT version || '|' || name FROM schema_migrations ORDER BY version"),
            expected_versions());
  // Versions already recorded keep their rows; the new ones are stamped now.
  EXPECT_EQ(one(*conn, "SELECT COUNT(*) FROM schema_migrations WHERE applied_at_millis = 1"),
            std::to_string(version));
  // With version v recorded, 11 - v migrations remain for this open to stamp. For example, v = 4
  // gives 4 old rows and 7 new ones.
  EXPECT_EQ(one(*conn, "SELECT COUNT(*) FROM schema_migrations WHERE applied_at_millis >= " +
                           std::to_string(before)),
            std::to_string(11 - version));
  // A version 0 file has no data rows to check.
  if (version == 0) return;
  EXPECT_EQ(one(*conn, "SELECT removed_at_millis FROM roster_entries"), "NULL");
  EXPECT_EQ(one(*conn,
                "SELECT bytes_received_count, is_opened, expiry_session_id, wrapped_dek, "
                "notify_on_open, is_burn_after_read FROM inbox_items"),
            "0|0|NULL|NULL|0|0");
  EXPECT_EQ(one(*conn,
                "SELECT attempts, outbox_expires_at_wall_estimate_millis, "
                "outbox_expiry_session_id FROM outbox_entries"),
            "0|NULL|NULL");
  // Columns added after the row was written must read as their declared defaults. The empty
  // source_path default renders as nothing between two bars.
  if (version >= 2) {
    EXPECT_EQ(one(*conn,
                  "SELECT notify_on_open, source_path, last_error, is_burn_after_read "
                  "FROM outbound_items"),
              "0||NULL|0");
  }
}

// Range excludes its end, so this covers versions 0 through 10. Version 11 is the current file,
// checked by ReopeningACurrentFileChangesNothing.
INSTANTIATE_TEST_SUITE_P(EveryEarlierVersion, OlderFile, ::testing::Range<int64_t>(0, 11));

// A file whose recorded version, 12, is above every declared migration opens without error. No
// migration runs, no table is created and no row is added.
TEST(Connection, NewerRecordedVersionOpensUntouched) {
  TempDir dir;
  auto path = dir / "yarvo.sqlite";
  run_sqlite3(path,
              "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
              "applied_at_millis INTEGER NOT NULL);"
              "INSERT INTO schema_migrations VALUES (12, '0012_future', 1);");
  auto conn = connection::open(path);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(rows(*conn, "SELECT name FROM sqlite_master ORDER BY name"),
            std::vector<std::string>{"schema_migrations"});
  EXPECT_EQ(one(*conn, "SELECT COUNT(*) FROM schema_migrations"), "1");
}

TEST(Connection, FilesThatCannotBeOpened) {
  TempDir dir;
  auto garbage = dir / "garbage.sqlite";
  // 4096 bytes of 'x' lack the SQLite header, so the library's "file is not a database" is
  // reported under Kind::Open.
  std::ofstream(garbage) << std::string(4096, 'x');
  auto bad = connection::open(garbage);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, OpenError::Kind::Open);
  EXPECT_EQ(bad.error().message(), "failed to open database: file is not a database");

  // In a missing directory create_private's open fails quietly, and the library then reports that
  // it cannot open the file.
  auto missing_dir = connection::open(dir / "no-such-dir" / "yarvo.sqlite");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message(), "failed to open database: unable to open database file");

  // An embedded NUL is refused before the library is called, since the C string would end at it.
  auto nul = connection::open(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, OpenError::Kind::Open);
}

TEST(Connection, FailingMigrationLeavesTheLastCommittedVersion) {
  TempDir dir;
  auto path = dir / "yarvo.sqlite";
  // A version-5 file with a stray open_receipts table: migration 8 fails at its second statement.
  run_sqlite3(path, older_fixture(5) + "CREATE TABLE open_receipts (x INTEGER);");
  // Migrations 6 and 7 apply. Migration 8 then creates a table that already exists and fails.
  auto conn = connection::open(path);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, OpenError::Kind::Migrate);
  EXPECT_EQ(conn.error().message(),
            "failed to apply migrations: migration 0008_open_receipts (version 8) failed: "
            "table open_receipts already exists");

  // connection::open would run the migrations again, so a plain handle from sqlite3_open reads the
  // file without configuring or migrating it.
  auto raw = connection::open(path);  // fails again the same way; look with a plain handle
  ASSERT_FALSE(raw);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  Connection plain(db);
  // The versions before the failing one stay recorded, and only 8 is missing.
  EXPECT_EQ(one(plain, "SELECT MAX(version) FROM schema_migrations"), "7");
  // Its first statement was rolled back with it; migrations 6 and 7 stay.
  EXPECT_EQ(one(plain,
                "SELECT COUNT(*) FROM pragma_table_info('inbox_items') WHERE name = "
                "'notify_on_open'"),
            "0");
  EXPECT_EQ(one(plain,
                "SELECT COUNT(*) FROM pragma_table_info('outbound_items') WHERE name = "
                "'source_path'"),
            "1");
}

// The triggers live in the file, so they bind a second connection as well as the one that
// inserted.
TEST(Connection, AuditLogIsAppendOnlyFromAnyConnection) {
  TempDir dir;
  auto path = dir / "yarvo.sqlite";
  auto first = connection::open(path);
  auto second = connection::open(path);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->execute("INSERT INTO audit_events VALUES ('a', 'local', 'k', NULL, 1, 'ok')"));
  auto update = second->execute("UPDATE audit_events SET outcome = 'changed'");
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message(), "audit_events is append-only: update is not permitted");
  auto del = first->execute("DELETE FROM audit_events WHERE id = 'a'");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "audit_events is append-only: delete is not permitted");
  EXPECT_EQ(one(*second, "SELECT id, outcome FROM audit_events"), "a|ok");
}

TEST(Connection, WriterWaitsForAnotherConnectionsLock) {
  TempDir dir;
  auto path = dir / "yarvo.sqlite";
  auto first = connection::open(path);
  auto second = connection::open(path);
  ASSERT_TRUE(first && second);
  // BEGIN IMMEDIATE takes the write lock at once, so first's insert must wait for it.
  ASSERT_TRUE(second->execute_batch("BEGIN IMMEDIATE"));
  ASSERT_TRUE(second->execute(
      "INSERT INTO roster_entries (peer_id, display_name, signing_key, sealing_key, "
      "paired_at_millis) VALUES ('p1', 'One', 'k', 's', 1)"));
  // Commits after 300 ms, well inside the 5000 ms busy timeout.
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(second->execute_batch("COMMIT"));
  });
  auto start = std::chrono::steady_clock::now();
  auto wrote = first->execute(
      "INSERT INTO roster_entries (peer_id, display_name, signing_key, sealing_key, "
      "paired_at_millis) VALUES ('p2', 'Two', 'k', 's', 2)");
  auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  ASSERT_TRUE(wrote) << wrote.error().message();
  // 200 ms rather than 300 leaves room for timer slack, while still showing that first waited
  // instead of failing at once.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_EQ(one(*first, "SELECT COUNT(*) FROM roster_entries"), "2");
}

// Every thread that talks to peers opens its own connections while others open and close
// theirs. Opening must wait for another connection's lock (for example the recovery that follows
// the last connection closing) instead of failing with "database is locked".
TEST(Connection, ConcurrentOpensWaitForEachOther) {
  // The first open creates and migrates the file, so the threads below open an existing file
  // already at the current version.
  TempDir dir;
  auto path = dir / "yarvo.sqlite";
  ASSERT_TRUE(connection::open(path));
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mu;
  std::vector<std::thread> threads;
  // 8 threads each open 25 connections, 200 opens in all. Each connection goes out of scope at the
  // end of its iteration, while other threads are still opening.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto conn = connection::open(path);
        if (!conn) {
          std::lock_guard lock(mu);
          // Only the first failure's message is kept, for the report. The mutex guards that
          // string, while the counter is atomic.
          if (failures++ == 0) first_failure = conn.error().message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

}  // namespace
}  // namespace yarvo::store
