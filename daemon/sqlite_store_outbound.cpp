// SqliteStore's outbound items, their outbox entries and the open receipts owed to senders:
// creating and staging items, aborting and retrying them, and the sent list.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd.h"
#include "base/io.h"
#include "crypto/seal.h"
#include "daemon/log.h"
#include "daemon/sqlite_store.h"
#include "daemon/sqlite_store_internal.h"
#include "daemon/staged.h"
#include "proto/uuid.h"
#include "store/outbound.h"
#include "store/outbox.h"
#include "store/receipts.h"

namespace yarvo::daemon {

using namespace store_adapter;

namespace {

// Writes the whole buffer to a file created new with mode 0600.
std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                    std::span<const uint8_t> bytes) {
  // O_EXCL makes the open fail if the path already exists, so an existing file is never
  // overwritten. O_CLOEXEC keeps the descriptor out of any program started with exec.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(std::error_code(errno, std::system_category()));
  // A write error is returned at once and the Fd closes the descriptor as it goes out of scope;
  // otherwise the result of the close is returned, so an error reported only at close also fails
  // the write.
  if (auto written = base::write_all(fd.get(), bytes); !written) return written;
  return fd.close();
}

}  // namespace

StoreResult<std::optional<TransferState>> SqliteStore::get_outbound_state(
    std::string_view item_id) {
  // A missing item is an empty optional, not an error; only a failed lookup fails.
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
  return lift(store::outbound::create_and_enqueue(conn_, item, actor));
}

// Stores inline content sealed to this machine's own key in a new file of the staging directory,
// so that it can later be read like a file without lying on disk in plain. The path is handed
// back byte for byte, even where it is not UTF-8: with bytes replaced it would name no file.
StoreResult<std::string> SqliteStore::stage_outbound_content(std::span<const uint8_t> content) {
  const std::filesystem::path dir = staging_dir();
  std::error_code ec;
  // create_directories also succeeds when the directory already exists, so only a real failure
  // reaches the error below.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return fail_text(
        fmt::format("could not prepare the inline staging directory: {}", ec.message()));
  }
  // Sealed to this machine's own recipient, the content can be opened again only with identity_,
  // which read_outbound_content hands to staged::open_source.
  auto sealed = crypto::seal::seal(identity_.sealing_recipient(), content);
  if (!sealed) return fail(sealed.error());
  // Each call names the file with a new UUID; with O_EXCL, a name that is already taken fails the
  // call rather than replacing that file.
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
  // staged::open_source is given the staging directory to tell a staged copy from a user's own
  // file; the whole content is then read into memory.
  auto reader = staged::open_source((*item)->source_path, identity_, staging_dir());
  if (!reader) return fail(reader.error());
  return lift(reader->read_to_end());
}

StoreResult<std::optional<core::NewOutboundItem>> SqliteStore::get_outbound_item(
    std::string_view item_id) {
  auto item = store::outbound::get(conn_, item_id);
  if (!item) return fail(item.error());
  if (!*item) return std::optional<core::NewOutboundItem>();
  // The request is rebuilt from the stored row; the row's state, last error and timestamps are not
  // part of it.
  const auto& row = **item;
  return std::optional<core::NewOutboundItem>(core::NewOutboundItem{
      .peer_id = row.peer_id,
      .name = row.name,
      .hash_hex = row.hash,
      .source = row.source_path,
      .size_bytes = static_cast<uint64_t>(row.size_bytes),
      .ttl_secs = static_cast<uint32_t>(row.ttl_secs),
      .burn_after_read = row.is_burn_after_read,
      .notify_on_open = row.notify_on_open,
      .kind = row.kind,
  });
}

StoreResult<std::optional<std::string>> SqliteStore::outbound_recipient(std::string_view item_id) {
  auto item = store::outbound::get(conn_, item_id);
  if (!item) return fail(item.error());
  if (!*item) return std::optional<std::string>();
  return std::optional<std::string>((*item)->peer_id);
}

