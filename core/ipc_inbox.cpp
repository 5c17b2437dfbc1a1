/*
 * Builds the IPC outcomes for received items and message threads from the store and the transfer
 * rules. Builders that read an item first run the transfer module's openability check, then call
 * the store. They turn each failure into an error outcome through error_outcome,
 * store_error_outcome, transfer_error_outcome or the import mapping below. The inbox listing runs
 * the expiry sweep first, so listed states already reflect past deadlines. Both message requests
 * share collect_messages, which merges received and sent message items into one time-ordered list
 * that the thread builders then group or filter by peer.
 */
#include "core/ipc_inbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "core/blob.h"
#include "core/ipc.h"
#include "proto/encoding.h"
#include "proto/utf8.h"

namespace yarvo::core::ipc {

namespace {

using proto::ErrorCode;
using proto::IpcOutcome;
using proto::IpcResult;
using proto::YarvoError;

// An absolute path that ends in a file name: not the root, and not ending in "." or "..".
bool is_absolute_file_path(std::string_view destination) {
  // has_filename is false for "/" and for any path that ends in a separator, such as "/a/b/", so a
  // directory-like destination is refused here.
  const std::filesystem::path path{destination};
  if (!path.is_absolute() || !path.has_filename()) return false;
  // "/tmp/.." and "/tmp/." do have a file name, so only this comparison rejects them.
  const auto name = path.filename();
  return name != "." && name != "..";
}

// The first `n` Unicode scalar values of a valid UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
  // Advances one scanned sequence at a time; because the text is valid, each length covers one
  // whole scalar value. The loop also stops when the text runs out before n characters. Example:
  // 200 copies of the two-byte "é" with n = 120 stop at end = 240.
  size_t end = 0;
  for (size_t count = 0; end < text.size() && count < n; ++count) {
    end += proto::utf8::scan(std::string_view(text).substr(end)).length;
  }
  // The cut always falls on a sequence boundary, so the preview stays valid UTF-8.
  return text.substr(0, end);
}

// A roster refusal gets its own fixed message; every other case keeps the import error's text.
// Size mismatches share HashMismatch with hash mismatches. A repeated import and an offer that
// differs from the one on record both count as illegal state transitions.
IpcOutcome import_error_outcome(const ImportError& error) {
  if (const auto* p = error.get_if<ImportError::Policy>()) {
    if (std::holds_alternative<PolicyError::NotInRoster>(p->error.value)) {
      return error_outcome(ErrorCode::PeerNotAuthorized,
                           "the sealed blob's origin peer is not in this machine's roster");
    }
    if (std::holds_alternative<PolicyError::TooLarge>(p->error.value)) {
      return error_outcome(ErrorCode::ItemRejectedByPolicy, error.message());
    }
    // Other policy failures, such as a policy that could not be evaluated because a store call
    // failed, are reported as internal.
    return error_outcome(ErrorCode::Internal, error.message());
  }
  if (error.get_if<ImportError::HashMismatch>()) {
    return error_outcome(ErrorCode::HashMismatch, error.message());
  }
  if (error.get_if<ImportError::AlreadyImported>()) {
    return error_outcome(ErrorCode::IllegalStateTransition, error.message());
  }
  if (error.get_if<ImportError::SizeMismatch>()) {
    return error_outcome(ErrorCode::HashMismatch, error.message());
  }
  if (error.get_if<ImportError::WrongPeer>()) {
    return error_outcome(ErrorCode::PeerNotAuthorized, error.message());
  }
  if (error.get_if<ImportError::OfferMismatch>()) {
    return error_outcome(ErrorCode::IllegalStateTransition, error.message());
  }
  // Kinds not singled out above end as internal with the error's own text, e.g. "illegal state
  // during import: item bad is Failed".
  return error_outcome(ErrorCode::Internal, error.message());
}

}  // namespace

// Reserves the input size because valid input is copied byte for byte; each invalid sequence can
// add up to two bytes. How many input bytes one replacement covers is whatever scan reports as the
// length: a truncated "\xE2\x82" gives one U+FFFD, while an encoded surrogate gives three.
std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto seq = proto::utf8::scan(bytes.data() + i, bytes.size() - i);
    if (seq.valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), seq.length);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += seq.length;
  }
  return out;
}

// Lists the inbox once and applies the transfer module's per-item rules. Per-item failures go only
// to on_failure, so the sweep still returns success when every single item failed.
std::expected<void, TransferError> expire_due_inbox_items(Store& store, const ExpiryClock& clock,
                                                          const SweepFailureFn& on_failure) {
  auto items = store.list_inbox_items();
  if (!items) return std::unexpected(TransferError{TransferError::Storage{items.error()}});
  for (const auto& item : *items) {
    // Messages are left to the open check, and an item without a deadline has nothing to sweep.
    if (item.kind == ItemKind::Message || !item.expires_at_millis) continue;
    // Delivered items may become Expired. Opened items lose their content only when they are
    // re-openable; burn-after-read ones are not touched by the sweep.
    if (item.state == TransferState::Delivered) {
      // Whether the item is due is decided inside transfer, so an item whose deadline has not
      // passed goes through unchanged.
      if (auto r = transfer::expire_if_due(store, clock, item.item_id); !r) {
        on_failure(item.item_id, r.error());
      }
    } else if (item.state == TransferState::Opened && !item.is_burn_after_read) {
      if (auto r = transfer::purge_if_past_deadline(store, clock, item.item_id); !r) {
        on_failure(item.item_id, r.error());
      }
    }
  }
  return {};
}

