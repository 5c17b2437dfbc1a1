#include "daemon/sqlite_store.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "store/audit.h"
#include "store/inbox.h"
#include "store/outbound.h"
#include "store/outbox.h"
#include "store/receipts.h"
#include "store/roster.h"

namespace yarvo::daemon {

namespace {

using core::StoreError;
using core::StoreResult;
using proto::TransferState;

constexpr std::string_view kLocalActor = "local";
constexpr std::string_view kStagingDirName = "outbound-inline";

template <typename E>
std::unexpected<StoreError> fail(const E& error) {
  return std::unexpected(StoreError{std::string(error.message())});
}

std::unexpected<StoreError> fail_text(std::string text) {
  return std::unexpected(StoreError{std::move(text)});
}

std::unexpected<StoreError> not_built(std::string_view operation) {
  return fail_text(
      fmt::format("the store operation {} is not available in this build yet", operation));
}

// Delivered and every later state end an item's delivery for good.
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

}  // namespace

SqliteStore::SqliteStore(store::Connection conn, std::filesystem::path payload_dir,
                         crypto::Identity identity)
    : conn_(std::move(conn)),
      payload_dir_(std::move(payload_dir)),
      identity_(std::move(identity)) {}

SqliteStore SqliteStore::with_presence(std::shared_ptr<Presence> presence) && {
  presence_ = std::move(presence);
  return std::move(*this);
}

StaticKeypair SqliteStore::static_keypair() const {
  auto public_key = identity_.public_identity().sealing_key_x25519_bytes();
  if (!public_key) {
    std::fprintf(stderr, "yarvo-daemon: this machine's own sealing key does not decode: %s\n",
                 public_key.error().message().c_str());
    std::abort();
  }
  return StaticKeypair{identity_.sealing_key_x25519_bytes(), *public_key};
}

// ---- Inbound items --------------------------------------------------------------------------

StoreResult<std::optional<TransferState>> SqliteStore::get_inbound_state(std::string_view item_id) {
  auto row = store::inbox::get(conn_, item_id);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<TransferState>();
  return std::optional<TransferState>((*row)->state);
}

StoreResult<void> SqliteStore::set_inbound_state(std::string_view item_id, TransferState state) {
  if (auto r = store::inbox::set_state(conn_, item_id, state); !r) return fail(r.error());
  return {};
}

StoreResult<std::optional<core::ExpiryDeadline>> SqliteStore::get_inbound_expiry(std::string_view) {
  return not_built("get_inbound_expiry");
}

StoreResult<void> SqliteStore::set_inbound_expiry(std::string_view, const core::ExpiryDeadline&) {
  return not_built("set_inbound_expiry");
}

StoreResult<void> SqliteStore::create_inbound(const proto::Offer&, std::string_view,
                                              std::string_view) {
  return not_built("create_inbound");
}

StoreResult<std::optional<core::InboundOrigin>> SqliteStore::inbound_origin(std::string_view) {
  return not_built("inbound_origin");
}

StoreResult<uint64_t> SqliteStore::inbound_bytes_received(std::string_view) {
  return not_built("inbound_bytes_received");
}

StoreResult<void> SqliteStore::append_inbound_chunk(std::string_view, uint64_t,
                                                    std::span<const uint8_t>) {
  return not_built("append_inbound_chunk");
}

StoreResult<void> SqliteStore::reset_inbound_payload(std::string_view) {
  return not_built("reset_inbound_payload");
}

StoreResult<std::string> SqliteStore::inbound_full_hash_so_far(std::string_view) {
  return not_built("inbound_full_hash_so_far");
}

StoreResult<void> SqliteStore::finalize_inbound_delivered(std::string_view) {
  return not_built("finalize_inbound_delivered");
}

StoreResult<void> SqliteStore::purge_inbound_payload(std::string_view) {
  return not_built("purge_inbound_payload");
}

StoreResult<bool> SqliteStore::is_inbound_reopenable(std::string_view) {
  return not_built("is_inbound_reopenable");
}

StoreResult<void> SqliteStore::mark_inbound_opened(std::string_view) {
  return not_built("mark_inbound_opened");
}

StoreResult<core::Bytes> SqliteStore::read_inbound_plaintext(std::string_view) {
  return not_built("read_inbound_plaintext");
}

StoreResult<uint64_t> SqliteStore::copy_inbound_file_to(std::string_view, std::string_view) {
  return not_built("copy_inbound_file_to");
}

StoreResult<std::vector<core::InboxItemSummary>> SqliteStore::list_inbox_items() {
  return not_built("list_inbox_items");
}

// ---- Outbound items -------------------------------------------------------------------------

StoreResult<std::optional<TransferState>> SqliteStore::get_outbound_state(std::string_view) {
  return not_built("get_outbound_state");
}

StoreResult<void> SqliteStore::set_outbound_state(std::string_view, TransferState) {
  return not_built("set_outbound_state");
}

StoreResult<std::string> SqliteStore::create_and_enqueue_outbound(const core::NewOutboundItem&,
                                                                  std::string_view) {
  return not_built("create_and_enqueue_outbound");
}

StoreResult<std::string> SqliteStore::stage_outbound_content(std::span<const uint8_t>) {
  return not_built("stage_outbound_content");
}

StoreResult<core::Bytes> SqliteStore::read_outbound_content(std::string_view) {
  return not_built("read_outbound_content");
}

StoreResult<std::optional<core::NewOutboundItem>> SqliteStore::get_outbound_item(std::string_view) {
  return not_built("get_outbound_item");
}

StoreResult<std::optional<std::string>> SqliteStore::outbound_recipient(std::string_view) {
  return not_built("outbound_recipient");
}

// The user cancels an item still on its way. Each step commits on its own.
StoreResult<void> SqliteStore::abort_outbound(std::string_view item_id, std::string_view actor) {
  auto item = store::outbound::get(conn_, item_id);
  if (!item) return fail(item.error());
  if (!*item) return fail_text(fmt::format("no outbound item {}", item_id));
  if (!is_unfinished((*item)->state)) {
    return fail_text(fmt::format("item {} is {} and can no longer be aborted", item_id,
                                 proto::debug_name((*item)->state)));
  }
  if (auto r = store::outbound::set_state(conn_, item_id, TransferState::Failed); !r) {
    return fail(r.error());
  }
  if (auto r = record_outbound_dropped(item_id, actor, "aborted"); !r) return r;
  (void)store::outbound::set_last_error(conn_, item_id, "you cancelled this transfer");
  auto entry = store::outbox::get_for_item(conn_, item_id);
  if (!entry) return fail(entry.error());
  if (!*entry) return {};
  if (auto r = store::outbox::remove(conn_, (*entry)->id); !r) return fail(r.error());
  return {};
}

StoreResult<void> SqliteStore::retry_outbound(std::string_view, std::string_view) {
  return not_built("retry_outbound");
}

StoreResult<void> SqliteStore::set_outbound_last_error(std::string_view, std::string_view) {
  return not_built("set_outbound_last_error");
}

StoreResult<void> SqliteStore::record_outbound_dropped(std::string_view item_id,
                                                       std::string_view actor,
                                                       std::string_view outcome) {
  auto r = store::audit::append(conn_, actor, "item.outbox_expired", item_id,
                                outcome.empty() ? std::string_view("dropped") : outcome);
  if (!r) return fail(r.error());
  return {};
}

// Deletes the item's staged copy; a user's own file (any other directory) is never touched.
StoreResult<void> SqliteStore::discard_staged_source(std::string_view item_id) {
  auto item = store::outbound::get(conn_, item_id);
  if (!item) return fail(item.error());
  if (!*item) return {};
  std::filesystem::path source((*item)->source_path);
  if (source.parent_path().filename() == kStagingDirName) {
    std::error_code ignored;
    std::filesystem::remove(source, ignored);
  }
  return {};
}

StoreResult<std::vector<core::SentItem>> SqliteStore::list_sent_items() {
  return not_built("list_sent_items");
}

// ---- Outbox and receipts --------------------------------------------------------------------

StoreResult<std::optional<core::ExpiryDeadline>> SqliteStore::get_outbox_expiry(std::string_view) {
  return not_built("get_outbox_expiry");
}

StoreResult<void> SqliteStore::set_outbox_expiry(std::string_view, const core::ExpiryDeadline&) {
  return not_built("set_outbox_expiry");
}

StoreResult<std::vector<core::OutboxItem>> SqliteStore::list_outbox_for_peer(std::string_view) {
  return not_built("list_outbox_for_peer");
}

StoreResult<void> SqliteStore::record_outbox_attempt(std::string_view) {
  return not_built("record_outbox_attempt");
}

StoreResult<void> SqliteStore::reset_outbox_backoff(std::string_view) {
  return not_built("reset_outbox_backoff");
}

StoreResult<void> SqliteStore::remove_outbox_entry(std::string_view) {
  return not_built("remove_outbox_entry");
}

StoreResult<std::vector<std::string>> SqliteStore::list_open_receipts_for_peer(std::string_view) {
  return not_built("list_open_receipts_for_peer");
}

StoreResult<void> SqliteStore::remove_open_receipt(std::string_view) {
  return not_built("remove_open_receipt");
}

// ---- Roster ---------------------------------------------------------------------------------

StoreResult<std::vector<core::RosterPeer>> SqliteStore::list_roster_peers() {
  return not_built("list_roster_peers");
}

StoreResult<bool> SqliteStore::is_peer_authorized(std::string_view) {
  return not_built("is_peer_authorized");
}

StoreResult<std::vector<std::string>> SqliteStore::roster_signing_keys_hex() {
  return not_built("roster_signing_keys_hex");
}

StoreResult<void> SqliteStore::add_paired_peer(const core::NewRosterPeer&) {
  return not_built("add_paired_peer");
}

// Marks the peer removed and ends its pending deliveries. No transaction: a failure part-way
// leaves the steps before it done.
StoreResult<void> SqliteStore::remove_peer(std::string_view peer_id) {
  auto peer = store::roster::get_peer(conn_, peer_id);
  if (!peer) return fail(peer.error());
  if (!*peer) return fail_text(fmt::format("no such peer {}", peer_id));
  if (auto r = store::roster::remove_peer(conn_, peer_id); !r) return fail(r.error());

  auto entries = store::outbox::list_for_peer(conn_, peer_id);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    if (auto r = store::outbox::remove(conn_, entry.id); !r) return fail(r.error());
    auto item = store::outbound::get(conn_, entry.item_id);
    if (!item) return fail(item.error());
    if (*item && is_unfinished((*item)->state)) {
      if (auto r = store::outbound::set_state(conn_, entry.item_id, TransferState::Failed); !r) {
        return fail(r.error());
      }
      (void)store::outbound::set_last_error(conn_, entry.item_id,
                                            "the peer was removed from the roster");
      if (auto r = record_outbound_dropped(entry.item_id, kLocalActor, "peer_removed"); !r) {
        return r;
      }
    }
    if (auto r = discard_staged_source(entry.item_id); !r) return r;
  }

