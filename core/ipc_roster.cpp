/*
 * Each builder makes one Store call and then either turns the record into its reply view or turns
 * the failure into an error outcome. store_failure keeps the store's own message text. Import
 * failures carry RosterInvalid and every other failure carries Internal. Pairing checks the peer's
 * keys before it writes anything.
 */
#include "core/ipc_roster.h"

#include <utility>
#include <vector>

#include "core/ipc.h"
#include "crypto/identity.h"

namespace yarvo::core::ipc {

namespace {

using proto::ErrorCode;
using proto::IpcOutcome;
using proto::IpcResult;
using proto::YarvoError;

// Takes the code from the caller so that import can report RosterInvalid while every other builder
// reports Internal.
IpcOutcome store_failure(ErrorCode code, const StoreError& error) {
  return error_outcome(code, error.message());
}

// Counts wider than the reply's fields keep their low 32 bits.
uint32_t low32(uint64_t n) { return static_cast<uint32_t>(n & 0xFFFF'FFFFu); }

}  // namespace

IpcOutcome roster_list_outcome(Store& store) {
  auto peers = store.list_roster_peers();
  if (!peers) return store_failure(ErrorCode::Internal, peers.error());
  std::vector<proto::RosterPeerView> views;
  views.reserve(peers->size());
  for (auto& p : *peers) {
    proto::RosterPeerView v;
    // This has to run before the move on the next line, because after the move p.peer_id no longer
    // reliably holds the id.
    v.fingerprint_short = short_fingerprint(p.peer_id);
    v.peer_id = std::move(p.peer_id);
    v.display_name = std::move(p.display_name);
    v.paired_at_millis = p.paired_at_millis;
    v.reachable = p.reachable;
    v.last_seen_millis = p.last_seen_millis;
    views.push_back(std::move(v));
  }
  return IpcResult{std::move(views)};
}

// The store's document is passed on as a string, with no parsing or re-encoding.
IpcOutcome roster_export_outcome(Store& store) {
  auto json = store.export_signed_roster();
  if (!json) return store_failure(ErrorCode::Internal, json.error());
  return IpcResult{IpcResult::RosterExport{std::move(*json)}};
}

IpcOutcome roster_import_outcome(Store& store, std::string_view signed_roster_json) {
  auto summary = store.import_signed_roster(signed_roster_json);
  if (!summary) return store_failure(ErrorCode::RosterInvalid, summary.error());
  proto::RosterImportSummaryView view;
  view.signer_verifying_key_hex = std::move(summary->signer_verifying_key_hex);
  // For example, a count of 4294967299 (2^32 + 3) is reported as 3, and added and skipped_existing
  // are cut the same way.
  view.peer_count = low32(summary->peer_count);
  view.added = low32(summary->added);
  view.skipped_existing = low32(summary->skipped_existing);
  return IpcResult{std::move(view)};
}

IpcOutcome pair_complete_outcome(Store& store, const NewRosterPeer& peer) {
  // Stored keys are exported and handshaken with later: a peer not bound to its keys would break
  // both for every peer.
  auto bound =
      crypto::identity::check_peer_keys(peer.peer_id, peer.signing_key_hex, peer.sealing_key);
  // A peer whose id does not match its keys is refused here, before add_paired_peer runs, so
  // nothing is stored for it.
  if (!bound) return error_outcome(ErrorCode::Internal, bound.error().message());
  // The store's own refusals, such as pairing with this machine or re-pairing under different
  // keys, arrive here and are reported as Internal with the store's text.
  if (auto r = store.add_paired_peer(peer); !r) {
    return store_failure(ErrorCode::Internal, r.error());
  }
  return IpcResult{IpcResult::Ack{}};
}

IpcOutcome audit_list_outcome(Store& store, uint32_t limit, std::optional<int64_t> before) {
  auto rows = store.list_audit(limit, before);
  if (!rows) return store_failure(ErrorCode::Internal, rows.error());
  // The store's rows are already reply views, so they are moved into the result unchanged.
  return IpcResult{std::move(*rows)};
}

}  // namespace yarvo::core::ipc