// The user cancels an item still on its way. Each step commits on its own.
StoreResult<void> SqliteStore::abort_outbound(std::string_view item_id, std::string_view actor) {
  // The order is: state set to Failed, then the audit row, then the last error, then the outbox
  // entry. As each commits alone, a failure part way leaves the earlier steps done: a failed audit
  // row fails the call with the item already Failed.
  auto item = store::outbound::get(conn_, item_id);
  if (!item) return fail(item.error());
  if (!*item) return fail_text(fmt::format("no outbound item {}", item_id));
  // Delivered and every later state refuse the abort; for example an item in Transferring or
  // Queued passes and becomes Failed.
  if (!is_unfinished((*item)->state)) {
    return fail_text(fmt::format("item {} is {} and can no longer be aborted", item_id,
                                 proto::debug_name((*item)->state)));
  }
  if (auto r = store::outbound::set_state(conn_, item_id, TransferState::Failed); !r) {
    return fail(r.error());
  }
  if (auto r = record_outbound_dropped(item_id, actor, "aborted"); !r) return r;
  // Only this note's failure is tolerated: it is logged as "item <id> was cancelled but its last
  // error could not be written: ..." and the abort goes on to drop the outbox entry.
  if (auto r = store::outbound::set_last_error(conn_, item_id, "you cancelled this transfer"); !r) {
    log::record_lost(fmt::format("item {} was cancelled", item_id), kLastErrorNote,
                     r.error().message());
  }
  auto entry = store::outbox::get_for_item(conn_, item_id);
  if (!entry) return fail(entry.error());
  // An item with no outbox entry has nothing more to remove.
  if (!*entry) return {};
  return lift(store::outbox::remove(conn_, (*entry)->id));
}

// Marks an item whose content was queued again as a new item; its state is left as it is.
StoreResult<void> SqliteStore::retry_outbound(std::string_view item_id, std::string_view) {
  auto item = store::outbound::get(conn_, item_id);
  if (!item) return fail(item.error());
  if (!*item) return fail_text(fmt::format("no outbound item {}", item_id));
  // Unlike the audit row below, a failure to write this note fails the retry.
  if (auto r = store::outbound::set_last_error(conn_, item_id, "sent again as a new transfer");
      !r) {
    return fail(r.error());
  }
  // The note is already stored, so a failed audit row is only warned about on stderr.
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
  // An empty outcome is recorded as "dropped"; an abort passes "aborted". The kind is
  // item.outbox_expired whatever the outcome.
  return append_audit(conn_, actor, "item.outbox_expired", item_id,
                      outcome.empty() ? std::string_view("dropped") : outcome);
}

// Deletes the item's staged copy; a user's own file (any other directory) is never touched.
StoreResult<void> SqliteStore::discard_staged_source(std::string_view item_id) {
  auto item = store::outbound::get(conn_, item_id);
  if (!item) return fail(item.error());
  // An unknown item has no staged copy to discard, so this is not an error.
  if (!*item) return {};
  if (staged::is_staged((*item)->source_path, staging_dir())) {
    // A removal error is ignored, so a staged copy that is already gone does not fail the call.
    std::error_code ignored;
    std::filesystem::remove((*item)->source_path, ignored);
  }
  return {};
}

StoreResult<std::vector<core::SentItem>> SqliteStore::list_sent_items() {
  // Each item costs one outbox lookup and one display-name lookup; any failed lookup fails the
  // whole list rather than leaving an item out.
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
        .item_id = item.id,
        .peer_id = item.peer_id,
        .peer_display_name = std::move(*name),
        .name = item.name,
        .hash_hex = item.hash,
        .kind = item.kind,
        .state = item.state,
        .size_bytes = non_negative(item.size_bytes),
        .queued_at_millis = item.created_at_millis,
        .last_attempt_at_millis = *entry ? (*entry)->last_attempted_at_millis : std::nullopt,
        .last_error = item.last_error,
    });
  }
  return out;
}

// ---- Outbox and receipts --------------------------------------------------------------------

StoreResult<std::optional<core::ExpiryDeadline>> SqliteStore::get_outbox_expiry(
    std::string_view item_id) {
  auto entry = store::outbox::get_for_item(conn_, item_id);
  if (!entry) return fail(entry.error());
  // An item with no outbox entry has no outbox deadline.
  if (!*entry) return std::optional<core::ExpiryDeadline>();
  const auto& e = **entry;
  // deadline_of yields none unless all three stored columns are present.
  return deadline_of(e.outbox_expiry_session_id, e.outbox_expires_at_monotonic,
                     e.outbox_expires_at_wall_estimate_millis);
}

StoreResult<void> SqliteStore::set_outbox_expiry(std::string_view item_id,
                                                 const core::ExpiryDeadline& deadline) {
  // The table function takes its arguments as monotonic, wall, session, not in the struct's order.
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
    // A negative stored count is clamped to zero before the narrowing to uint32_t.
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
  // The ids of items whose open is still to be reported to this peer; an opened item that asked
  // for notify_on_open is listed here until remove_open_receipt drops it.
  return lift(store::receipts::list_for_peer(conn_, peer_id));
}

StoreResult<void> SqliteStore::remove_open_receipt(std::string_view item_id) {
  return lift(store::receipts::remove(conn_, item_id));
}

}  // namespace yarvo::daemon
