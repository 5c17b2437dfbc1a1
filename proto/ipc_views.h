// The plain records that successful IPC requests return to local clients, and their JSON form:
// one object per record with every key written, in field order, an absent value as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json.h"
#include "proto/states.h"

namespace yarvo::proto {

// wire_text in ipc_views.cpp turns a phase into text by using its value as an index into a
// four-entry table. These enumerators must therefore keep their order and their default values 0
// to 3, because inserting or reordering one changes the text sent for every later phase.
enum class PairPhase : uint8_t { AwaitingPeer, AwaitingConfirmation, Done, Failed };
// "awaiting_peer", "awaiting_confirmation", "done", "failed".
std::string_view wire_text(PairPhase phase);

// The three _ok flags default to false, so a flag the daemon never sets is reported as false.
struct DaemonStatus {
  uint16_t protocol_version = 0;
  uint16_t ipc_protocol_version = 0;
  bool discovery_ok = false;
  bool transport_ok = false;
  bool store_ok = false;
  std::string daemon_version;
};

struct IdentityView {
  std::string fingerprint;
  std::string signing_key_hex;
  std::string sealing_key;
  std::string display_name;
  uint16_t listen_port = 0;
  std::string data_dir;
  uint16_t protocol_version = 0;
  bool auto_accept_from_roster = false;
};

struct RosterPeerView {
  std::string peer_id;
  std::string display_name;
  int64_t paired_at_millis = 0;
  std::string fingerprint_short;
  bool reachable = false;
  // When empty, this is written as null, while paired_at_millis is always written as a number.
  std::optional<int64_t> last_seen_millis;
};

struct RosterImportSummaryView {
  std::string signer_verifying_key_hex;
  uint32_t peer_count = 0;
  uint32_t added = 0;
  uint32_t skipped_existing = 0;
};

struct InboxItemView {
  std::string item_id;
  std::string peer_id;
  std::string origin_display_name;
  ItemKind kind = ItemKind::File;
  std::string name;
  TransferState state = TransferState::Queued;
  uint64_t size_bytes = 0;
  bool is_burn_after_read = false;
  std::optional<std::string> hash_hex;
  std::optional<int64_t> received_at_millis;
  std::optional<int64_t> expires_at_millis;
  // The defaulted == compares every field in declaration order, optionals included, so two inbox
  // items are equal only when all fields match. SentItemView and AuditEventView have the same
  // comparison, and the other records here have none.
  bool operator==(const InboxItemView&) const = default;
};

struct SentItemView {
  std::string item_id;
  std::string peer_id;
  std::string peer_display_name;
  std::string name;
  std::string hash_hex;
  ItemKind kind = ItemKind::File;
  TransferState state = TransferState::Queued;
  uint64_t size_bytes = 0;
  std::optional<int64_t> queued_at_millis;
  std::optional<int64_t> last_attempt_at_millis;
  std::optional<std::string> last_error;
  bool operator==(const SentItemView&) const = default;
};

struct SealedImportView {
  std::string item_id;
  std::string origin_peer_id;
  ItemKind kind = ItemKind::File;
  std::string name;
  uint64_t size_bytes = 0;
};

struct AuditEventView {
  std::string id;
  std::string actor;
  std::string kind;  // the event's name, such as "item.queued"
  // Empty for an event with no item; the key is then written with a null value.
  std::optional<std::string> item_id;
  int64_t occurred_at_millis = 0;
  std::string outcome;
  bool operator==(const AuditEventView&) const = default;
};

struct MessageView {
  std::string item_id;
  std::string peer_id;
  bool outbound = false;
  std::string body;
  TransferState state = TransferState::Queued;
  int64_t at_millis = 0;
};

struct MessageThreadView {
  std::string peer_id;
  std::string display_name;
  bool reachable = false;
  std::string last_body;
  int64_t last_at_millis = 0;
  uint32_t count = 0;
};

struct PairBeginView {
  std::string pairing_id;
  // Either field may be set alone, and the JSON still carries both keys.
  std::optional<std::string> listen_addr;
  std::optional<std::string> code;
};

struct PairStatusView {
  // Defaults to AwaitingPeer, the enumerator with value 0.
  PairPhase phase = PairPhase::AwaitingPeer;
  std::optional<std::string> phrase;
  std::optional<std::string> peer_fingerprint;
  std::optional<std::string> peer_display_name;
  std::optional<std::string> error;
};

struct ProviderStatusView {
  std::string provider;
  bool connected = false;
  bool enabled = false;
  std::optional<std::string> login;
};

struct ProviderAuthView {
  std::string user_code;
  std::string verification_uri;
  uint32_t interval_secs = 0;
  uint32_t expires_in_secs = 0;
};

struct GistPublishedView {
  std::string url;
  std::string id;
};

struct RosterPreviewEntryView {
  std::string peer_id;
  std::string display_name;
  bool already_present = false;
};

struct RosterFetchPreviewView {
  std::string signer_verifying_key_hex;
  bool known_signer = false;
  // adds and already_present are counts kept apart from entries. The JSON writes them as given,
  // with no check against the entries' own already_present flags.
  uint32_t adds = 0;
  uint32_t already_present = 0;
  std::vector<RosterPreviewEntryView> entries;
};

struct RemoteJobView {
  std::string job_id;
};

struct RemoteJobStatusView {
  std::string job_id;
  std::string phase;  // the job's state as text
  std::optional<std::string> result_url;
  std::optional<std::string> result_summary;
  std::optional<std::string> error;
};

// Each record as one JSON object appended to the document being written.
void write_json(json::Writer& w, const DaemonStatus& v);
void write_json(json::Writer& w, const IdentityView& v);
void write_json(json::Writer& w, const RosterPeerView& v);
void write_json(json::Writer& w, const RosterImportSummaryView& v);
void write_json(json::Writer& w, const InboxItemView& v);
void write_json(json::Writer& w, const SentItemView& v);
void write_json(json::Writer& w, const SealedImportView& v);
void write_json(json::Writer& w, const AuditEventView& v);
void write_json(json::Writer& w, const MessageView& v);
void write_json(json::Writer& w, const MessageThreadView& v);
void write_json(json::Writer& w, const PairBeginView& v);
void write_json(json::Writer& w, const PairStatusView& v);
void write_json(json::Writer& w, const ProviderStatusView& v);
void write_json(json::Writer& w, const ProviderAuthView& v);
void write_json(json::Writer& w, const GistPublishedView& v);
void write_json(json::Writer& w, const RosterPreviewEntryView& v);
void write_json(json::Writer& w, const RosterFetchPreviewView& v);
void write_json(json::Writer& w, const RemoteJobView& v);
void write_json(json::Writer& w, const RemoteJobStatusView& v);

// A list of records as a JSON array in list order.
template <class T>
void write_json(json::Writer& w, const std::vector<T>& list) {
  // Element order and count carry over to the array unchanged, and an empty vector yields an empty
  // array.
  w.begin_array();
  // Overload resolution picks the record overload for each element, so T needs its own write_json
  // taking a const T&. A vector of vectors recurses through this same template.
  for (const T& item : list) write_json(w, item);
  w.end_array();
}

}  // namespace yarvo::proto
