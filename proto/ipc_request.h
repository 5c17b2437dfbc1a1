// IPC requests as a local client sends them: one JSON document per frame holding the client's
// protocol version, a request id and the request, a method with its parameters. The daemon only
// reads these; reading judges JSON shapes and types, never the meaning of a value, and either
// gives a complete envelope or one refusal naming where reading stopped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "proto/ids.h"
#include "proto/json.h"
#include "proto/states.h"

namespace yarvo::proto {

// Who serves a method once it is read: the request dispatcher, the pairing registry, the provider
// registry with its remote-job queue, the configuration writer or the event stream.
enum class Server : uint8_t {
  Dispatcher,
  PairingRegistry,
  ProviderRegistry,
  ConfigWriter,
  EventStream
};

// Every method, one line each, in the fixed wire order: its case of IpcRequest (also the name
// refusals give it), its wire name and who serves it. The order is the method's number, the index
// of its case and the order in which an unknown method's refusal lists the names. A new method is
// one more line here, its case in IpcRequest below and, when it has parameters, its members where
// the reader lists them.
#define YARVO_IPC_METHODS(X)                                               \
  X(Status, "status", Dispatcher)                                          \
  X(Quit, "quit", Dispatcher)                                              \
  X(RosterList, "roster_list", Dispatcher)                                 \
  X(RosterExport, "roster_export", Dispatcher)                             \
  X(RosterImport, "roster_import", Dispatcher)                             \
  X(Send, "send", Dispatcher)                                              \
  X(PairComplete, "pair_complete", Dispatcher)                             \
  X(PairBegin, "pair_begin", PairingRegistry)                              \
  X(PairStatus, "pair_status", PairingRegistry)                            \
  X(PairConfirm, "pair_confirm", PairingRegistry)                          \
  X(PairCancel, "pair_cancel", PairingRegistry)                            \
  X(SendInline, "send_inline", Dispatcher)                                 \
  X(InboxList, "inbox_list", Dispatcher)                                   \
  X(InboxAccept, "inbox_accept", Dispatcher)                               \
  X(InboxReject, "inbox_reject", Dispatcher)                               \
  X(Open, "open", Dispatcher)                                              \
  X(SaveTo, "save_to", Dispatcher)                                         \
  X(ConfirmOpened, "confirm_opened", Dispatcher)                           \
  X(ExportSealed, "export_sealed", Dispatcher)                             \
  X(ImportSealed, "import_sealed", Dispatcher)                             \
  X(Identity, "identity", Dispatcher)                                      \
  X(SentList, "sent_list", Dispatcher)                                     \
  X(SentAbort, "sent_abort", Dispatcher)                                   \
  X(SentRetry, "sent_retry", Dispatcher)                                   \
  X(AuditList, "audit_list", Dispatcher)                                   \
  X(PeerRemove, "peer_remove", Dispatcher)                                 \
  X(MessageThreads, "message_threads", Dispatcher)                         \
  X(MessageThread, "message_thread", Dispatcher)                           \
  X(ProviderStatus, "provider_status", ProviderRegistry)                   \
  X(ProviderConnect, "provider_connect", ProviderRegistry)                 \
  X(ProviderConnectPoll, "provider_connect_poll", ProviderRegistry)        \
  X(ProviderDisconnect, "provider_disconnect", ProviderRegistry)           \
  X(GistPublish, "gist_publish", ProviderRegistry)                         \
  X(RosterFetch, "roster_fetch", ProviderRegistry)                         \
  X(RosterApplyRemote, "roster_apply_remote", ProviderRegistry)            \
  X(RemoteJobStatus, "remote_job_status", ProviderRegistry)                \
  X(SetRemoteFeaturesEnabled, "set_remote_features_enabled", ConfigWriter) \
  X(Subscribe, "subscribe", EventStream)

#define YARVO_IPC_METHOD_ENUMERATOR(CaseName, wire_name, server) CaseName,
enum class Method : uint8_t { YARVO_IPC_METHODS(YARVO_IPC_METHOD_ENUMERATOR) };
#undef YARVO_IPC_METHOD_ENUMERATOR

struct MethodInfo {
  std::string_view case_name;  // "SendInline"
  std::string_view wire_name;  // "send_inline"
  Server served_by;
};

#define YARVO_IPC_METHOD_INFO(CaseName, wire_name, server) {#CaseName, wire_name, Server::server},
inline constexpr std::array kMethods =
    std::to_array<MethodInfo>({YARVO_IPC_METHODS(YARVO_IPC_METHOD_INFO)});
#undef YARVO_IPC_METHOD_INFO
inline constexpr size_t kMethodCount = kMethods.size();

// The wire name ("status", "send_inline", …).
constexpr std::string_view method_name(Method method) {
  return kMethods[static_cast<size_t>(method)].wire_name;
}
constexpr Server served_by(Method method) {
  return kMethods[static_cast<size_t>(method)].served_by;
}
// True for the 26 methods that carry a parameter record.
bool has_params(Method method);

// How a pairing gets hold of the other machine: wait for it, or connect to it.
struct PairMode {
  struct Listen {
    std::string display_name;
    friend bool operator==(const Listen&, const Listen&) = default;
  };
  struct Connect {
    std::string addr;
    std::string code;
    std::string display_name;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  std::variant<Listen, Connect> value;
  friend bool operator==(const PairMode&, const PairMode&) = default;
};

namespace detail {
template <class... T>
struct VariantOf;
template <class... T>
struct VariantOf<void, T...> {
  using type = std::variant<T...>;
};
}  // namespace detail

struct IpcRequest {
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  struct RosterList {
    friend bool operator==(const RosterList&, const RosterList&) = default;
  };
  struct RosterExport {
    friend bool operator==(const RosterExport&, const RosterExport&) = default;
  };
  struct RosterImport {
    std::string signed_roster_json;
    friend bool operator==(const RosterImport&, const RosterImport&) = default;
  };
  struct Send {
    std::string peer_id;
    std::string source_path;
    std::string name;
    uint32_t ttl_secs = 0;
    bool is_burn_after_read = false;
    bool notify_on_open = false;
    friend bool operator==(const Send&, const Send&) = default;
  };
  struct PairComplete {
    std::string peer_id;
    std::string display_name;
    std::string signing_key_hex;
    std::string sealing_key;
    friend bool operator==(const PairComplete&, const PairComplete&) = default;
  };
  struct PairBegin {
    PairMode mode;
    friend bool operator==(const PairBegin&, const PairBegin&) = default;
  };
  struct PairStatus {
    std::string pairing_id;
    friend bool operator==(const PairStatus&, const PairStatus&) = default;
  };
  struct PairConfirm {
    std::string pairing_id;
    bool accept = false;
    friend bool operator==(const PairConfirm&, const PairConfirm&) = default;
  };
  struct PairCancel {
    std::string pairing_id;
    friend bool operator==(const PairCancel&, const PairCancel&) = default;
  };
  struct SendInline {
    std::string peer_id;
    std::string name;
    ItemKind kind = ItemKind::File;
    std::string content_base64;
    uint32_t ttl_secs = 0;
    bool is_burn_after_read = false;
    bool notify_on_open = false;
    friend bool operator==(const SendInline&, const SendInline&) = default;
  };
  struct InboxList {
    friend bool operator==(const InboxList&, const InboxList&) = default;
  };
  struct InboxAccept {
    std::string item_id;
    friend bool operator==(const InboxAccept&, const InboxAccept&) = default;
  };
  struct InboxReject {
    std::string item_id;
    friend bool operator==(const InboxReject&, const InboxReject&) = default;
  };
  struct Open {
    std::string item_id;
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct SaveTo {
    std::string item_id;
    std::string destination;
    friend bool operator==(const SaveTo&, const SaveTo&) = default;
  };
  struct ConfirmOpened {
    std::string item_id;
    friend bool operator==(const ConfirmOpened&, const ConfirmOpened&) = default;
  };
  struct ExportSealed {
    std::string item_id;
    friend bool operator==(const ExportSealed&, const ExportSealed&) = default;
  };
  struct ImportSealed {
    std::string blob_base64;
    friend bool operator==(const ImportSealed&, const ImportSealed&) = default;
  };
  struct Identity {
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  struct SentList {
    friend bool operator==(const SentList&, const SentList&) = default;
  };
  struct SentAbort {
    std::string item_id;
    friend bool operator==(const SentAbort&, const SentAbort&) = default;
  };
  struct SentRetry {
    std::string item_id;
    friend bool operator==(const SentRetry&, const SentRetry&) = default;
  };
  struct AuditList {
    uint32_t limit = 0;
    std::optional<int64_t> before_millis;
    friend bool operator==(const AuditList&, const AuditList&) = default;
  };
  struct PeerRemove {
    std::string peer_id;
    friend bool operator==(const PeerRemove&, const PeerRemove&) = default;
  };
  struct MessageThreads {
    friend bool operator==(const MessageThreads&, const MessageThreads&) = default;
  };
  struct MessageThread {
    std::string peer_id;
    friend bool operator==(const MessageThread&, const MessageThread&) = default;
  };
  struct ProviderStatus {
    friend bool operator==(const ProviderStatus&, const ProviderStatus&) = default;
  };
  struct ProviderConnect {
    std::optional<std::string> pat;  // absent: start the device flow
    friend bool operator==(const ProviderConnect&, const ProviderConnect&) = default;
  };
  struct ProviderConnectPoll {
    friend bool operator==(const ProviderConnectPoll&, const ProviderConnectPoll&) = default;
  };
  struct ProviderDisconnect {
    friend bool operator==(const ProviderDisconnect&, const ProviderDisconnect&) = default;
  };
  struct GistPublish {
    std::string item_id;
    friend bool operator==(const GistPublish&, const GistPublish&) = default;
  };
  struct RosterFetch {
    std::string locator;
    friend bool operator==(const RosterFetch&, const RosterFetch&) = default;
  };
  struct RosterApplyRemote {
    std::string locator;
    friend bool operator==(const RosterApplyRemote&, const RosterApplyRemote&) = default;
  };
  struct RemoteJobStatus {
    std::string job_id;
    friend bool operator==(const RemoteJobStatus&, const RemoteJobStatus&) = default;
  };
  struct SetRemoteFeaturesEnabled {
    bool enabled = false;
    friend bool operator==(const SetRemoteFeaturesEnabled&,
                           const SetRemoteFeaturesEnabled&) = default;
  };
  struct Subscribe {
    friend bool operator==(const Subscribe&, const Subscribe&) = default;
  };

