// An in-memory `Store` for tests of the transfer core. It keeps every promise of the port that
// the store conformance suite checks, with the daemon store's refusal texts, and mirrors how the
// daemon store keeps a secret: each received chunk is encrypted under the item's own key and kept
// as one unit. Payloads of files and messages are kept in memory, or (for large transfers)
// discarded after hashing, keeping only the byte count.
//
// All operations are guarded by one mutex, so two threads may share one instance the way two
// connections share one database. Failures can be injected per operation name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ports.h"
#include "crypto/secret.h"

namespace yarvo::support {

using core::Bytes;
using core::StoreResult;

class MemoryStore : public core::Store {
 public:
  enum class Payload { Keep, Discard };

  struct Options {
    // This machine's peer id: pairing with it is refused, roster imports skip it.
    std::string self_peer_id = "self0000000000000";
    Payload payload = Payload::Keep;
    // Unix milliseconds; the wall clock when empty.
    std::function<int64_t()> now;
  };

  MemoryStore();
  explicit MemoryStore(Options options);
  ~MemoryStore() override;

  // Test hooks.
  // Makes every later call of the named operation fail with `text` (until cleared).
  void fail_operation(const std::string& operation, const std::string& text);
  void clear_failures();
  // The stored units of a secret (each: nonce, ciphertext and tag), or the raw bytes of another
  // kind as a single unit. Empty when nothing is held.
  std::vector<Bytes> stored_units(std::string_view item_id) const;
  // Number of store operations that changed something (for "nothing changed" checks).
  uint64_t write_count() const;
  void set_reachable(std::string_view peer_id, bool reachable, std::optional<int64_t> last_seen);
  // Content of a staged copy by its path, or none.
  std::optional<Bytes> staged_content(std::string_view path) const;

  // States and deadlines.
  StoreResult<std::optional<core::TransferState>> get_inbound_state(
      std::string_view item_id) override;
  StoreResult<void> set_inbound_state(std::string_view item_id, core::TransferState state) override;
  StoreResult<std::optional<core::TransferState>> get_outbound_state(
      std::string_view item_id) override;
  StoreResult<void> set_outbound_state(std::string_view item_id,
                                       core::TransferState state) override;
  StoreResult<std::optional<core::ExpiryDeadline>> get_inbound_expiry(
      std::string_view item_id) override;
  StoreResult<void> set_inbound_expiry(std::string_view item_id,
                                       const core::ExpiryDeadline& deadline) override;
  StoreResult<std::optional<core::ExpiryDeadline>> get_outbox_expiry(
      std::string_view item_id) override;
  StoreResult<void> set_outbox_expiry(std::string_view item_id,
                                      const core::ExpiryDeadline& deadline) override;

  // Inbound items.
  StoreResult<void> create_inbound(const proto::Offer& offer, std::string_view peer_id,
                                   std::string_view actor) override;
  StoreResult<std::optional<core::InboundOrigin>> inbound_origin(std::string_view item_id) override;
  StoreResult<uint64_t> inbound_bytes_received(std::string_view item_id) override;
  StoreResult<void> append_inbound_chunk(std::string_view item_id, uint64_t seq,
                                         std::span<const uint8_t> bytes) override;
  StoreResult<void> reset_inbound_payload(std::string_view item_id) override;
  StoreResult<std::string> inbound_full_hash_so_far(std::string_view item_id) override;
  StoreResult<void> finalize_inbound_delivered(std::string_view item_id) override;
  StoreResult<void> purge_inbound_payload(std::string_view item_id) override;
  StoreResult<bool> is_inbound_reopenable(std::string_view item_id) override;
  StoreResult<void> mark_inbound_opened(std::string_view item_id) override;
  StoreResult<Bytes> read_inbound_plaintext(std::string_view item_id) override;
  StoreResult<uint64_t> copy_inbound_file_to(std::string_view item_id,
                                             std::string_view destination) override;
  StoreResult<std::vector<core::InboxItemSummary>> list_inbox_items() override;

  // Outbound items.
  StoreResult<std::string> create_and_enqueue_outbound(const core::NewOutboundItem& item,
                                                       std::string_view actor) override;
  StoreResult<std::string> stage_outbound_content(std::span<const uint8_t> content) override;
  StoreResult<Bytes> read_outbound_content(std::string_view item_id) override;
  StoreResult<std::optional<core::NewOutboundItem>> get_outbound_item(
      std::string_view item_id) override;
  StoreResult<std::optional<std::string>> outbound_recipient(std::string_view item_id) override;
  StoreResult<void> abort_outbound(std::string_view item_id, std::string_view actor) override;
  StoreResult<void> retry_outbound(std::string_view item_id, std::string_view actor) override;
  StoreResult<void> set_outbound_last_error(std::string_view item_id,
                                            std::string_view text) override;
  StoreResult<void> record_outbound_dropped(std::string_view item_id, std::string_view actor,
                                            std::string_view outcome) override;
  StoreResult<void> discard_staged_source(std::string_view item_id) override;
  StoreResult<std::vector<core::SentItem>> list_sent_items() override;

  // Outbox and open receipts.
  StoreResult<std::vector<core::OutboxItem>> list_outbox_for_peer(
      std::string_view peer_id) override;
  StoreResult<void> record_outbox_attempt(std::string_view entry_id) override;
  StoreResult<void> reset_outbox_backoff(std::string_view entry_id) override;
  StoreResult<void> remove_outbox_entry(std::string_view entry_id) override;
  StoreResult<std::vector<std::string>> list_open_receipts_for_peer(
      std::string_view peer_id) override;
  StoreResult<void> remove_open_receipt(std::string_view item_id) override;

  // Roster.
  StoreResult<std::vector<core::RosterPeer>> list_roster_peers() override;
  StoreResult<bool> is_peer_authorized(std::string_view peer_id) override;
  StoreResult<std::vector<std::string>> roster_signing_keys_hex() override;
  StoreResult<void> add_paired_peer(const core::NewRosterPeer& peer) override;
  StoreResult<void> remove_peer(std::string_view peer_id) override;
  StoreResult<std::string> export_signed_roster() override;
  StoreResult<core::RosterImportSummary> import_signed_roster(std::string_view json) override;

  // Sealed blobs, audit, remote jobs, health.
  StoreResult<Bytes> build_sealed_blob(std::string_view item_id) override;
  StoreResult<proto::BlobManifest> open_sealed_blob(std::span<const uint8_t> blob) override;
  StoreResult<std::vector<core::AuditRecord>> list_audit(uint32_t limit,
                                                         std::optional<int64_t> before) override;
  StoreResult<void> record_provider_event(std::string_view kind, std::string_view outcome) override;
  StoreResult<std::string> enqueue_remote_job(std::string_view kind,
                                              std::string_view params_json) override;
  StoreResult<std::optional<core::RemoteJobRecord>> get_remote_job(
      std::string_view job_id) override;
  StoreResult<bool> is_healthy() override;

 private:
  struct State;
  std::unique_ptr<State> s_;
  mutable std::mutex mu_;
};

}  // namespace yarvo::support
