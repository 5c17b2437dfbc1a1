// SqliteStore's inbound items: recording an offer, receiving its chunks into the payload file,
// the delivered and opened marks, and reading, saving and listing what was received.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <limits>

#include "base/sha256.h"
#include "crypto/secret.h"
#include "daemon/payload_writer.h"
#include "daemon/sqlite_store.h"
#include "daemon/sqlite_store_internal.h"
#include "proto/encoding.h"
#include "store/connection.h"
#include "store/inbox.h"
#include "store/payload.h"
#include "store/receipts.h"

namespace yarvo::daemon {

using namespace store_adapter;

namespace {

// How far the count in the row may lag the bytes written: a crash then costs at most this much
// to receive again.
constexpr uint64_t kRecordEvery = 1 << 20;
constexpr uint64_t kWriteBackEvery = 8 << 20;
// Files from this size on are hashed on a thread of their own: below it, starting the thread costs
// more than it saves.
constexpr int64_t kWriterThreadFrom = 4 << 20;

// Hands each unit of a secret's payload file to `take`, in order, decrypted with the item's key.
template <typename F>
StoreResult<void> for_each_secret_chunk(const std::filesystem::path& payload_dir,
                                        std::string_view item_id,
                                        const crypto::DataEncryptionKey& key, F take) {
  auto units = store::payload::read_all_framed_units(payload_dir, item_id);
  if (!units) return fail(units.error());
  for (const auto& unit : *units) {
    auto plain = crypto::secret::decrypt_chunk(key, unit);
    if (!plain) return fail(plain.error());
    take(plain->bytes());
  }
  return {};
}

}  // namespace

SqliteStore::InboundWrite* SqliteStore::writing(std::string_view item_id) {
  return writing_ && writing_->item_id == item_id ? writing_.get() : nullptr;
}

StoreResult<void> SqliteStore::end_inbound_write() {
  if (!writing_) return {};
  std::unique_ptr<InboundWrite> ended = std::move(writing_);
  if (ended->count == ended->recorded) return {};
  return lift(store::inbox::set_bytes_received_count(conn_, ended->item_id,
                                                     static_cast<int64_t>(ended->count)));
}

// Opens the item's file once for the whole transfer. The row's count is where the bytes end: a
// longer file holds what an interrupted attempt wrote after the count was last recorded, and is
// cut back; a shorter one lost its tail in a crash, and lowers the count. What is held goes into
// the hash here, once, so that each chunk afterwards only adds its own bytes.
StoreResult<SqliteStore::InboundWrite*> SqliteStore::inbound_write(std::string_view item_id) {
  if (InboundWrite* w = writing(item_id)) return w;
  if (auto r = end_inbound_write(); !r) return std::unexpected(r.error());
  auto row = store::inbox::get(conn_, item_id);
  if (!row) return fail(row.error());
  if (!*row) return fail_text(std::string(kNoInboundItem));
  auto w = std::make_unique<InboundWrite>();
  w->item_id = std::string(item_id);
  w->kind = (*row)->kind;
  w->count = w->recorded = non_negative((*row)->bytes_received_count);
  auto fd = store::payload::open_for_writing(payload_dir_, item_id);
  if (!fd) return fail(fd.error());
  w->fd = base::Fd(*fd);
  auto present = store::payload::length(payload_dir_, item_id);
  if (!present) return fail(present.error());

  if (w->kind == ItemKind::Secret) {
    auto key = unwrap_dek_for(item_id);
    if (!key) return std::unexpected(key.error());
    w->key.emplace(std::move(*key));
    auto read =
        for_each_secret_chunk(payload_dir_, item_id, *w->key,
                              [&](std::span<const uint8_t> plain) { w->hash.update(plain); });
    if (!read) return std::unexpected(read.error());
    w->file_end = *present;
  } else {
    if (*present > w->count) {
      if (auto r = store::payload::truncate_to(payload_dir_, item_id, w->count); !r) {
        return fail(r.error());
      }
    } else if (*present < w->count) {
      w->count = w->recorded = *present;
      auto r =
          store::inbox::set_bytes_received_count(conn_, item_id, static_cast<int64_t>(*present));
      if (!r) return fail(r.error());
    }
    auto read = store::payload::read_chunks(
        payload_dir_, item_id, [&](std::span<const uint8_t> piece) { w->hash.update(piece); });
    if (!read) return fail(read.error());
    w->file_end = w->count;
  }
  w->written_back = w->file_end;
  if (w->kind == ItemKind::File && (*row)->size_bytes >= kWriterThreadFrom) {
    w->writer = std::make_unique<PayloadWriter>(w->fd.get(), payload_dir_, std::string(item_id),
                                                w->file_end, w->hash);
  }
  writing_ = std::move(w);
  return writing_.get();
}

StoreResult<std::optional<TransferState>> SqliteStore::get_inbound_state(std::string_view item_id) {
  auto row = store::inbox::get(conn_, item_id);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<TransferState>();
  return std::optional<TransferState>((*row)->state);
}

StoreResult<void> SqliteStore::set_inbound_state(std::string_view item_id, TransferState state) {
  return lift(store::inbox::set_state(conn_, item_id, state));
}

StoreResult<std::optional<core::ExpiryDeadline>> SqliteStore::get_inbound_expiry(
    std::string_view item_id) {
  auto row = store::inbox::get(conn_, item_id);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<core::ExpiryDeadline>();
  const auto& item = **row;
  return deadline_of(item.expiry_session_id, item.expires_at_monotonic,
                     item.expires_at_wall_estimate_millis);
}

StoreResult<void> SqliteStore::set_inbound_expiry(std::string_view item_id,
                                                  const core::ExpiryDeadline& deadline) {
  return lift(store::inbox::set_expiry(conn_, item_id, deadline.monotonic_ms, deadline.wall_ms,
                                       deadline.session_id));
}

// Records an offered item; a repeated offer changes nothing. A secret gets its data key once, so
// units already stored stay readable; one whose key was burned or purged gets a fresh key.
StoreResult<void> SqliteStore::create_inbound(const proto::Offer& offer, std::string_view peer_id,
                                              std::string_view) {
  const std::string& id = offer.item_id.text();
  store::NewInboxItem item{std::string(peer_id),
                           offer.name,
                           offer.hash,
                           static_cast<int64_t>(offer.size_bytes),
                           offer.burn_after_read,
                           offer.notify_on_open,
                           offer.kind};
  if (auto r = store::inbox::insert_with_id(conn_, id, item); !r) return fail(r.error());
  if (offer.kind != ItemKind::Secret) return {};

  auto row = store::inbox::get(conn_, id);
  if (!row) return fail(row.error());
  if (*row && (*row)->wrapped_dek) return {};
  auto key = crypto::DataEncryptionKey::generate();
  auto wrapped = crypto::secret::wrap_dek(identity_.sealing_recipient(), key);
  if (!wrapped) return fail(wrapped.error());
  return lift(store::inbox::set_wrapped_dek(conn_, id, proto::to_hex(*wrapped)));
}

StoreResult<std::optional<core::InboundOrigin>> SqliteStore::inbound_origin(
    std::string_view item_id) {
  auto row = store::inbox::get(conn_, item_id);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<core::InboundOrigin>();
  const auto& item = **row;
  return std::optional<core::InboundOrigin>(core::InboundOrigin{
      item.peer_id, item.hash, non_negative(item.size_bytes), item.kind, item.name});
}

// For a file or message still being received, never more than the payload file holds: the count
// commits without waiting for the disk, so after a crash it can run ahead of a file that lost its
// tail, and a resume must continue where the bytes really end.
StoreResult<uint64_t> SqliteStore::inbound_bytes_received(std::string_view item_id) {
  if (InboundWrite* w = writing(item_id)) return w->count;
  auto row = store::inbox::get(conn_, item_id);
  if (!row) return fail(row.error());
  if (!*row) return fail_text(std::string(kNoInboundItem));
  const uint64_t count = non_negative((*row)->bytes_received_count);
  if ((*row)->kind == ItemKind::Secret || !is_unfinished((*row)->state) || count == 0) return count;
  auto present = store::payload::length(payload_dir_, item_id);
  if (!present) return fail(present.error());
  if (*present >= count) return count;
  auto r = store::inbox::set_bytes_received_count(conn_, item_id, static_cast<int64_t>(*present));
  if (!r) return fail(r.error());
  return *present;
}

// Chunks arrive as one in-order stream: the next byte goes where the held bytes end, whatever the
// sequence number says.
StoreResult<void> SqliteStore::append_inbound_chunk(std::string_view item_id, uint64_t,
                                                    std::span<const uint8_t> bytes) {
  auto opened = inbound_write(item_id);
  if (!opened) return std::unexpected(opened.error());
  InboundWrite& w = **opened;
  std::vector<uint8_t> unit;
  std::span<const uint8_t> stored = bytes;
  if (w.kind == ItemKind::Secret) {
    auto sealed = crypto::secret::encrypt_chunk(*w.key, bytes);
    if (!sealed) return fail(sealed.error());
    if (sealed->size() > std::numeric_limits<uint32_t>::max()) {
      return fail_text("a chunk is too large to store");
    }
    const auto n = static_cast<uint32_t>(sealed->size());
    unit = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    unit.insert(unit.end(), sealed->begin(), sealed->end());
    stored = unit;
  }
  auto written =
      w.writer ? w.writer->submit(stored)
               : store::payload::write_at(w.fd.get(), payload_dir_, item_id, stored, w.file_end);
  if (!written) {
    // What reached the file past the count is cut back by whoever opens the item next.
    writing_.reset();
    return fail(written.error());
  }
  w.file_end += stored.size();
  w.count += bytes.size();
  if (!w.writer) {
    w.hash.update(bytes);
    // The payload is synced before Delivered: handing it to the disk as it arrives lets the disk
    // work while the transfer runs, so that the sync at the end waits only for the last bytes.
    if (w.file_end - w.written_back >= kWriteBackEvery) {
      (void)::sync_file_range(w.fd.get(), static_cast<off_t>(w.written_back),
                              static_cast<off_t>(w.file_end - w.written_back),
                              SYNC_FILE_RANGE_WRITE);
      w.written_back = w.file_end;
    }
  }
  if (w.count - w.recorded >= kRecordEvery) {
    auto r = store::inbox::set_bytes_received_count(conn_, item_id, static_cast<int64_t>(w.count));
    if (!r) return fail(r.error());
    w.recorded = w.count;
  }
  return {};
}

StoreResult<void> SqliteStore::reset_inbound_payload(std::string_view item_id) {
  if (writing(item_id)) writing_.reset();
  if (auto r = store::payload::remove(payload_dir_, item_id); !r) return fail(r.error());
  return lift(store::inbox::set_bytes_received_count(conn_, item_id, 0));
}

StoreResult<std::string> SqliteStore::inbound_full_hash_so_far(std::string_view item_id) {
  if (InboundWrite* w = writing(item_id)) {
    if (w->writer) {
      if (auto r = w->writer->drain(); !r) return fail(r.error());
    }
    return w->hash.hex_so_far();
  }
  auto row = store::inbox::get(conn_, item_id);
  if (!row) return fail(row.error());
  if (!*row) return fail_text(std::string(kNoInboundItem));
  base::Sha256 hash;
  if ((*row)->kind != ItemKind::Secret) {
    auto read = store::payload::read_chunks(
        payload_dir_, item_id, [&](std::span<const uint8_t> piece) { hash.update(piece); });
    if (!read) return fail(read.error());
    return hash.finish_hex();
  }
  auto key = unwrap_dek_for(item_id);
  if (!key) return std::unexpected(key.error());
  auto read = for_each_secret_chunk(payload_dir_, item_id, *key,
                                    [&](std::span<const uint8_t> plain) { hash.update(plain); });
  if (!read) return std::unexpected(read.error());
  return hash.finish_hex();
}

// The sender records the item delivered, and may drop its copy, as soon as Delivered arrives, which
// the core sends after this returns: the content and the record of its delivery are both on
// stable storage by then, in one transaction that a crash leaves either whole or absent.
StoreResult<void> SqliteStore::finalize_inbound_delivered(std::string_view item_id) {
  if (InboundWrite* w = writing(item_id); w && w->writer) {
    if (auto r = w->writer->drain(); !r) return fail(r.error());
  }
  if (auto r = store::payload::sync(payload_dir_, item_id); !r) return fail(r.error());
  auto transaction = store::connection::SyncedTransaction::begin(conn_);
  if (!transaction) return fail(transaction.error());
  InboundWrite* w = writing(item_id);
  if (w && w->count != w->recorded) {
    auto r = store::inbox::set_bytes_received_count(conn_, item_id, static_cast<int64_t>(w->count));
    if (!r) return fail(r.error());
  }
  if (auto r = store::inbox::set_payload_ref(conn_, item_id, item_id); !r) return fail(r.error());
  if (auto r = store::inbox::set_delivered(conn_, item_id); !r) return fail(r.error());
  if (auto r = append_audit(conn_, kLocalActor, "item.delivered", item_id, "delivered"); !r) {
    return r;
  }
  if (auto c = transaction->commit(); !c) return fail(c.error());
  if (w) writing_.reset();
  return {};
}

StoreResult<void> SqliteStore::purge_inbound_payload(std::string_view item_id) {
  if (writing(item_id)) {
    if (auto r = end_inbound_write(); !r) return r;
  }
  if (auto r = store::inbox::clear_wrapped_dek(conn_, item_id); !r) return fail(r.error());
  return lift(store::payload::remove(payload_dir_, item_id));
}

StoreResult<bool> SqliteStore::is_inbound_reopenable(std::string_view item_id) {
  auto row = store::inbox::get(conn_, item_id);
  if (!row) return fail(row.error());
  return *row && !(*row)->is_burn_after_read;
}

// Marks the item opened. A burn-after-read item loses its key (a secret) and its payload first,
// so no copy of the content remains; a notify-on-open item owes its sender an opened-notice.
StoreResult<void> SqliteStore::mark_inbound_opened(std::string_view item_id) {
  if (writing(item_id)) {
    if (auto r = end_inbound_write(); !r) return r;
  }
  auto row = store::inbox::get(conn_, item_id);
  if (!row) return fail(row.error());
  if (!*row) return fail_text(std::string(kNoInboundItem));
  const auto& item = **row;
  if (item.is_burn_after_read) {
    if (item.kind == ItemKind::Secret) {
      if (auto r = store::inbox::clear_wrapped_dek(conn_, item_id); !r) return fail(r.error());
    }
    if (auto r = store::payload::remove(payload_dir_, item_id); !r) return fail(r.error());
  }
  if (auto r = store::inbox::set_opened(conn_, item_id); !r) return fail(r.error());
  append_audit_or_warn(conn_, "item.opened", item_id,
                       item.is_burn_after_read ? "opened_and_burned" : "opened",
                       fmt::format("item {} was opened", item_id));
  if (item.notify_on_open) {
    if (auto r = store::receipts::queue(conn_, item_id, item.peer_id); !r) return fail(r.error());
  }
  return {};
}

StoreResult<core::Bytes> SqliteStore::read_inbound_plaintext(std::string_view item_id) {
  auto row = store::inbox::get(conn_, item_id);
  if (!row) return fail(row.error());
  if (!*row) return fail_text(std::string(kNoInboundItem));
  if ((*row)->kind != ItemKind::Secret) {
    auto bytes = store::payload::read_all(payload_dir_, item_id);
    if (!bytes) return fail(bytes.error());
    const uint64_t expected = static_cast<uint64_t>((*row)->size_bytes);
    if (bytes->size() != expected) {
      return fail_text(fmt::format("the stored payload is incomplete: {} of {} bytes present",
                                   bytes->size(), expected));
    }
    if (!matches_hash(*bytes, (*row)->hash)) {
      return fail(store::PayloadError::damaged(item_id, bytes->size()));
    }
    return std::move(*bytes);
  }
  auto key = unwrap_dek_for(item_id);
  if (!key) return std::unexpected(key.error());
  core::Bytes out;
  auto read = for_each_secret_chunk(
      payload_dir_, item_id, *key,
      [&](std::span<const uint8_t> plain) { out.insert(out.end(), plain.begin(), plain.end()); });
  if (!read) return std::unexpected(read.error());
  // Every unit decrypts on its own, so a file that lost whole units still decrypts: only the
  // length and the hash show that something is missing.
  if (out.size() != non_negative((*row)->size_bytes) || !matches_hash(out, (*row)->hash)) {
    return fail(store::PayloadError::damaged(item_id, out.size()));
  }
  return out;
}

// Copies a received file to the destination only when its size and hash match the offer.
StoreResult<uint64_t> SqliteStore::copy_inbound_file_to(std::string_view item_id,
                                                        std::string_view destination) {
  auto row = store::inbox::get(conn_, item_id);
  if (!row) return fail(row.error());
  if (!*row) return fail_text(std::string(kNoInboundItem));
  if ((*row)->kind != ItemKind::File) return fail_text("only files can be saved to disk");
  const uint64_t expected_size = non_negative((*row)->size_bytes);
  const std::string expected_hash = (*row)->hash;
  base::Sha256 hash;
  auto copied = store::payload::copy_verified(
      payload_dir_, item_id, std::filesystem::path(std::string(destination)),
      [&](std::span<const uint8_t> piece) { hash.update(piece); },
      [&](uint64_t total) { return total == expected_size && hash.finish_hex() == expected_hash; });
  if (!copied) return fail(copied.error());
  return *copied;
}

StoreResult<std::vector<core::InboxItemSummary>> SqliteStore::list_inbox_items() {
  auto rows = store::inbox::list(conn_);
  if (!rows) return fail(rows.error());
  std::vector<core::InboxItemSummary> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto name = display_name_for(row.peer_id);
    if (!name) return std::unexpected(name.error());
    out.push_back(core::InboxItemSummary{
        .item_id = row.id,
        .peer_id = row.peer_id,
        .origin_display_name = std::move(*name),
        .kind = row.kind,
        .name = row.name,
        .state = row.state,
        .size_bytes = static_cast<uint64_t>(row.size_bytes),
        .is_burn_after_read = row.is_burn_after_read,
        .hash_hex = row.hash,
        .received_at_millis = row.received_at_millis,
        .expires_at_millis = row.expires_at_wall_estimate_millis,
    });
  }
  return out;
}

}  // namespace yarvo::daemon
