/*
 * Brings the SQLite schema up to date by running each script in kMigrations whose version is above
 * the highest one recorded in schema_migrations. Each script and the row recording it are
 * committed in one transaction, and any failing step returns before that commit. Versions must
 * stay in ascending order because only the maximum applied version is compared. Later scripts
 * alter tables made by earlier ones. MigrateError separates failures of the bookkeeping statements
 * from failure of a named migration.
 */
#include "store/migrate.h"

#include <fmt/format.h>

#include <array>

#include "store/time.h"

namespace yarvo::store {
namespace {

// The two triggers make audit_events append-only by aborting every UPDATE and DELETE with a
// message.
constexpr std::string_view kInitial = R"sql(
CREATE TABLE roster_entries (
    peer_id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    signing_key TEXT NOT NULL,
    sealing_key TEXT NOT NULL,
    paired_at_millis INTEGER NOT NULL
);
CREATE TABLE outbox_entries (
    id TEXT PRIMARY KEY,
    item_id TEXT NOT NULL,
    peer_id TEXT NOT NULL REFERENCES roster_entries (peer_id),
    enqueued_at_millis INTEGER NOT NULL,
    outbox_expires_at_monotonic INTEGER,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_attempted_at_millis INTEGER
);
CREATE INDEX idx_outbox_entries_peer_id ON outbox_entries (peer_id);
CREATE INDEX idx_outbox_entries_item_id ON outbox_entries (item_id);
CREATE TABLE inbox_items (
    id TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL REFERENCES roster_entries (peer_id),
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    state TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    hash TEXT NOT NULL,
    payload_ref TEXT,
    received_at_millis INTEGER NOT NULL,
    delivered_at_millis INTEGER,
    expires_at_monotonic INTEGER,
    expires_at_wall_estimate_millis INTEGER,
    is_burn_after_read INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_inbox_items_peer_id ON inbox_items (peer_id);
CREATE INDEX idx_inbox_items_state ON inbox_items (state);
CREATE TABLE audit_events (
    id TEXT PRIMARY KEY,
    actor TEXT NOT NULL,
    kind TEXT NOT NULL,
    item_id TEXT,
    occurred_at_millis INTEGER NOT NULL,
    outcome TEXT NOT NULL
);
CREATE INDEX idx_audit_events_occurred_at_millis ON audit_events (occurred_at_millis);
CREATE TRIGGER audit_events_no_update BEFORE UPDATE ON audit_events
BEGIN
    SELECT RAISE(ABORT, 'audit_events is append-only: update is not permitted');
END;
CREATE TRIGGER audit_events_no_delete BEFORE DELETE ON audit_events
BEGIN
    SELECT RAISE(ABORT, 'audit_events is append-only: delete is not permitted');
END;
)sql";

constexpr std::string_view kOutboundItems = R"sql(
CREATE TABLE outbound_items (
    id TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL REFERENCES roster_entries (peer_id),
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    state TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    hash TEXT NOT NULL,
    ttl_secs INTEGER NOT NULL,
    is_burn_after_read INTEGER NOT NULL DEFAULT 0,
    created_at_millis INTEGER NOT NULL
);
CREATE INDEX idx_outbound_items_peer_id ON outbound_items (peer_id);
CREATE INDEX idx_outbound_items_state ON outbound_items (state);
)sql";

// The NOT NULL columns need a default because SQLite's ADD COLUMN needs one for the existing rows,
// which all receive 0. notify_on_open goes on outbound_items here; inbox_items gets it in
// migration 8.
constexpr std::string_view kTransferEngine = R"sql(
ALTER TABLE inbox_items ADD COLUMN bytes_received_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE inbox_items ADD COLUMN is_opened INTEGER NOT NULL DEFAULT 0;
ALTER TABLE outbound_items ADD COLUMN notify_on_open INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kExpirySession = R"sql(
ALTER TABLE inbox_items ADD COLUMN expiry_session_id TEXT;
)sql";

constexpr std::string_view kOutboxExpiry = R"sql(
ALTER TABLE outbox_entries ADD COLUMN outbox_expires_at_wall_estimate_millis INTEGER;
ALTER TABLE outbox_entries ADD COLUMN outbox_expiry_session_id TEXT;
)sql";

constexpr std::string_view kSealedSecrets = R"sql(
ALTER TABLE inbox_items ADD COLUMN wrapped_dek TEXT;
)sql";

// Existing rows get the default value.
constexpr std::string_view kOutboundSourcePath = R"sql(
ALTER TABLE outbound_items ADD COLUMN source_path TEXT NOT NULL DEFAULT '';
)sql";