  auto receipts = store::receipts::list_for_peer(conn_, peer_id);
  if (!receipts) return fail(receipts.error());
  for (const auto& item_id : *receipts) {
    if (auto r = store::receipts::remove(conn_, item_id); !r) return fail(r.error());
  }
  (void)store::audit::append(conn_, kLocalActor, "peer.removed", peer_id, "ok");
  return {};
}

StoreResult<std::string> SqliteStore::export_signed_roster() {
  return not_built("export_signed_roster");
}

StoreResult<core::RosterImportSummary> SqliteStore::import_signed_roster(std::string_view) {
  return not_built("import_signed_roster");
}

// ---- Sealed blobs, audit, remote jobs, health -----------------------------------------------

StoreResult<core::Bytes> SqliteStore::build_sealed_blob(std::string_view) {
  return not_built("build_sealed_blob");
}

StoreResult<proto::BlobManifest> SqliteStore::open_sealed_blob(std::span<const uint8_t>) {
  return not_built("open_sealed_blob");
}

StoreResult<std::vector<core::AuditRecord>> SqliteStore::list_audit(uint32_t,
                                                                    std::optional<int64_t>) {
  return not_built("list_audit");
}

StoreResult<void> SqliteStore::record_provider_event(std::string_view, std::string_view) {
  return not_built("record_provider_event");
}

StoreResult<std::string> SqliteStore::enqueue_remote_job(std::string_view, std::string_view) {
  return not_built("enqueue_remote_job");
}

StoreResult<std::optional<core::RemoteJobRecord>> SqliteStore::get_remote_job(std::string_view) {
  return not_built("get_remote_job");
}

// Answers true when the database runs a statement; never answers false itself.
StoreResult<bool> SqliteStore::is_healthy() {
  auto stmt = conn_.prepare("SELECT 1");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return true;
}

}  // namespace yarvo::daemon
