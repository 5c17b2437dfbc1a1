#include "daemon/sqlite_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "crypto/blob.h"
#include "crypto/identity.h"
#include "crypto/roster.h"
#include "crypto/seal.h"
#include "daemon/log.h"
#include "daemon/payload_writer.h"
#include "daemon/staged.h"
#include "proto/encoding.h"
#include "proto/uuid.h"
#include "store/audit.h"
#include "store/connection.h"
#include "store/inbox.h"
#include "store/outbound.h"
#include "store/outbox.h"
#include "store/payload.h"
#include "store/receipts.h"
#include "store/remote_jobs.h"
#include "store/roster.h"
#include "store/sha256.h"

namespace yarvo::daemon {

namespace {

using core::StoreError;
using core::StoreResult;
using proto::ItemKind;
using proto::TransferState;

constexpr std::string_view kLocalActor = "local";
constexpr std::string_view kNoInboundItem = "no such inbound item";
constexpr std::string_view kNoWrappedKey =
    "item has no wrapped key \u2014 it may already be burned";

template <typename E>
std::unexpected<StoreError> fail(const E& error) {
  return std::unexpected(StoreError{std::string(error.message())});
}

std::unexpected<StoreError> fail_text(std::string text) {
  return std::unexpected(StoreError{std::move(text)});
}

// A table module's result as the port's: the same value, or its error's text.
template <typename T, typename E>
StoreResult<T> lift(std::expected<T, E> result) {
  if (!result) return fail(result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Appends an audit row; a failure fails the operation.
StoreResult<void> append_audit(store::Connection& conn, std::string_view actor,
                               std::string_view kind, std::optional<std::string_view> item_id,
                               std::string_view outcome) {
  if (auto r = store::audit::append(conn, actor, kind, item_id, outcome); !r) {
    return fail(r.error());
  }
  return {};
}

// Appends an audit row whose failure does not fail the operation: the change it records has
// already happened, so the failure is only reported, with `happened` saying what.
void append_audit_or_warn(store::Connection& conn, std::string_view kind, std::string_view item_id,
                          std::string_view outcome, std::string_view happened) {
  auto r = store::audit::append(conn, kLocalActor, kind, item_id, outcome);
  if (!r) {
    log::diagnostic(fmt::format("WARNING: {} but the audit row could not be written: {}", happened,
                                r.error().message()));
  }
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

uint64_t non_negative(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

// Compared as text, byte for byte, with the lower-case hex of the content's SHA-256.
bool matches_hash(std::span<const uint8_t> content, const std::string& hash) {
  store::Sha256 sha;
  sha.update(content);
  return sha.finish_hex() == hash;
}

// Why a text is not hexadecimal: an odd length first, else the first foreign character.
std::string describe_bad_hex(std::string_view text) {
  if (text.size() % 2 != 0) return "odd number of digits";
  for (size_t i = 0; i < text.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return fmt::format("invalid character {:?} at position {}", text[i], i);
    }
  }
  return "not hexadecimal";
}

std::optional<core::ExpiryDeadline> deadline_of(const std::optional<std::string>& session,
                                                const std::optional<int64_t>& monotonic,
                                                const std::optional<int64_t>& wall) {
  if (!session || !monotonic || !wall) return std::nullopt;
  return core::ExpiryDeadline{*session, *monotonic, *wall};
}

// Writes the whole buffer to a file created new with mode 0600.
std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                    std::span<const uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::error_code error(n < 0 ? errno : EIO, std::system_category());
      ::close(fd);
      return std::unexpected(error);
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

}  // namespace

// The item a record is receiving, kept between its chunks so that each costs one write and one
// hash update: its payload file, open; the plaintext count held and the count its row records;
// where the next bytes go in the file; the hash of the plaintext held; a secret's key.
struct SqliteStore::InboundWrite {
  std::string item_id;
  ItemKind kind = ItemKind::File;
  int fd = -1;
  uint64_t count = 0;
  uint64_t recorded = 0;
  uint64_t file_end = 0;
  uint64_t written_back = 0;  // the file before this offset has been handed to the disk
  store::Sha256 hash;
  std::optional<crypto::DataEncryptionKey> key;
  // Writes a large file and hashes it on a thread of its own; null for other items.
  std::unique_ptr<PayloadWriter> writer;

  InboundWrite() = default;
  InboundWrite(const InboundWrite&) = delete;
  InboundWrite& operator=(const InboundWrite&) = delete;
  ~InboundWrite() {
    writer.reset();  // it writes into fd until it ends
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// How far the count in the row may lag the bytes written: a crash then costs at most this much
// to receive again.
constexpr uint64_t kRecordEvery = 1 << 20;
constexpr uint64_t kWriteBackEvery = 8 << 20;
// Files from this size on are hashed on a thread of their own: below it, starting the thread costs
// more than it saves.
constexpr int64_t kWriterThreadFrom = 4 << 20;

}  // namespace

SqliteStore::SqliteStore(store::Connection conn, std::filesystem::path payload_dir,
                         crypto::Identity identity)
    : conn_(std::move(conn)),
      payload_dir_(std::move(payload_dir)),
      identity_(std::move(identity)) {}

SqliteStore::SqliteStore(SqliteStore&&) noexcept = default;

SqliteStore& SqliteStore::operator=(SqliteStore&& other) noexcept {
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

SqliteStore::~SqliteStore() { (void)end_inbound_write(); }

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
  w->fd = *fd;
  auto present = store::payload::length(payload_dir_, item_id);
  if (!present) return fail(present.error());

  if (w->kind == ItemKind::Secret) {
    auto key = unwrap_dek_for(item_id);
    if (!key) return std::unexpected(key.error());
    w->key.emplace(std::move(*key));
    auto units = store::payload::read_all_framed_units(payload_dir_, item_id);
    if (!units) return fail(units.error());
    for (const auto& unit : *units) {
      auto plain = crypto::secret::decrypt_chunk(*w->key, unit);
      if (!plain) return fail(plain.error());
      w->hash.update(plain->bytes());
    }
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
    w->writer = std::make_unique<PayloadWriter>(w->fd, payload_dir_, std::string(item_id),
                                                w->file_end, w->hash);
  }
  writing_ = std::move(w);
  return writing_.get();
}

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
  return name->value_or(std::string(peer_id));
}

std::filesystem::path SqliteStore::staging_dir() const {
  return staged::staging_dir_for(payload_dir_);
}

// ---- Inbound items --------------------------------------------------------------------------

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
  auto written = w.writer
                     ? w.writer->submit(stored)
                     : store::payload::write_at(w.fd, payload_dir_, item_id, stored, w.file_end);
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
      (void)::sync_file_range(w.fd, static_cast<off_t>(w.written_back),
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
  store::Sha256 hash;
  if ((*row)->kind != ItemKind::Secret) {
    auto read = store::payload::read_chunks(
        payload_dir_, item_id, [&](std::span<const uint8_t> piece) { hash.update(piece); });
    if (!read) return fail(read.error());
    return hash.finish_hex();
  }
  auto key = unwrap_dek_for(item_id);
  if (!key) return std::unexpected(key.error());
  auto units = store::payload::read_all_framed_units(payload_dir_, item_id);
  if (!units) return fail(units.error());
  for (const auto& unit : *units) {
    auto plain = crypto::secret::decrypt_chunk(*key, unit);
    if (!plain) return fail(plain.error());
    hash.update(plain->bytes());
  }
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
  auto units = store::payload::read_all_framed_units(payload_dir_, item_id);
  if (!units) return fail(units.error());
  core::Bytes out;
  for (const auto& unit : *units) {
    auto plain = crypto::secret::decrypt_chunk(*key, unit);
    if (!plain) return fail(plain.error());
    out.insert(out.end(), plain->bytes().begin(), plain->bytes().end());
  }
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
  store::Sha256 hash;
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
    out.push_back(core::InboxItemSummary{row.id, row.peer_id, std::move(*name), row.kind, row.name,
                                         row.state, static_cast<uint64_t>(row.size_bytes),
                                         row.is_burn_after_read, row.hash, row.received_at_millis,
                                         row.expires_at_wall_estimate_millis});
  }
  return out;
}

// ---- Outbound items -------------------------------------------------------------------------

StoreResult<std::optional<TransferState>> SqliteStore::get_outbound_state(
    std::string_view item_id) {
  auto item = store::outbound::get(conn_, item_id);
  if (!item) return fail(item.error());
  if (!*item) return std::optional<TransferState>();
  return std::optional<TransferState>((*item)->state);
}

StoreResult<void> SqliteStore::set_outbound_state(std::string_view item_id, TransferState state) {
  return lift(store::outbound::set_state(conn_, item_id, state));
}

StoreResult<std::string> SqliteStore::create_and_enqueue_outbound(const core::NewOutboundItem& item,
                                                                  std::string_view actor) {
  store::outbound::NewOutboundItem row;
  row.peer_id = item.peer_id;
  row.kind = item.kind;
  row.name = item.name;
  row.size_bytes = static_cast<int64_t>(item.size_bytes);
  row.hash = item.hash_hex;
  row.ttl_secs = item.ttl_secs;
  row.is_burn_after_read = item.burn_after_read;
  row.notify_on_open = item.notify_on_open;
  row.source_path = item.source;
  return lift(store::outbound::create_and_enqueue(conn_, row, actor));
}

// Stores inline content sealed to this machine's own key in a new file of the staging directory,
// so that it can later be read like a file without lying on disk in plain. The path is handed
// back byte for byte, even where it is not UTF-8: with bytes replaced it would name no file.
StoreResult<std::string> SqliteStore::stage_outbound_content(std::span<const uint8_t> content) {
  const std::filesystem::path dir = staging_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return fail_text(
        fmt::format("could not prepare the inline staging directory: {}", ec.message()));
  }
  auto sealed = crypto::seal::seal(identity_.sealing_recipient(), content);
  if (!sealed) return fail(sealed.error());
  const std::filesystem::path path = dir / proto::uuid::new_v7();
  if (auto r = write_new_file(path, *sealed); !r) {
    return fail_text(fmt::format("could not stage the inline content: {}", r.error().message()));
  }
  return path.string();
}

StoreResult<core::Bytes> SqliteStore::read_outbound_content(std::string_view item_id) {
  auto item = store::outbound::get(conn_, item_id);
  if (!item) return fail(item.error());
  if (!*item) return fail_text("no such outbound item");
  auto reader = staged::open_source((*item)->source_path, identity_, staging_dir());
  if (!reader) return fail(reader.error());
  return lift(reader->read_to_end());
}

StoreResult<std::optional<core::NewOutboundItem>> SqliteStore::get_outbound_item(
    std::string_view item_id) {
  auto item = store::outbound::get(conn_, item_id);
  if (!item) return fail(item.error());
  if (!*item) return std::optional<core::NewOutboundItem>();
  const auto& row = **item;
  return std::optional<core::NewOutboundItem>(core::NewOutboundItem{
      row.peer_id, row.name, row.hash, row.source_path, static_cast<uint64_t>(row.size_bytes),
      static_cast<uint32_t>(row.ttl_secs), row.is_burn_after_read, row.notify_on_open, row.kind});
}

StoreResult<std::optional<std::string>> SqliteStore::outbound_recipient(std::string_view item_id) {
  auto item = store::outbound::get(conn_, item_id);
  if (!item) return fail(item.error());
  if (!*item) return std::optional<std::string>();
  return std::optional<std::string>((*item)->peer_id);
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
  return lift(store::outbox::remove(conn_, (*entry)->id));
}

// Marks an item whose content was queued again as a new item; its state is left as it is.
StoreResult<void> SqliteStore::retry_outbound(std::string_view item_id, std::string_view) {
  auto item = store::outbound::get(conn_, item_id);
  if (!item) return fail(item.error());
  if (!*item) return fail_text(fmt::format("no outbound item {}", item_id));
  if (auto r = store::outbound::set_last_error(conn_, item_id, "sent again as a new transfer");
      !r) {
    return fail(r.error());
  }
  append_audit_or_warn(conn_, "outbox.retry", item_id, "ok",
                       fmt::format("item {} was sent again", item_id));
  return {};
}

StoreResult<void> SqliteStore::set_outbound_last_error(std::string_view item_id,
                                                       std::string_view text) {
  return lift(store::outbound::set_last_error(conn_, item_id, text));
}

StoreResult<void> SqliteStore::record_outbound_dropped(std::string_view item_id,
                                                       std::string_view actor,
                                                       std::string_view outcome) {
  return append_audit(conn_, actor, "item.outbox_expired", item_id,
                      outcome.empty() ? std::string_view("dropped") : outcome);
}

// Deletes the item's staged copy; a user's own file (any other directory) is never touched.
StoreResult<void> SqliteStore::discard_staged_source(std::string_view item_id) {
  auto item = store::outbound::get(conn_, item_id);
  if (!item) return fail(item.error());
  if (!*item) return {};
  if (staged::is_staged((*item)->source_path, staging_dir())) {
    std::error_code ignored;
    std::filesystem::remove((*item)->source_path, ignored);
  }
  return {};
}

StoreResult<std::vector<core::SentItem>> SqliteStore::list_sent_items() {
  auto items = store::outbound::list_all(conn_);
  if (!items) return fail(items.error());
  std::vector<core::SentItem> out;
  out.reserve(items->size());
  for (auto& item : *items) {
    auto entry = store::outbox::get_for_item(conn_, item.id);
    if (!entry) return fail(entry.error());
    auto name = display_name_for(item.peer_id);
    if (!name) return std::unexpected(name.error());
    out.push_back(core::SentItem{
        item.id, item.peer_id, std::move(*name), item.name, item.hash, item.kind, item.state,
        non_negative(item.size_bytes), item.created_at_millis,
        *entry ? (*entry)->last_attempted_at_millis : std::nullopt, item.last_error});
  }
  return out;
}

// ---- Outbox and receipts --------------------------------------------------------------------

StoreResult<std::optional<core::ExpiryDeadline>> SqliteStore::get_outbox_expiry(
    std::string_view item_id) {
  auto entry = store::outbox::get_for_item(conn_, item_id);
  if (!entry) return fail(entry.error());
  if (!*entry) return std::optional<core::ExpiryDeadline>();
  const auto& e = **entry;
  return deadline_of(e.outbox_expiry_session_id, e.outbox_expires_at_monotonic,
                     e.outbox_expires_at_wall_estimate_millis);
}

StoreResult<void> SqliteStore::set_outbox_expiry(std::string_view item_id,
                                                 const core::ExpiryDeadline& deadline) {
  return lift(store::outbox::set_expiry_for_item(conn_, item_id, deadline.monotonic_ms,
                                                 deadline.wall_ms, deadline.session_id));
}

StoreResult<std::vector<core::OutboxItem>> SqliteStore::list_outbox_for_peer(
    std::string_view peer_id) {
  auto entries = store::outbox::list_for_peer(conn_, peer_id);
  if (!entries) return fail(entries.error());
  std::vector<core::OutboxItem> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    uint32_t attempts = e.attempts < 0 ? 0 : static_cast<uint32_t>(e.attempts);
    out.push_back(
        core::OutboxItem{e.id, e.item_id, e.peer_id, attempts, e.last_attempted_at_millis});
  }
  return out;
}

StoreResult<void> SqliteStore::record_outbox_attempt(std::string_view entry_id) {
  return lift(store::outbox::record_attempt(conn_, entry_id));
}

StoreResult<void> SqliteStore::reset_outbox_backoff(std::string_view entry_id) {
  return lift(store::outbox::reset_backoff(conn_, entry_id));
}

StoreResult<void> SqliteStore::remove_outbox_entry(std::string_view entry_id) {
  return lift(store::outbox::remove(conn_, entry_id));
}

StoreResult<std::vector<std::string>> SqliteStore::list_open_receipts_for_peer(
    std::string_view peer_id) {
  return lift(store::receipts::list_for_peer(conn_, peer_id));
}

StoreResult<void> SqliteStore::remove_open_receipt(std::string_view item_id) {
  return lift(store::receipts::remove(conn_, item_id));
}

// ---- Roster ---------------------------------------------------------------------------------

StoreResult<std::vector<core::RosterPeer>> SqliteStore::list_roster_peers() {
  auto peers = store::roster::list_peers(conn_);
  if (!peers) return fail(peers.error());
  std::vector<core::RosterPeer> out;
  out.reserve(peers->size());
  for (auto& peer : *peers) {
    core::RosterPeer listed{peer.peer_id, peer.display_name, peer.paired_at_millis, false,
                            std::nullopt};
    if (presence_) {
      listed.reachable = presence_->is_reachable_at(peer.peer_id, wall_clock_millis());
      listed.last_seen_millis = presence_->last_seen(peer.peer_id);
    }
    out.push_back(std::move(listed));
  }
  return out;
}

StoreResult<bool> SqliteStore::is_peer_authorized(std::string_view peer_id) {
  auto peer = store::roster::get_peer(conn_, peer_id);
  if (!peer) return fail(peer.error());
  return peer->has_value();
}

StoreResult<std::vector<std::string>> SqliteStore::roster_signing_keys_hex() {
  auto peers = store::roster::list_peers(conn_);
  if (!peers) return fail(peers.error());
  std::vector<std::string> out;
  out.reserve(peers->size());
  for (auto& peer : *peers) out.push_back(std::move(peer.signing_key));
  return out;
}

// Pairs a new peer, revives a removed one, or renames an active one paired again under the same
// keys; an active peer under other keys is refused and left unchanged.
StoreResult<void> SqliteStore::add_paired_peer(const core::NewRosterPeer& peer) {
  if (peer.peer_id == identity_.fingerprint()) {
    return fail_text("a machine cannot pair with itself");
  }
  auto existing = store::roster::get_peer(conn_, peer.peer_id);
  if (!existing) return fail(existing.error());
  std::string_view outcome = "ok";
  if (!*existing) {
    auto r = store::roster::insert_peer(conn_, peer.peer_id, peer.display_name,
                                        peer.signing_key_hex, peer.sealing_key);
    if (!r) return fail(r.error());
  } else {
    if ((*existing)->signing_key != peer.signing_key_hex ||
        (*existing)->sealing_key != peer.sealing_key) {
      return fail_text(fmt::format(
          "already paired with {} under different keys \u2014 remove it first", peer.peer_id));
    }
    if (auto r = store::roster::rename_peer(conn_, peer.peer_id, peer.display_name); !r) {
      return fail(r.error());
    }
    outcome = "repaired";
  }
  return append_audit(conn_, kLocalActor, "peer.paired", peer.peer_id, outcome);
}

// Marks the peer removed and ends its pending deliveries, in one transaction: a failure part-way
// leaves the peer and its deliveries as they were, so that the removal can simply be asked for
// again. Staged copies are deleted only once the transaction is committed; a Message keeps its
// body, which its thread shows, for as long as its item exists.
StoreResult<void> SqliteStore::remove_peer(std::string_view peer_id) {
  auto transaction = store::connection::SyncedTransaction::begin(conn_);
  if (!transaction) return fail(transaction.error());
  auto peer = store::roster::get_peer(conn_, peer_id);
  if (!peer) return fail(peer.error());
  if (!*peer) return fail_text(fmt::format("no such peer {}", peer_id));
  if (auto r = store::roster::remove_peer(conn_, peer_id); !r) return fail(r.error());

  auto entries = store::outbox::list_for_peer(conn_, peer_id);
  if (!entries) return fail(entries.error());
  std::vector<std::string> staged_copies;
  for (const auto& entry : *entries) {
    if (auto r = store::outbox::remove(conn_, entry.id); !r) return fail(r.error());
    auto item = store::outbound::get(conn_, entry.item_id);
    if (!item) return fail(item.error());
    if (!*item) continue;
    if (is_unfinished((*item)->state)) {
      if (auto r = store::outbound::set_state(conn_, entry.item_id, TransferState::Failed); !r) {
        return fail(r.error());
      }
      (void)store::outbound::set_last_error(conn_, entry.item_id,
                                            "the peer was removed from the roster");
      if (auto r = record_outbound_dropped(entry.item_id, kLocalActor, "peer_removed"); !r) {
        return r;
      }
    }
    if ((*item)->kind != proto::ItemKind::Message &&
        staged::is_staged((*item)->source_path, staging_dir())) {
      staged_copies.push_back((*item)->source_path);
    }
  }

  auto receipts = store::receipts::list_for_peer(conn_, peer_id);
  if (!receipts) return fail(receipts.error());
  for (const auto& item_id : *receipts) {
    if (auto r = store::receipts::remove(conn_, item_id); !r) return fail(r.error());
  }
  if (auto r = transaction->commit(); !r) return fail(r.error());
  for (const auto& path : staged_copies) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  append_audit_or_warn(conn_, "peer.removed", peer_id, "ok",
                       fmt::format("peer {} was removed", peer_id));
  return {};
}

StoreResult<std::string> SqliteStore::export_signed_roster() {
  auto peers = store::roster::list_peers(conn_);
  if (!peers) return fail(peers.error());
  std::vector<crypto::RosterEntry> entries;
  entries.reserve(peers->size());
  for (auto& peer : *peers) {
    auto key = proto::from_hex(peer.signing_key);
    if (!key) {
      return fail_text(fmt::format("stored signing key is not valid hex: {}",
                                   describe_bad_hex(peer.signing_key)));
    }
    if (key->size() != 32) return fail_text("stored signing key is not 32 bytes");
    crypto::RosterEntry entry{
        std::move(peer.peer_id), std::move(peer.display_name), {}, std::move(peer.sealing_key)};
    std::copy(key->begin(), key->end(), entry.signing_key.begin());
    entries.push_back(std::move(entry));
  }
  auto signed_roster = crypto::SignedRoster::sign(identity_, std::move(entries));
  if (!signed_roster) return fail(signed_roster.error());
  std::string out;
  signed_roster->serialize(out);
  return out;
}

// Adds the peers of a verified document that are not active here yet. Any signer is accepted:
// whom to trust is the caller's decision.
StoreResult<core::RosterImportSummary> SqliteStore::import_signed_roster(std::string_view json) {
  auto document = crypto::SignedRoster::deserialize(json);
  if (!document) {
    return fail_text(fmt::format("malformed roster file: {}", document.error().message()));
  }
  auto entries = document->verify();
  if (!entries) return fail(entries.error());
  // A signature says only who wrote the document: each entry must also be bound to its keys, or
  // any signer could list its own keys under another machine's fingerprint.
  for (const auto& entry : *entries) {
    auto bound =
        crypto::identity::check_peer_keys(entry.peer_id, entry.signing_key, entry.sealing_key);
    if (!bound) return fail_text(bound.error().message());
  }
  const std::string self = identity_.fingerprint();
  uint64_t added = 0;
  uint64_t skipped = 0;
  for (const auto& entry : *entries) {
    if (entry.peer_id == self) {
      ++skipped;
      continue;
    }
    auto existing = store::roster::get_peer(conn_, entry.peer_id);
    if (!existing) return fail(existing.error());
    if (*existing) {
      ++skipped;
      continue;
    }
    auto r = store::roster::insert_peer(conn_, entry.peer_id, entry.display_name,
                                        proto::to_hex(entry.signing_key), entry.sealing_key);
    if (!r) return fail(r.error());
    ++added;
  }
  const uint64_t count = entries->size();
  auto r = store::audit::append(
      conn_, kLocalActor, "roster.imported", std::nullopt,
      fmt::format("added {} of {}, signed by {}", added, count, document->signer));
  if (!r) return fail(r.error());
  return core::RosterImportSummary{document->signer, count, added, skipped};
}

// ---- Sealed blobs, audit, remote jobs, health -----------------------------------------------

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

  auto unreadable = [](const net::IoError& e) {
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
  store::Sha256 hash;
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
  auto events = store::audit::list(conn_);
  if (!events) return fail(events.error());
  const size_t wanted = std::max<uint32_t>(limit, 1);
  std::vector<core::AuditRecord> out;
  for (auto it = events->rbegin(); it != events->rend() && out.size() < wanted; ++it) {
    if (before && it->occurred_at_millis >= *before) continue;
    out.push_back(core::AuditRecord{std::move(it->id), std::move(it->actor), std::move(it->kind),
                                    std::move(it->item_id), it->occurred_at_millis,
                                    std::move(it->outcome)});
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