// Sweeps, then lists again, so the listing shows the states the sweep just wrote. A failure of the
// first listing is a TransferError; a failure of the second is a plain store error.
IpcOutcome inbox_list_outcome(Store& store, const ExpiryClock& clock) {
  // A skipped item is listed as it is; the line on standard error says why it was not swept.
  const auto report = [](std::string_view item_id, const TransferError& error) {
    const std::string line = fmt::format(
        "yarvo-daemon: the expiry sweep skipped inbox item {}: {}\n", item_id, error.message());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  // Only a failed inbox listing reaches here; its text keeps the transfer wrapper, e.g. "storage
  // error: storage port error: disk I/O error".
  if (auto r = expire_due_inbox_items(store, clock, report); !r) {
    return error_outcome(ErrorCode::Internal, r.error().message());
  }
  auto items = store.list_inbox_items();
  if (!items) return store_error_outcome(items.error());
  return IpcResult{std::move(*items)};
}

// Read-only: after the openability check and the inline limit, it returns the plaintext as base64
// and leaves the item's state as it was.
IpcOutcome open_outcome(Store& store, const ExpiryClock& clock, std::string_view item_id) {
  if (auto r = transfer::check_openable(store, clock, item_id); !r) {
    return transfer_error_outcome(item_id, r.error());
  }
  auto origin = store.inbound_origin(item_id);
  if (!origin) return store_error_outcome(origin.error());
  // The limit is checked against the recorded size, not the bytes held. An item declared at
  // 41,943,041 bytes is refused even when no payload is stored. Without an origin record the limit
  // is not checked.
  if (*origin && (*origin)->size_bytes > kMaxInlineOpenBytes) {
    return error_outcome(
        ErrorCode::FrameTooLarge,
        fmt::format("item {} is {} bytes \u2014 too large to open inline, save it to a "
                    "file instead",
                    item_id, (*origin)->size_bytes));
  }
  auto content = store.read_inbound_plaintext(item_id);
  if (!content) return store_error_outcome(content.error());
  return IpcResult{IpcResult::Open{proto::to_base64(*content)}};
}

// The copy is made before the item is marked opened. A failed copy therefore leaves the state
// unchanged and the request can be repeated; only after the file is written does open_item_locally
// move the item on.
IpcOutcome save_outcome(Store& store, const ExpiryClock& clock, std::string_view item_id,
                        std::string_view destination) {
  if (auto r = transfer::check_openable(store, clock, item_id); !r) {
    return transfer_error_outcome(item_id, r.error());
  }
  auto origin = store.inbound_origin(item_id);
  if (!origin) return store_error_outcome(origin.error());
  // A missing origin record is refused with the same message as a secret or a message.
  if (!*origin || (*origin)->kind != ItemKind::File) {
    return error_outcome(
        ErrorCode::ItemRejectedByPolicy,
        fmt::format("item {} is not a file \u2014 only files can be saved to disk", item_id));
  }
  // The kind is checked first, so a non-file with a bad destination reports the kind.
  if (!is_absolute_file_path(destination)) {
    return error_outcome(ErrorCode::Internal, "the save destination must be an absolute file path");
  }
  auto written = store.copy_inbound_file_to(item_id, destination);
  if (!written) {
    return error_outcome(ErrorCode::Internal,
                         fmt::format("{} \u2014 the item was left unopened, safe to retry",
                                     written.error().message()));
  }
  if (auto r = transfer::open_item_locally(store, clock, item_id); !r) {
    return transfer_error_outcome(item_id, r.error());
  }
  return IpcResult{IpcResult::Saved{*written}};
}

// Marks only once: an item already Opened is acknowledged without a store write. Store failures
// are wrapped as transfer Storage errors, so their text gains the "storage error:" prefix.
IpcOutcome confirm_opened_outcome(Store& store, const ExpiryClock& clock,
                                  std::string_view item_id) {
  if (auto r = transfer::check_openable(store, clock, item_id); !r) {
    return transfer_error_outcome(item_id, r.error());
  }
  auto storage = [&](StoreError e) {
    return transfer_error_outcome(item_id, TransferError{TransferError::Storage{std::move(e)}});
  };
  auto state = store.get_inbound_state(item_id);
  if (!state) return storage(state.error());
  if (*state != TransferState::Opened) {
    if (auto r = store.mark_inbound_opened(item_id); !r) return storage(r.error());
  }
  return IpcResult{IpcResult::Ack{}};
}

// Has three stages, each with its own codes: base64 decoding (internal), unsealing by the store
// (any failure becomes RosterInvalid with the store's text), and blob::import_manifest, whose
// failures go through import_error_outcome.
IpcOutcome import_sealed_outcome(Store& store, const ExpiryClock& clock,
                                 std::string_view blob_base64) {
  auto bytes = proto::from_base64(blob_base64);
  if (!bytes) {
    return error_outcome(
        ErrorCode::Internal,
        "sealed blob is not valid base64: not canonical standard Base64 with padding");
  }
  auto manifest = store.open_sealed_blob(*bytes);
  if (!manifest) return error_outcome(ErrorCode::RosterInvalid, manifest.error().message());
  auto imported = blob::import_manifest(store, clock, *manifest, "local");
  if (!imported) return import_error_outcome(imported.error());
  return IpcResult{std::move(*imported)};
}

// A received message shows its content only when it is Delivered or Opened. Otherwise, or when the
// read fails, its name stands as the body. Sent messages always try their outbound content. A
// missing time counts as 0, which sorts the item first.
StoreResult<std::vector<proto::MessageView>> collect_messages(Store& store) {
  std::vector<proto::MessageView> messages;
  auto received = store.list_inbox_items();
  if (!received) return std::unexpected(received.error());
  for (auto& item : *received) {
    if (item.kind != ItemKind::Message) continue;
    std::string body = item.name;
    if (item.state == TransferState::Delivered || item.state == TransferState::Opened) {
      if (auto content = store.read_inbound_plaintext(item.item_id)) body = utf8_lossy(*content);
    }
    messages.push_back({std::move(item.item_id), std::move(item.peer_id), false, std::move(body),
                        item.state, item.received_at_millis.value_or(0)});
  }
  auto sent = store.list_sent_items();
  if (!sent) return std::unexpected(sent.error());
  for (auto& item : *sent) {
    if (item.kind != ItemKind::Message) continue;
    std::string body = item.name;
    if (auto content = store.read_outbound_content(item.item_id)) body = utf8_lossy(*content);
    messages.push_back({std::move(item.item_id), std::move(item.peer_id), true, std::move(body),
                        item.state, item.queued_at_millis.value_or(0)});
  }
  // stable_sort keeps the push order among equal times, so received messages stay ahead of sent
  // ones at the same millisecond.
  std::ranges::stable_sort(messages, {}, &proto::MessageView::at_millis);
  return messages;
}

IpcOutcome message_threads_outcome(Store& store) {
  auto messages = collect_messages(store);
  if (!messages) return store_error_outcome(messages.error());
  auto roster = store.list_roster_peers();
  if (!roster) return store_error_outcome(roster.error());

  // The map gives one thread per peer id; its key order only breaks ties, because the views are
  // re-sorted by time below.
  std::map<std::string, proto::MessageThreadView> threads;
  for (const auto& m : *messages) {
    auto [it, added] = threads.try_emplace(m.peer_id);
    proto::MessageThreadView& thread = it->second;
    if (added) {
      thread.peer_id = m.peer_id;
      // The roster is searched only when a thread is created. A peer missing from it is shown by
      // its id and reported unreachable.
      auto peer = std::ranges::find(*roster, m.peer_id, &RosterPeer::peer_id);
      thread.display_name = peer != roster->end() ? peer->display_name : m.peer_id;
      thread.reachable = peer != roster->end() && peer->reachable;
    }
    ++thread.count;
    // With >=, the later of two equal-time messages wins. Because messages arrive oldest first,
    // the sent "reply" at 300 ms replaces a received message at 300 ms as the preview.
    if (m.at_millis >= thread.last_at_millis) {
      thread.last_at_millis = m.at_millis;
      thread.last_body = first_chars(m.body, kThreadPreviewChars);
    }
  }
  std::vector<proto::MessageThreadView> views;
  views.reserve(threads.size());
  for (auto& [_, thread] : threads) views.push_back(std::move(thread));
  // Newest thread first; among equal times, the peer-id order from the map is kept.
  std::ranges::stable_sort(views, std::ranges::greater{},
                           &proto::MessageThreadView::last_at_millis);
  return IpcResult{std::move(views)};
}

// Peer ids are compared byte for byte, so "ALICE" does not match "alice". An unknown peer gives an
// empty list, not an error.
IpcOutcome message_thread_outcome(Store& store, std::string_view peer_id) {
  auto messages = collect_messages(store);
  if (!messages) return store_error_outcome(messages.error());
  std::vector<proto::MessageView> thread;
  for (auto& m : *messages) {
    if (m.peer_id == peer_id) thread.push_back(std::move(m));
  }
  return IpcResult{std::move(thread)};
}

}  // namespace yarvo::core::ipc
