// Outcome builders of the requests about received items and message threads: the inbox listing
// (after an expiry sweep), opening, saving, confirming an open, importing a sealed blob, and the
// message threads gathered from received and sent message items. Only save_to and confirm_opened
// mark an item opened; open never changes it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "core/expiry.h"
#include "core/ports.h"
#include "core/transfer.h"
#include "proto/ipc_reply.h"

namespace yarvo::core::ipc {

// Content larger than this is not returned inline by open; it is to be saved to a file.
inline constexpr uint64_t kMaxInlineOpenBytes = 41'943'040;
// Characters (Unicode scalar values) of the newest message shown with a thread.
inline constexpr size_t kThreadPreviewChars = 120;

// Told of an inbox item the sweep could not bring up to date.
using SweepFailureFn = std::function<void(std::string_view item_id, const TransferError& error)>;

// The expiry sweep over the inbox: delivered files and secrets past their deadline become
// Expired; opened re-openable ones lose their content. Messages are left to the open check.
// An item that fails is reported and left for the next sweep, so that one stuck item cannot hold
// up the rest; only a failure to list the inbox fails the sweep.
[[nodiscard]] std::expected<void, TransferError> expire_due_inbox_items(
    Store& store, const ExpiryClock& clock, const SweepFailureFn& on_failure);

proto::IpcOutcome inbox_list_outcome(Store& store, const ExpiryClock& clock);
proto::IpcOutcome open_outcome(Store& store, const ExpiryClock& clock, std::string_view item_id);
proto::IpcOutcome save_outcome(Store& store, const ExpiryClock& clock, std::string_view item_id,
                               std::string_view destination);
proto::IpcOutcome confirm_opened_outcome(Store& store, const ExpiryClock& clock,
                                         std::string_view item_id);
proto::IpcOutcome import_sealed_outcome(Store& store, const ExpiryClock& clock,
                                        std::string_view blob_base64);

// Every message item, received and sent, oldest first; equal times keep received before sent,
// each in the store's order.
StoreResult<std::vector<proto::MessageView>> collect_messages(Store& store);
proto::IpcOutcome message_threads_outcome(Store& store);
proto::IpcOutcome message_thread_outcome(Store& store, std::string_view peer_id);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

}  // namespace yarvo::core::ipc
