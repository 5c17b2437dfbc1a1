// SqliteStore's construction, the helpers its files share, and what it reads for more than one of
// them: an item's data key, a peer's display name, the staging directory. The port's operations
// are in sqlite_store_inbound.cpp, sqlite_store_outbound.cpp, sqlite_store_roster.cpp and
// sqlite_store_blobs.cpp.
#include "daemon/sqlite_store.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/hex.h"
#include "daemon/log.h"
#include "daemon/roster_authorizer.h"
#include "daemon/sqlite_store_internal.h"
#include "daemon/staged.h"
#include "proto/encoding.h"
#include "store/audit.h"
#include "store/inbox.h"
#include "store/roster.h"

namespace yarvo::daemon {

namespace store_adapter {

// Converts a store-level audit failure into the port's error type through `fail`. Success carries
// no value.
StoreResult<void> append_audit(store::Connection& conn, std::string_view actor,
                               std::string_view kind, std::optional<std::string_view> item_id,
                               std::string_view outcome) {
  if (auto r = store::audit::append(conn, actor, kind, item_id, outcome); !r) {
    return fail(r.error());
  }
  return {};
}

// For audit rows whose loss must not fail the operation: the row is written as the local actor,
// and a failure is only logged together with what had happened.
void append_audit_or_warn(store::Connection& conn, std::string_view kind, std::string_view item_id,
                          std::string_view outcome, std::string_view happened) {
  auto r = store::audit::append(conn, kLocalActor, kind, item_id, outcome);
  if (!r) log::record_lost(happened, log::kAuditRow, r.error().message());
}

// Queued, Offered, Accepted and Transferring count as unfinished. Every other state counts as
// finished.
bool is_unfinished(TransferState state) {
  switch (state) {
    case TransferState::Queued:
    case TransferState::Offered:
    case TransferState::Accepted:
    case TransferState::Transferring:
      return true;
    default:
      return false;
  }
}

// The whole content is hashed with SHA-256, and the hex digest is compared to `hash` as plain
// text, so case and length must match exactly.
bool matches_hash(std::span<const uint8_t> content, const std::string& hash) {
  base::Sha256 sha;
  sha.update(content);
  return sha.finish_hex() == hash;
}

// Uses `hex_fault`'s description of the problem when it gives one, otherwise a generic phrase.
std::string describe_bad_hex(std::string_view text) {
  return base::hex_fault(text).value_or("not hexadecimal");
}

std::optional<core::ExpiryDeadline> deadline_of(const std::optional<std::string>& session,
                                                const std::optional<int64_t>& monotonic,
                                                const std::optional<int64_t>& wall) {
  // The three parts are needed together. A row with a session but no wall time, for example, has
  // no deadline at all.
  if (!session || !monotonic || !wall) return std::nullopt;
  return core::ExpiryDeadline{*session, *monotonic, *wall};
}

}  // namespace store_adapter

using namespace store_adapter;

SqliteStore::SqliteStore(store::Connection conn, std::filesystem::path payload_dir,
                         crypto::Identity identity)
    : conn_(std::move(conn)),
      payload_dir_(std::move(payload_dir)),
      identity_(std::move(identity)) {}

SqliteStore::SqliteStore(SqliteStore&&) noexcept = default;

SqliteStore& SqliteStore::operator=(SqliteStore&& other) noexcept {
  // Self-assignment is skipped. Otherwise this store's own inbound write is ended, its result
  // discarded, before the other store's state is taken over.
  if (this != &other) {
    (void)end_inbound_write();
    conn_ = std::move(other.conn_);
    payload_dir_ = std::move(other.payload_dir_);
    identity_ = std::move(other.identity_);
    presence_ = std::move(other.presence_);
    writing_ = std::move(other.writing_);
  }
  return *this;
}

// Any open inbound write is ended on destruction, and its result is discarded because a destructor
// cannot report it.
SqliteStore::~SqliteStore() { (void)end_inbound_write(); }

// Callable only on an rvalue: it sets the shared presence and moves the whole store out, for
// chaining right after construction.
SqliteStore SqliteStore::with_presence(std::shared_ptr<Presence> presence) && {
  presence_ = std::move(presence);
  return std::move(*this);
}

StaticKeypair SqliteStore::static_keypair() const {
  auto public_key = identity_.public_identity().sealing_key_x25519_bytes();
  // A sealing key that does not decode stops the process after a message on stderr, so a returned
  // keypair always has both halves.
  if (!public_key) {
    std::fprintf(stderr, "yarvo-daemon: this machine's own sealing key does not decode: %s\n",
                 public_key.error().message().c_str());
    std::abort();
  }
  return StaticKeypair{identity_.sealing_key_x25519_bytes(), *public_key};
}

// Reads the inbox row, decodes its hex wrapped key and unwraps it with this machine's sealing
// identity. A missing row, a missing key and bad hex each give their own error text.
StoreResult<crypto::DataEncryptionKey> SqliteStore::unwrap_dek_for(std::string_view item_id) {
  auto row = store::inbox::get(conn_, item_id);
  if (!row) return fail(row.error());
  if (!*row) return fail_text(std::string(kNoInboundItem));
  if (!(*row)->wrapped_dek) return fail_text(std::string(kNoWrappedKey));
  auto wrapped = proto::from_hex(*(*row)->wrapped_dek);
  if (!wrapped) return fail_text(describe_bad_hex(*(*row)->wrapped_dek));
  return lift(crypto::secret::unwrap_dek(identity_.sealing_identity(), *wrapped));
}

StoreResult<std::string> SqliteStore::display_name_for(std::string_view peer_id) {
  auto name = store::roster::display_name_even_if_removed(conn_, peer_id);
  if (!name) return fail(name.error());
  // Removed peers keep their name here, and a peer with no roster row is shown by its id.
  return name->value_or(std::string(peer_id));
}

std::filesystem::path SqliteStore::staging_dir() const {
  return staged::staging_dir_for(payload_dir_);
}

// Both roster lookups delegate to `roster_authorizer` on this store's connection.
std::optional<proto::PeerId> SqliteStore::peer_id_for_static(std::span<const uint8_t, 32> key) {
  return roster_authorizer::peer_id_for_static(conn_, key);
}

std::optional<std::array<uint8_t, 32>> SqliteStore::sealing_key_for_peer_id(
    std::string_view peer_id) {
  return roster_authorizer::sealing_key_for_peer_id(conn_, peer_id);
}

// The outer error is a database failure. An empty optional inside means no job was waiting.
std::expected<std::optional<store::RemoteJob>, store::DbError>
SqliteStore::claim_next_remote_job() {
  return store::remote_jobs::claim_next(conn_);
}

std::expected<void, store::DbError> SqliteStore::finish_remote_job(
    std::string_view job_id, std::optional<std::string_view> result,
    std::optional<std::string_view> error) {
  // Result and error are passed on as given. Nothing here checks that exactly one of them is set.
  return store::remote_jobs::finish(conn_, job_id, result, error);
}

}  // namespace yarvo::daemon
