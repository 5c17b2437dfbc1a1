// SqliteStore's sealed blobs, audit log, remote-job queue and health probe.
#include <fmt/format.h>

#include <algorithm>

#include "base/sha256.h"
#include "crypto/blob.h"
#include "daemon/sqlite_store.h"
#include "daemon/sqlite_store_internal.h"
#include "daemon/staged.h"
#include "store/audit.h"
#include "store/outbound.h"
#include "store/remote_jobs.h"
#include "store/roster.h"

namespace yarvo::daemon {

using namespace store_adapter;

// The most Base64 text a sealed blob can become: its manifest (`manifest_bytes` without content,
// then `content_bytes`), sealed in an age file (a header of at most 512 bytes for one recipient, a
// 16-byte nonce and a 16-byte tag per 64 KiB chunk), behind the blob's own header.
namespace {
uint64_t sealed_blob_text_bound(uint64_t manifest_bytes, uint64_t content_bytes) {
  constexpr uint64_t kChunk = 64 * 1024;
  if (content_bytes > (uint64_t{1} << 60)) return UINT64_MAX;
  const uint64_t plain = manifest_bytes + content_bytes;
  const uint64_t chunks = std::max<uint64_t>(1, (plain + kChunk - 1) / kChunk);
  const uint64_t blob = crypto::kBlobHeaderSize + 512 + 16 + plain + 16 * chunks;
  return (blob + 2) / 3 * 4;
}
}  // namespace

// Packs an outbound item for its recipient. Size and hash are those of the content as it is now.
StoreResult<core::Bytes> SqliteStore::build_sealed_blob(std::string_view item_id) {
  auto item = store::outbound::get(conn_, item_id);
  if (!item) return fail(item.error());
  if (!*item) return fail_text(fmt::format("no outbound item {}", item_id));
  const auto& row = **item;
  auto recipient = store::roster::get_peer(conn_, row.peer_id);
  if (!recipient) return fail(recipient.error());
  if (!*recipient) return fail_text(fmt::format("recipient {} is not in the roster", row.peer_id));

  proto::BlobManifest manifest;
  manifest.item_id = proto::ItemId(row.id);
  manifest.origin_peer_id = proto::PeerId(identity_.fingerprint());
  manifest.kind = row.kind;
  manifest.name = row.name;
  manifest.ttl_secs = static_cast<uint32_t>(non_negative(row.ttl_secs));
  manifest.burn_after_read = row.is_burn_after_read;
  manifest.notify_on_open = row.notify_on_open;

  auto unreadable = [](const base::IoError& e) {
    return fail_text(fmt::format("could not read the item's source file: {}", e.message()));
  };
  auto reader = staged::open_source(row.source_path, identity_, staging_dir());
  if (!reader) return unreadable(reader.error());
  // Content that may never end, or whose blob could not fit the reply that carries it, is refused
  // before it is read, sealed and encoded.
  if (!reader->is_regular_file()) {
    return unreadable(other_io_error("the source is not a regular file"));
  }
  auto length = reader->seek_end();
  if (!length) return unreadable(length.error());
  // The manifest is measured before its hash is known: 64 hex digits are added for it.
  if (sealed_blob_text_bound(manifest.encoded_size() + 64, *length) > kMaxSealedBlobTextBytes) {
    return fail_text(fmt::format("item {} is {} bytes \u2014 too large to export as a sealed blob",
                                 row.id, *length));
  }
  if (auto r = reader->seek(0); !r) return unreadable(r.error());
  auto content = reader->read_to_end();
  if (!content) return unreadable(content.error());
  base::Sha256 hash;
  hash.update(*content);
  manifest.size_bytes = content->size();
  manifest.hash = hash.finish_hex();
  manifest.content = std::move(*content);
  return lift(crypto::blob::seal_blob((*recipient)->sealing_key, manifest));
}

StoreResult<proto::BlobManifest> SqliteStore::open_sealed_blob(std::span<const uint8_t> blob) {
  return lift(crypto::blob::open_blob(identity_, blob));
}

// Newest first, from the row before the cursor time; a limit of 0 still gives one row.
StoreResult<std::vector<core::AuditRecord>> SqliteStore::list_audit(uint32_t limit,
                                                                    std::optional<int64_t> before) {
  auto events = store::audit::list_newest(conn_, std::max<uint32_t>(limit, 1), before);
  if (!events) return fail(events.error());
  std::vector<core::AuditRecord> out;
  out.reserve(events->size());
  for (auto& e : *events) {
    out.push_back(core::AuditRecord{std::move(e.id), std::move(e.actor), std::move(e.kind),
                                    std::move(e.item_id), e.occurred_at_millis,
                                    std::move(e.outcome)});
  }
  return out;
}

StoreResult<void> SqliteStore::record_provider_event(std::string_view kind,
                                                     std::string_view outcome) {
  return append_audit(conn_, kLocalActor, kind, std::nullopt, outcome);
}

StoreResult<std::string> SqliteStore::enqueue_remote_job(std::string_view kind,
                                                         std::string_view params_json) {
  return lift(store::remote_jobs::enqueue(conn_, kind, params_json));
}

StoreResult<std::optional<core::RemoteJobRecord>> SqliteStore::get_remote_job(
    std::string_view job_id) {
  auto job = store::remote_jobs::get(conn_, job_id);
  if (!job) return fail(job.error());
  if (!*job) return std::optional<core::RemoteJobRecord>();
  auto& j = **job;
  return std::optional<core::RemoteJobRecord>(core::RemoteJobRecord{
      std::move(j.id), std::move(j.kind), std::move(j.state), j.created_at_millis,
      j.finished_at_millis, std::move(j.result), std::move(j.error)});
}

// Answers true when the database runs a statement; never answers false itself.
StoreResult<bool> SqliteStore::is_healthy() {
  auto stmt = conn_.prepare_cached("SELECT 1");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return true;
}

}  // namespace yarvo::daemon
