/*
 * Turns each IPC result record into one JSON object by streaming keys and values through a
 * json::Writer, and maps the pairing phase enum to its wire text. Every overload opens an object,
 * writes each field under a fixed snake_case key and closes the object, so the caller only has to
 * place the writer where a value is expected. Enum fields become text: item kinds and transfer
 * states go through to_text, and PairPhase goes through wire_text. Optional fields go through the
 * optional_ writer calls, and the roster preview nests a list through the vector template in the
 * header.
 */
#include "proto/ipc_views.h"

#include <array>

namespace yarvo::proto {

// Indexes a fixed table by the enum's underlying value, so the table order must match the
// enumerator order in the header. AwaitingPeer is 0 and yields "awaiting_peer"; Failed is 3 and
// yields "failed". A new phase needs both a new enumerator and a new table entry at the same
// position.
std::string_view wire_text(PairPhase phase) {
  static constexpr std::array<std::string_view, 4> kTexts = {
      "awaiting_peer", "awaiting_confirmation", "done", "failed"};
  return kTexts[static_cast<size_t>(phase)];
}

// The key strings here and in every overload below are what clients parse. Renaming a key changes
// the wire contract even when the struct itself is unchanged.
void write_json(json::Writer& w, const DaemonStatus& v) {
  w.begin_object();
  w.key("protocol_version").integer(v.protocol_version);
  w.key("ipc_protocol_version").integer(v.ipc_protocol_version);
  w.key("discovery_ok").boolean(v.discovery_ok);
  w.key("transport_ok").boolean(v.transport_ok);
  w.key("store_ok").boolean(v.store_ok);
  w.key("daemon_version").string(v.daemon_version);
  w.end_object();
}

void write_json(json::Writer& w, const IdentityView& v) {
  w.begin_object();
  w.key("fingerprint").string(v.fingerprint);
  w.key("signing_key_hex").string(v.signing_key_hex);
  w.key("sealing_key").string(v.sealing_key);
  w.key("display_name").string(v.display_name);
  w.key("listen_port").integer(v.listen_port);
  w.key("data_dir").string(v.data_dir);
  w.key("protocol_version").integer(v.protocol_version);
  w.key("auto_accept_from_roster").boolean(v.auto_accept_from_roster);
  w.end_object();
}

void write_json(json::Writer& w, const RosterPeerView& v) {
  w.begin_object();
  w.key("peer_id").string(v.peer_id);
  w.key("display_name").string(v.display_name);
  w.key("paired_at_millis").integer(v.paired_at_millis);
  w.key("fingerprint_short").string(v.fingerprint_short);
  w.key("reachable").boolean(v.reachable);
  w.key("last_seen_millis").optional_integer(v.last_seen_millis);
  w.end_object();
}

void write_json(json::Writer& w, const RosterImportSummaryView& v) {
  w.begin_object();
  w.key("signer_verifying_key_hex").string(v.signer_verifying_key_hex);
  w.key("peer_count").integer(v.peer_count);
  w.key("added").integer(v.added);
  w.key("skipped_existing").integer(v.skipped_existing);
  w.end_object();
}

void write_json(json::Writer& w, const InboxItemView& v) {
  w.begin_object();
  w.key("item_id").string(v.item_id);
  w.key("peer_id").string(v.peer_id);
  w.key("origin_display_name").string(v.origin_display_name);
  // The ItemKind and TransferState fields go out as the text that to_text returns, not as numbers.
  w.key("kind").string(to_text(v.kind));
  w.key("name").string(v.name);
  w.key("state").string(to_text(v.state));
  w.key("size_bytes").integer(v.size_bytes);
  w.key("is_burn_after_read").boolean(v.is_burn_after_read);
  // On inbox items the hash is optional and can be null, while the sent-item record below always
  // writes hash_hex as a string.
  w.key("hash_hex").optional_string(v.hash_hex);
  w.key("received_at_millis").optional_integer(v.received_at_millis);
  w.key("expires_at_millis").optional_integer(v.expires_at_millis);
  w.end_object();
}

void write_json(json::Writer& w, const SentItemView& v) {
  w.begin_object();
  w.key("item_id").string(v.item_id);
  w.key("peer_id").string(v.peer_id);
  w.key("peer_display_name").string(v.peer_display_name);
  w.key("name").string(v.name);
  // Here the hash is a plain string, so this key never carries null.
  w.key("hash_hex").string(v.hash_hex);
  w.key("kind").string(to_text(v.kind));
  w.key("state").string(to_text(v.state));
  w.key("size_bytes").integer(v.size_bytes);
  w.key("queued_at_millis").optional_integer(v.queued_at_millis);
  w.key("last_attempt_at_millis").optional_integer(v.last_attempt_at_millis);
  w.key("last_error").optional_string(v.last_error);
  w.end_object();
}

void write_json(json::Writer& w, const SealedImportView& v) {
  w.begin_object();
  w.key("item_id").string(v.item_id);
  w.key("origin_peer_id").string(v.origin_peer_id);
  w.key("kind").string(to_text(v.kind));
  w.key("name").string(v.name);
  w.key("size_bytes").integer(v.size_bytes);
  w.end_object();
}

void write_json(json::Writer& w, const AuditEventView& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("actor").string(v.actor);
  // Unlike the item records, the audit kind is already text in the record and is written as is,
  // with no to_text conversion.
  w.key("kind").string(v.kind);
  w.key("item_id").optional_string(v.item_id);
  w.key("occurred_at_millis").integer(v.occurred_at_millis);
  w.key("outcome").string(v.outcome);
  w.end_object();
}

void write_json(json::Writer& w, const MessageView& v) {
  w.begin_object();
  w.key("item_id").string(v.item_id);
  w.key("peer_id").string(v.peer_id);
  w.key("outbound").boolean(v.outbound);
  w.key("body").string(v.body);
  w.key("state").string(to_text(v.state));
  w.key("at_millis").integer(v.at_millis);
  w.end_object();
}

void write_json(json::Writer& w, const MessageThreadView& v) {
  w.begin_object();
  w.key("peer_id").string(v.peer_id);
  w.key("display_name").string(v.display_name);
  w.key("reachable").boolean(v.reachable);
  w.key("last_body").string(v.last_body);
  w.key("last_at_millis").integer(v.last_at_millis);
  w.key("count").integer(v.count);
  w.end_object();
}

void write_json(json::Writer& w, const PairBeginView& v) {
  w.begin_object();
  w.key("pairing_id").string(v.pairing_id);
  w.key("listen_addr").optional_string(v.listen_addr);
  w.key("code").optional_string(v.code);
  w.end_object();
}

void write_json(json::Writer& w, const PairStatusView& v) {
  w.begin_object();
  // The phase goes through wire_text from this file rather than to_text, because PairPhase is
  // declared in ipc_views.h and its text form is defined here.
  w.key("phase").string(wire_text(v.phase));
  w.key("phrase").optional_string(v.phrase);
  w.key("peer_fingerprint").optional_string(v.peer_fingerprint);
  w.key("peer_display_name").optional_string(v.peer_display_name);
  w.key("error").optional_string(v.error);
  w.end_object();
}

void write_json(json::Writer& w, const ProviderStatusView& v) {
  w.begin_object();
  w.key("provider").string(v.provider);
  w.key("connected").boolean(v.connected);
  w.key("enabled").boolean(v.enabled);
  w.key("login").optional_string(v.login);
  w.end_object();
}

void write_json(json::Writer& w, const ProviderAuthView& v) {
  w.begin_object();
  w.key("user_code").string(v.user_code);
  w.key("verification_uri").string(v.verification_uri);
  w.key("interval_secs").integer(v.interval_secs);
  w.key("expires_in_secs").integer(v.expires_in_secs);
  w.end_object();
}

void write_json(json::Writer& w, const GistPublishedView& v) {
  w.begin_object();
  w.key("url").string(v.url);
  w.key("id").string(v.id);
  w.end_object();
}

void write_json(json::Writer& w, const RosterPreviewEntryView& v) {
  w.begin_object();
  w.key("peer_id").string(v.peer_id);
  w.key("display_name").string(v.display_name);
  w.key("already_present").boolean(v.already_present);
  w.end_object();
}

void write_json(json::Writer& w, const RosterFetchPreviewView& v) {
  w.begin_object();
  w.key("signer_verifying_key_hex").string(v.signer_verifying_key_hex);
  w.key("known_signer").boolean(v.known_signer);
  w.key("adds").integer(v.adds);
  w.key("already_present").integer(v.already_present);
  // key() only names the member, and the array written next becomes its value, so nothing may be
  // written between these two calls. The vector overload emits entries in list order, each through
  // the RosterPreviewEntryView overload, and an empty list gives an empty array.
  w.key("entries");
  write_json(w, v.entries);
  w.end_object();
}

void write_json(json::Writer& w, const RemoteJobView& v) {
  w.begin_object();
  w.key("job_id").string(v.job_id);
  w.end_object();
}

void write_json(json::Writer& w, const RemoteJobStatusView& v) {
  w.begin_object();
  w.key("job_id").string(v.job_id);
  // phase is free text in this record, not the PairPhase enum, so it is passed through unchanged.
  // Its set of values is decided wherever the record is filled.
  w.key("phase").string(v.phase);
  w.key("result_url").optional_string(v.result_url);
  w.key("result_summary").optional_string(v.result_summary);
  w.key("error").optional_string(v.error);
  w.end_object();
}

}  // namespace yarvo::proto
