// The transfer core's ports: the only ways in which it reaches storage (`Store`), a peer
// connection (`Channel`) and the content of outbound items (`OutboundSource`), together with the
// plain records that cross them. The core never touches SQLite, files, sockets or the keychain;
// the daemon supplies the implementations. A port object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/stream.h"
#include "proto/blob.h"
#include "proto/envelope.h"
#include "proto/ipc_views.h"
#include "proto/outbound_item.h"
#include "proto/states.h"

namespace yarvo::core {

using proto::ItemKind;
using proto::TransferState;

// A failure of any `Store` operation: the display text of the underlying failure.
struct StoreError {
  std::string detail;
  std::string message() const;  // "storage port error: {}"
};

// A failure of the `Channel` port, carrying the transport's error text.
struct ChannelError {
  std::string detail;
  std::string message() const;  // "channel port error: {}"
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

// One item deadline, computed by `ExpiryClock` and kept with an inbound item or an outbox entry.
struct ExpiryDeadline {
  std::string session_id;  // hyphenated lowercase UUID v4 of the clock that computed it
  int64_t monotonic_ms = 0;
  int64_t wall_ms = 0;
  bool operator==(const ExpiryDeadline&) const = default;
};

// An item to be sent, as given to the store and as the store returns it later.
using NewOutboundItem = proto::NewOutboundItem;

struct OutboxItem {
  std::string id;
  std::string item_id;
  std::string peer_id;
  uint32_t attempts = 0;
  std::optional<int64_t> last_attempted_at_millis;
  bool operator==(const OutboxItem&) const = default;
};

// The facts recorded from the first offer of an inbound item.
struct InboundOrigin {
  std::string peer_id;
  std::string hash;
  uint64_t size_bytes = 0;
  ItemKind kind = ItemKind::File;
  std::string name;
  bool operator==(const InboundOrigin&) const = default;
};

// The listings give the records that their IPC replies carry.
using InboxItemSummary = proto::InboxItemView;

using SentItem = proto::SentItemView;

using AuditRecord = proto::AuditEventView;

struct RosterPeer {
  std::string peer_id;
  std::string display_name;
  int64_t paired_at_millis = 0;
  bool reachable = false;
  std::optional<int64_t> last_seen_millis;
  bool operator==(const RosterPeer&) const = default;
};

struct NewRosterPeer {
  std::string peer_id;
  std::string display_name;
  std::string signing_key_hex;
  std::string sealing_key;
  bool operator==(const NewRosterPeer&) const = default;
};

struct RosterImportSummary {
  std::string signer_verifying_key_hex;
  uint64_t peer_count = 0;
  uint64_t added = 0;
  uint64_t skipped_existing = 0;
  bool operator==(const RosterImportSummary&) const = default;
};

// A queued job of the remote-job worker, without its parameters.
struct RemoteJobRecord {
  std::string id;
  std::string kind;
  std::string state;  // "queued", "running", "done" or "failed"
  int64_t created_at_millis = 0;
  std::optional<int64_t> finished_at_millis;
  std::optional<std::string> result;
  std::optional<std::string> error;
  bool operator==(const RemoteJobRecord&) const = default;
};

using Bytes = std::vector<uint8_t>;

// Storage of items, peers, jobs and audit rows. Every operation returns its result or a
// `StoreError`; ids and texts are passed as read-only text; `actor` is the audit actor.
class Store {
 public:
  virtual ~Store() = default;

  // States and deadlines. The setters write without checking the transition rule.
  virtual StoreResult<std::optional<TransferState>> get_inbound_state(std::string_view item_id) = 0;
  virtual StoreResult<void> set_inbound_state(std::string_view item_id, TransferState state) = 0;
  virtual StoreResult<std::optional<TransferState>> get_outbound_state(
      std::string_view item_id) = 0;
  virtual StoreResult<void> set_outbound_state(std::string_view item_id, TransferState state) = 0;
  virtual StoreResult<std::optional<ExpiryDeadline>> get_inbound_expiry(
      std::string_view item_id) = 0;
  virtual StoreResult<void> set_inbound_expiry(std::string_view item_id,
                                               const ExpiryDeadline& deadline) = 0;
  virtual StoreResult<std::optional<ExpiryDeadline>> get_outbox_expiry(
      std::string_view item_id) = 0;
  virtual StoreResult<void> set_outbox_expiry(std::string_view item_id,
                                              const ExpiryDeadline& deadline) = 0;