// item_id is the primary key, so each inbox item has at most one open receipt.
constexpr std::string_view kOpenReceipts = R"sql(
ALTER TABLE inbox_items ADD COLUMN notify_on_open INTEGER NOT NULL DEFAULT 0;
CREATE TABLE open_receipts (
    item_id TEXT PRIMARY KEY REFERENCES inbox_items (id),
    peer_id TEXT NOT NULL REFERENCES roster_entries (peer_id),
    queued_at_millis INTEGER NOT NULL
);
CREATE INDEX idx_open_receipts_peer_id ON open_receipts (peer_id);
)sql";

constexpr std::string_view kOutboundLastError = R"sql(
ALTER TABLE outbound_items ADD COLUMN last_error TEXT;
)sql";

// The index on (state, created_at_millis) serves lookups by state ordered by creation time.
constexpr std::string_view kRemoteJobs = R"sql(
CREATE TABLE remote_jobs (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    params TEXT NOT NULL,
    state TEXT NOT NULL,
    created_at_millis INTEGER NOT NULL,
    finished_at_millis INTEGER,
    result TEXT,
    error TEXT
);
CREATE INDEX remote_jobs_state ON remote_jobs (state, created_at_millis);
)sql";

constexpr std::string_view kRosterRemoved = R"sql(
ALTER TABLE roster_entries ADD COLUMN removed_at_millis INTEGER;
)sql";

// The version numbers must be unique and ascending, and the array size must match the entry count.
// A new migration needs the next version; editing an entry that is already applied has no effect,
// because its version is skipped.
constexpr std::array<Migration, 11> kMigrations{{
    {1, "0001_initial", kInitial},
    {2, "0002_outbound_items", kOutboundItems},
    {3, "0003_transfer_engine", kTransferEngine},
    {4, "0004_expiry_session", kExpirySession},
    {5, "0005_outbox_expiry", kOutboxExpiry},
    {6, "0006_sealed_secrets", kSealedSecrets},
    {7, "0007_outbound_source_path", kOutboundSourcePath},
    {8, "0008_open_receipts", kOpenReceipts},
    {9, "0009_outbound_last_error", kOutboundLastError},
    {10, "0010_remote_jobs", kRemoteJobs},
    {11, "0011_roster_removed", kRosterRemoved},
}};

// IF NOT EXISTS makes repeat runs a no-op.
constexpr std::string_view kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT "
    "NULL, applied_at_millis INTEGER NOT NULL)";

// The script, the version row and the commit run in that order inside one transaction, so a
// version is recorded only when its script ran.
std::expected<void, MigrateError> apply_one(Connection& conn, const Migration& m) {
  auto transaction = Transaction::begin(conn);
  if (!transaction) return std::unexpected(MigrateError::database(transaction.error()));
  // Only a script failure is tagged with the migration's name and version; the other failures are
  // plain database errors.
  if (auto ran = conn.execute_batch(std::string(m.sql)); !ran) {
    return std::unexpected(MigrateError::migration(m.name, m.version, ran.error()));
  }
  int64_t now = time::now_millis();
  auto recorded = conn.execute(
      "INSERT INTO schema_migrations (version, name, applied_at_millis) VALUES (?1, ?2, ?3)",
      m.version, m.name, now);
  if (!recorded) return std::unexpected(MigrateError::database(recorded.error()));
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(MigrateError::database(committed.error()));
  }
  return {};
}

}  // namespace

// For example, a failing third script reads "migration 0003_transfer_engine (version 3) failed: "
// followed by the database message.
std::string MigrateError::message() const {
  switch (kind) {
    case Kind::Database:
      return fmt::format("database error: {}", error.message());
    case Kind::Migration:
      return fmt::format("migration {} (version {}) failed: {}", name, version, error.message());
  }
  return {};
}

namespace migrate {

// The span views the constant array, so it stays valid for the whole program.
std::span<const Migration> migrations() { return kMigrations; }

// On a fresh database current is 0 and all eleven scripts run. With current at 9, only versions 10
// and 11 run.
std::expected<void, MigrateError> apply_migrations(Connection& conn) {
  if (auto created = conn.execute(kCreateVersionTable); !created) {
    return std::unexpected(MigrateError::database(created.error()));
  }
  int64_t current = 0;
  {
    // COALESCE turns the NULL from MAX on an empty table into 0.
    auto stmt = conn.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    if (!stmt) return std::unexpected(MigrateError::database(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(MigrateError::database(row.error()));
    // The aggregate should always return one row; its absence is reported with code 0.
    if (!*row) return std::unexpected(MigrateError::database(DbError{0, "no version row"}));
    auto version = stmt->integer(0);
    if (!version) return std::unexpected(MigrateError::database(version.error()));
    current = *version;
  }
  for (const Migration& m : kMigrations) {
    // Only the maximum is compared, so a version below it that was never recorded is also never
    // applied.
    if (m.version <= current) continue;
    // The loop stops at the first failure. Earlier migrations stay committed, so the next call
    // resumes at the failed one.
    if (auto applied = apply_one(conn, m); !applied) return applied;
  }
  return {};
}

}  // namespace migrate
}  // namespace yarvo::store
