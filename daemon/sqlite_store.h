// SqliteStore: the daemon's store over one SQLite connection, the payload directory and this
// machine's identity, and the transfer core's `Store` port over them. One record owns one
// connection and is used by one thread; every thread that touches the database builds its own.
// Records on different threads see each other's writes as soon as they commit, with one
// exception: the item a record is receiving keeps its payload file open, the hash of what it holds
// and (a secret) its unwrapped key between chunks, and records its received count in the item's
// row once per MiB and when the transfer ends; a record that starts on the item afterwards
// resumes from that count, cutting the file back to it. A failure of an operation is a
// StoreError carrying the failure's own text.
//
// Received files and messages are kept as raw payload files; a received secret has its own data
// key, stored only wrapped to this machine's X25519 key, and its payload file holds each chunk
// encrypted under that key as one framed unit. The creation of an outbound item, an item's
// delivery and a peer's removal each run in one transaction (the last two on stable storage when
// they return); any other multi-step operation that fails part-way keeps the steps already done.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/ports.h"
#include "crypto/identity.h"
#include "crypto/secret.h"
#include "crypto/secret_bytes.h"
#include "daemon/presence.h"
#include "store/remote_jobs.h"
#include "store/sqlite.h"

namespace yarvo::daemon {

// This machine's handshake key pair: the X25519 private key and its public key.
struct StaticKeypair {
  crypto::SecretBytes private_key;
  std::array<uint8_t, 32> public_key;
};

// The most Base64 text of a sealed blob an export reply carries: the 64 MiB reply less room for
// the rest of it.
inline constexpr uint64_t kMaxSealedBlobTextBytes = (uint64_t{64} << 20) - 4096;

class SqliteStore final : public core::Store {
 public:
  // Takes an open, migrated connection (store::connection::open). The payload directory need not
  // exist; the first payload written creates it. No presence table is attached.
  SqliteStore(store::Connection conn, std::filesystem::path payload_dir, crypto::Identity identity);

  SqliteStore(SqliteStore&&) noexcept;
  SqliteStore& operator=(SqliteStore&&) noexcept;
  // Records the count of an item still being received.
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Attaches the shared presence table, releasing any held before.
  SqliteStore with_presence(std::shared_ptr<Presence> presence) &&;

  // The Noise static key pair. This machine's own recipient text always decodes (the identity was
  // checked when loaded or generated); a failure to decode it stops the process.
  StaticKeypair static_keypair() const;

  const std::filesystem::path& payload_dir() const { return payload_dir_; }
  const crypto::Identity& identity() const { return identity_; }
  const std::shared_ptr<Presence>& presence() const { return presence_; }

  // The item's data key, unwrapped afresh from its row.
  core::StoreResult<crypto::DataEncryptionKey> unwrap_dek_for(std::string_view item_id);
  // The peer's roster name, even of a removed peer; the peer id itself when it has no row.
  core::StoreResult<std::string> display_name_for(std::string_view peer_id);
  // Where staged inline content goes: "outbound-inline" beside the payload directory.
  std::filesystem::path staging_dir() const;

  // The handshake's roster lookups (roster_authorizer) on this record's connection.
  std::optional<proto::PeerId> peer_id_for_static(std::span<const uint8_t, 32> key);
  std::optional<std::array<uint8_t, 32>> sealing_key_for_peer_id(std::string_view peer_id);
  // The remote-job worker's side of the queue (store::remote_jobs).
  [[nodiscard]] std::expected<std::optional<store::RemoteJob>, store::DbError>
  claim_next_remote_job();
  std::expected<void, store::DbError> finish_remote_job(std::string_view job_id,
                                                        std::optional<std::string_view> result,
                                                        std::optional<std::string_view> error);

  // The Store port.
  core::StoreResult<std::optional<core::TransferState>> get_inbound_state(
      std::string_view item_id) override;
  core::StoreResult<void> set_inbound_state(std::string_view item_id,
                                            core::TransferState state) override;
  core::StoreResult<std::optional<core::TransferState>> get_outbound_state(
      std::string_view item_id) override;
  core::StoreResult<void> set_outbound_state(std::string_view item_id,
                                             core::TransferState state) override;
  core::StoreResult<std::optional<core::ExpiryDeadline>> get_inbound_expiry(
      std::string_view item_id) override;
  core::StoreResult<void> set_inbound_expiry(std::string_view item_id,
                                             const core::ExpiryDeadline& deadline) override;
  core::StoreResult<std::optional<core::ExpiryDeadline>> get_outbox_expiry(
      std::string_view item_id) override;
  core::StoreResult<void> set_outbox_expiry(std::string_view item_id,
                                            const core::ExpiryDeadline& deadline) override;