  // Inbound items and their payload.
  virtual StoreResult<void> create_inbound(const proto::Offer& offer, std::string_view peer_id,
                                           std::string_view actor) = 0;
  virtual StoreResult<std::optional<InboundOrigin>> inbound_origin(std::string_view item_id) = 0;
  virtual StoreResult<uint64_t> inbound_bytes_received(std::string_view item_id) = 0;
  virtual StoreResult<void> append_inbound_chunk(std::string_view item_id, uint64_t seq,
                                                 std::span<const uint8_t> bytes) = 0;
  virtual StoreResult<void> reset_inbound_payload(std::string_view item_id) = 0;
  virtual StoreResult<std::string> inbound_full_hash_so_far(std::string_view item_id) = 0;
  virtual StoreResult<void> finalize_inbound_delivered(std::string_view item_id) = 0;
  virtual StoreResult<void> purge_inbound_payload(std::string_view item_id) = 0;
  virtual StoreResult<bool> is_inbound_reopenable(std::string_view item_id) = 0;
  virtual StoreResult<void> mark_inbound_opened(std::string_view item_id) = 0;
  virtual StoreResult<Bytes> read_inbound_plaintext(std::string_view item_id) = 0;
  virtual StoreResult<uint64_t> copy_inbound_file_to(std::string_view item_id,
                                                     std::string_view destination) = 0;
  virtual StoreResult<std::vector<InboxItemSummary>> list_inbox_items() = 0;

  // Outbound items.
  virtual StoreResult<std::string> create_and_enqueue_outbound(const NewOutboundItem& item,
                                                               std::string_view actor) = 0;
  virtual StoreResult<std::string> stage_outbound_content(std::span<const uint8_t> content) = 0;
  virtual StoreResult<Bytes> read_outbound_content(std::string_view item_id) = 0;
  virtual StoreResult<std::optional<NewOutboundItem>> get_outbound_item(
      std::string_view item_id) = 0;
  virtual StoreResult<std::optional<std::string>> outbound_recipient(std::string_view item_id) = 0;
  virtual StoreResult<void> abort_outbound(std::string_view item_id, std::string_view actor) = 0;
  virtual StoreResult<void> retry_outbound(std::string_view item_id, std::string_view actor) = 0;
  virtual StoreResult<void> set_outbound_last_error(std::string_view item_id,
                                                    std::string_view text) = 0;
  virtual StoreResult<void> record_outbound_dropped(std::string_view item_id,
                                                    std::string_view actor,
                                                    std::string_view outcome) = 0;
  virtual StoreResult<void> discard_staged_source(std::string_view item_id) = 0;
  virtual StoreResult<std::vector<SentItem>> list_sent_items() = 0;

  // Outbox entries and open receipts.
  virtual StoreResult<std::vector<OutboxItem>> list_outbox_for_peer(std::string_view peer_id) = 0;
  virtual StoreResult<void> record_outbox_attempt(std::string_view entry_id) = 0;
  virtual StoreResult<void> reset_outbox_backoff(std::string_view entry_id) = 0;
  virtual StoreResult<void> remove_outbox_entry(std::string_view entry_id) = 0;
  virtual StoreResult<std::vector<std::string>> list_open_receipts_for_peer(
      std::string_view peer_id) = 0;
  virtual StoreResult<void> remove_open_receipt(std::string_view item_id) = 0;

