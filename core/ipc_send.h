// Outcome builders of the requests about outgoing items: sending a file or inline content, the
// sent-items list, sending a failed or expired item again, and exporting an item as a sealed
// blob. Sends only queue the item; delivery happens later on a delivery thread. Audit rows written
// for these requests carry the actor "local".
#pragma once

#include <cstdint>
#include <string_view>

#include "core/expiry.h"
#include "core/outbox.h"
#include "core/ports.h"
#include "proto/ipc_reply.h"

namespace yarvo::core::ipc {

// Reads and hashes the file through the path source and queues it; send with the new item id.
proto::IpcOutcome send_outcome(Store& store, const ExpiryClock& clock, OutboundSource& source,
                               const SendRequest& request);

// Decodes the content (strict standard Base64), checks the inline size limit of its kind, stages
// a copy and queues it; send with the new item id. A staged copy whose enqueue fails stays where
// it is: no item refers to it.
proto::IpcOutcome send_inline_outcome(Store& store, const ExpiryClock& clock,
                                      std::string_view peer_id, std::string_view name,
                                      ItemKind kind, std::string_view content_base64,
                                      uint32_t ttl_secs, bool burn_after_read, bool notify_on_open);

// Every outbound item, in the store's order (newest first).
proto::IpcOutcome sent_list_outcome(Store& store);

// Queues the content at the item's recorded source as a new item; only a Failed or Expired item
// may be retried. The old item keeps its state and is marked as sent again. Inline content whose
// kept copy the store has discarded is refused as expired, without naming where it was kept.
proto::IpcOutcome sent_retry_outcome(Store& store, const ExpiryClock& clock, OutboundSource& source,
                                     std::string_view item_id);

// The item's sealed blob for its recipient, in standard Base64; the item is not changed.
proto::IpcOutcome export_sealed_outcome(Store& store, std::string_view item_id);

}  // namespace yarvo::core::ipc