  core::StoreResult<void> create_inbound(const proto::Offer& offer, std::string_view peer_id,
                                         std::string_view actor) override;
  core::StoreResult<std::optional<core::InboundOrigin>> inbound_origin(
      std::string_view item_id) override;
  core::StoreResult<uint64_t> inbound_bytes_received(std::string_view item_id) override;
  core::StoreResult<void> append_inbound_chunk(std::string_view item_id, uint64_t seq,
                                               std::span<const uint8_t> bytes) override;
  core::StoreResult<void> reset_inbound_payload(std::string_view item_id) override;
  core::StoreResult<std::string> inbound_full_hash_so_far(std::string_view item_id) override;
  core::StoreResult<void> finalize_inbound_delivered(std::string_view item_id) override;
  core::StoreResult<void> purge_inbound_payload(std::string_view item_id) override;
  core::StoreResult<bool> is_inbound_reopenable(std::string_view item_id) override;
  core::StoreResult<void> mark_inbound_opened(std::string_view item_id) override;
  core::StoreResult<core::Bytes> read_inbound_plaintext(std::string_view item_id) override;
  core::StoreResult<uint64_t> copy_inbound_file_to(std::string_view item_id,
                                                   std::string_view destination) override;
  core::StoreResult<std::vector<core::InboxItemSummary>> list_inbox_items() override;

  core::StoreResult<std::string> create_and_enqueue_outbound(const core::NewOutboundItem& item,
                                                             std::string_view actor) override;
  core::StoreResult<std::string> stage_outbound_content(std::span<const uint8_t> content) override;
  core::StoreResult<core::Bytes> read_outbound_content(std::string_view item_id) override;
  core::StoreResult<std::optional<core::NewOutboundItem>> get_outbound_item(
      std::string_view item_id) override;
  core::StoreResult<std::optional<std::string>> outbound_recipient(
      std::string_view item_id) override;
  core::StoreResult<void> abort_outbound(std::string_view item_id, std::string_view actor) override;
  core::StoreResult<void> retry_outbound(std::string_view item_id, std::string_view actor) override;
  core::StoreResult<void> set_outbound_last_error(std::string_view item_id,
                                                  std::string_view text) override;
  core::StoreResult<void> record_outbound_dropped(std::string_view item_id, std::string_view actor,
                                                  std::string_view outcome) override;
  core::StoreResult<void> discard_staged_source(std::string_view item_id) override;
  core::StoreResult<std::vector<core::SentItem>> list_sent_items() override;

  core::StoreResult<std::vector<core::OutboxItem>> list_outbox_for_peer(
      std::string_view peer_id) override;
  core::StoreResult<void> record_outbox_attempt(std::string_view entry_id) override;
  core::StoreResult<void> reset_outbox_backoff(std::string_view entry_id) override;
  core::StoreResult<void> remove_outbox_entry(std::string_view entry_id) override;
  core::StoreResult<std::vector<std::string>> list_open_receipts_for_peer(
      std::string_view peer_id) override;
  core::StoreResult<void> remove_open_receipt(std::string_view item_id) override;

  core::StoreResult<std::vector<core::RosterPeer>> list_roster_peers() override;
  core::StoreResult<bool> is_peer_authorized(std::string_view peer_id) override;
  core::StoreResult<std::vector<std::string>> roster_signing_keys_hex() override;
  core::StoreResult<void> add_paired_peer(const core::NewRosterPeer& peer) override;
  core::StoreResult<void> remove_peer(std::string_view peer_id) override;
  core::StoreResult<std::string> export_signed_roster() override;
  core::StoreResult<core::RosterImportSummary> import_signed_roster(std::string_view json) override;

  core::StoreResult<core::Bytes> build_sealed_blob(std::string_view item_id) override;
  core::StoreResult<proto::BlobManifest> open_sealed_blob(std::span<const uint8_t> blob) override;
  core::StoreResult<std::vector<core::AuditRecord>> list_audit(
      uint32_t limit, std::optional<int64_t> before) override;
  core::StoreResult<void> record_provider_event(std::string_view kind,
                                                std::string_view outcome) override;
  core::StoreResult<std::string> enqueue_remote_job(std::string_view kind,
                                                    std::string_view params_json) override;
  core::StoreResult<std::optional<core::RemoteJobRecord>> get_remote_job(
      std::string_view job_id) override;
  core::StoreResult<bool> is_healthy() override;

 private:
  friend struct SqliteStoreTestAccess;  // reaches the connection in tests
  struct InboundWrite;
  // The item being received, opened at its first chunk on this record.
  core::StoreResult<InboundWrite*> inbound_write(std::string_view item_id);
  // The item being received when it is this one, else null.
  InboundWrite* writing(std::string_view item_id);
  // Records the count of the item being received and closes its file.
  core::StoreResult<void> end_inbound_write();

  store::Connection conn_;
  std::filesystem::path payload_dir_;
  crypto::Identity identity_;
  std::shared_ptr<Presence> presence_;
  std::unique_ptr<InboundWrite> writing_;
};

}  // namespace yarvo::daemon