  // Roster.
  virtual StoreResult<std::vector<RosterPeer>> list_roster_peers() = 0;
  virtual StoreResult<bool> is_peer_authorized(std::string_view peer_id) = 0;
  virtual StoreResult<std::vector<std::string>> roster_signing_keys_hex() = 0;
  virtual StoreResult<void> add_paired_peer(const NewRosterPeer& peer) = 0;
  virtual StoreResult<void> remove_peer(std::string_view peer_id) = 0;
  virtual StoreResult<std::string> export_signed_roster() = 0;
  virtual StoreResult<RosterImportSummary> import_signed_roster(std::string_view json) = 0;

  // Sealed blobs, audit, remote jobs, health.
  virtual StoreResult<Bytes> build_sealed_blob(std::string_view item_id) = 0;
  virtual StoreResult<proto::BlobManifest> open_sealed_blob(std::span<const uint8_t> blob) = 0;
  virtual StoreResult<std::vector<AuditRecord>> list_audit(uint32_t limit,
                                                           std::optional<int64_t> before) = 0;
  virtual StoreResult<void> record_provider_event(std::string_view kind,
                                                  std::string_view outcome) = 0;
  virtual StoreResult<std::string> enqueue_remote_job(std::string_view kind,
                                                      std::string_view params_json) = 0;
  virtual StoreResult<std::optional<RemoteJobRecord>> get_remote_job(std::string_view job_id) = 0;
  virtual StoreResult<bool> is_healthy() = 0;
};

// The peer message channel of one authenticated connection. The core encodes and decodes
// envelopes itself; it never sees frames, keys or sockets.
class Channel {
 public:
  virtual ~Channel() = default;
  // Sends one message as one frame; a message longer than the channel's limit is refused.
  [[nodiscard]] virtual std::expected<void, ChannelError> send(
      std::span<const uint8_t> message) = 0;
  // Sends one message that the caller follows at once with another: a channel may hold it back
  // to write several together, at the latest with the next `send` or `recv`.
  [[nodiscard]] virtual std::expected<void, ChannelError> send_more(
      std::span<const uint8_t> message) {
    return send(message);
  }
  // Blocks for the next frame and returns its message bytes.
  [[nodiscard]] virtual std::expected<Bytes, ChannelError> recv() = 0;
};

// The content of one outbound item, opened for reading: a byte reader (0 at the end) that can
// also be repositioned.
class ContentReader : public base::Reader {
 public:
  // Repositions to an absolute offset from the start (it may lie past the end); gives it back.
  [[nodiscard]] virtual std::expected<uint64_t, base::IoError> seek(uint64_t offset) = 0;
  // Repositions to the end and gives the content length.
  [[nodiscard]] virtual std::expected<uint64_t, base::IoError> seek_end() = 0;
  // False for content that may never end (a device, a FIFO, a socket): it is refused unread.
  virtual bool is_regular_file() const { return true; }
};

class OutboundSource {
 public:
  virtual ~OutboundSource() = default;
  // `key` is the item's source path or its item id, depending on the implementation.
  [[nodiscard]] virtual std::expected<std::unique_ptr<ContentReader>, base::IoError> open(
      std::string_view key) = 0;
  // True when `key` names a copy that the store keeps of inline content, rather than a client's
  // own file: the store discards it once the item's delivery ends, so when it is missing the
  // content is gone for good.
  virtual bool is_kept_copy(std::string_view /*key*/) const { return false; }
};

// Where a remote document lives: `path` is "<owner>/<repo>/<path-in-repo>" as the user wrote it;
// an absent `git_ref` means the provider's default.
struct RemoteLocator {
  std::string provider;
  std::string path;
  std::optional<std::string> git_ref;
  bool operator==(const RemoteLocator&) const = default;
};

// Reads a remote document. Used by one thread at a time.
class RemoteFetch {
 public:
  virtual ~RemoteFetch() = default;
  [[nodiscard]] virtual std::expected<Bytes, std::string> fetch(const RemoteLocator& locator) = 0;
};

// Publishes one private snippet. Used by one thread at a time.
class SnippetPublisher {
 public:
  virtual ~SnippetPublisher() = default;
  [[nodiscard]] virtual std::expected<proto::GistPublishedView, std::string> publish_private(
      std::string_view file_name, std::span<const uint8_t> content) = 0;
};

}  // namespace yarvo::core
