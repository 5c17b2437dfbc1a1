// What the daemon writes to a local client: the reply to one request (its request id and either a
// result or an error) and the events pushed to a subscribed client. Each is one compact JSON
// document; writing cannot fail and always gives valid UTF-8.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/errors.h"
#include "proto/ids.h"
#include "proto/ipc_views.h"
#include "proto/json.h"

namespace yarvo::proto {

// The result of a successful request; alternative i is result kind i.
struct IpcResult {
  struct Ack {};
  struct RosterExport {
    std::string signed_roster_json;
  };
  struct Send {
    std::string item_id;
  };
  struct Open {
    std::string content_base64;
  };
  struct Saved {
    uint64_t size_bytes = 0;
  };
  struct ExportSealed {
    std::string blob_base64;
  };
  struct ProviderAuthPending {};

  using Case =
      std::variant<DaemonStatus, Ack, std::vector<RosterPeerView>, RosterExport,
                   RosterImportSummaryView, Send, std::vector<InboxItemView>, Open, Saved,
                   ExportSealed, SealedImportView, IdentityView, std::vector<SentItemView>,
                   std::vector<AuditEventView>, PairBeginView, PairStatusView,
                   std::vector<MessageThreadView>, std::vector<MessageView>, ProviderStatusView,
                   ProviderAuthView, ProviderAuthPending, GistPublishedView, RosterFetchPreviewView,
                   RemoteJobView, RemoteJobStatusView>;
  Case value;

  // "status", "ack", … "remote_job_status".
  std::string_view wire_text() const;
};

// "ok" with a result, or "err" with an error.
using IpcOutcome = std::expected<IpcResult, YarvoError>;

struct IpcResponse {
  RequestId request_id;
  IpcOutcome outcome;

  std::string to_json() const;
};

enum class IpcResource : uint8_t { Transfer, Message, Peer, Roster, Audit, Provider };
// "transfer", "message", "peer", "roster", "audit", "provider".
std::string_view wire_text(IpcResource resource);

struct IpcEvent {
  struct Changed {
    IpcResource resource = IpcResource::Transfer;
    std::optional<std::string> id;  // absent when the change is not about one thing
  };
  struct Progress {
    std::string item_id;
    uint64_t bytes = 0;
    uint64_t total = 0;
  };
  std::variant<Changed, Progress> value;

  std::string to_json() const;
};

void write_json(json::Writer& w, const YarvoError& error);
void write_json(json::Writer& w, const IpcResult& result);
void write_json(json::Writer& w, const IpcOutcome& outcome);

}  // namespace yarvo::proto
