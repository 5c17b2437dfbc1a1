// Outcome builders of the roster and audit requests: listing, exporting and importing the signed
// roster, recording a peer found by pairing, and reading the audit log. Each reaches only the
// store it is given and turns a store failure into an error outcome with the store's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/ports.h"
#include "proto/ipc_reply.h"

namespace yarvo::core::ipc {

// The active roster members, in the store's order, each with its short fingerprint.
proto::IpcOutcome roster_list_outcome(Store& store);
// The signed roster document of this machine, unchanged.
proto::IpcOutcome roster_export_outcome(Store& store);
// Every failure, a bad document included, is roster_invalid.
proto::IpcOutcome roster_import_outcome(Store& store, std::string_view signed_roster_json);
proto::IpcOutcome pair_complete_outcome(Store& store, const NewRosterPeer& peer);
// Newest first; the store applies the limit (at least one row) and the optional cut-off.
proto::IpcOutcome audit_list_outcome(Store& store, uint32_t limit, std::optional<int64_t> before);

}  // namespace yarvo::core::ipc