  // Alternative i is the case of Method i. The leading void only absorbs the list's first comma.
#define YARVO_IPC_METHOD_CASE(CaseName, wire_name, server) , CaseName
  using Case = detail::VariantOf<void YARVO_IPC_METHODS(YARVO_IPC_METHOD_CASE)>::type;
#undef YARVO_IPC_METHOD_CASE
  Case value;

  Method method() const { return static_cast<Method>(value.index()); }
  friend bool operator==(const IpcRequest&, const IpcRequest&) = default;
  // An independent copy, every text duplicated.
  IpcRequest clone() const { return *this; }
};
static_assert(std::variant_size_v<IpcRequest::Case> == kMethodCount);

// One request frame.
struct IpcEnvelope {
  uint16_t ipc_protocol_version = 0;
  RequestId request_id;
  IpcRequest request;

  // Reads one frame payload. A refusal's message() is the reason followed by
  // " at line {} column {}".
  [[nodiscard]] static std::expected<IpcEnvelope, json::Error> deserialize(
      std::span<const uint8_t> payload);
};

// An item kind given in a request: its text form as a JSON string, or an object whose one key is
// the text form and whose value is null. A value that was buffered (it stood before the method)
// also takes an empty object as that value, and its refusals name "string or map" and "map with a
// single key".
[[nodiscard]] std::expected<ItemKind, json::Error> read_item_kind(json::Reader& reader,
                                                                  bool buffered);

}  // namespace yarvo::proto
