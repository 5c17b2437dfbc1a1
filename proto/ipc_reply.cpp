/*
 * Serializes IPC replies and events into JSON through json::Writer. A response wraps an outcome,
 * which is either a result or an error with its code and message. A result is tagged with its
 * case's wire text and carries its content under "value". The tag is read by variant index from a
 * table, and each case's content is chosen by overload resolution. An event reports either a
 * change to a resource or the progress of an item.
 */
#include "proto/ipc_reply.h"

#include <array>

namespace yarvo::proto {
namespace {

// Entry i names alternative i of IpcResult::Case; the assertion below checks the count, while the
// order is kept by hand.
constexpr std::array<std::string_view, 25> kResultTexts = {
    "status",
    "ack",
    "roster_list",
    "roster_export",
    "roster_import",
    "send",
    "inbox_list",
    "open",
    "saved",
    "export_sealed",
    "import_sealed",
    "identity",
    "sent_list",
    "audit_list",
    "pair_begin",
    "pair_status",
    "message_threads",
    "message_thread",
    "provider_status",
    "provider_auth",
    "provider_auth_pending",
    "gist_published",
    "roster_fetch_preview",
    "remote_job",
    "remote_job_status",
};
static_assert(std::variant_size_v<IpcResult::Case> == kResultTexts.size());

// The content written under "value"; the unit results have none.
void write_content(json::Writer& w, const IpcResult::RosterExport& v) {
  w.begin_object().key("signed_roster_json").string(v.signed_roster_json).end_object();
}
void write_content(json::Writer& w, const IpcResult::Send& v) {
  w.begin_object().key("item_id").string(v.item_id).end_object();
}
void write_content(json::Writer& w, const IpcResult::Open& v) {
  w.begin_object().key("content_base64").string(v.content_base64).end_object();
}
void write_content(json::Writer& w, const IpcResult::Saved& v) {
  w.begin_object().key("size_bytes").integer(v.size_bytes).end_object();
}
void write_content(json::Writer& w, const IpcResult::ExportSealed& v) {
  w.begin_object().key("blob_base64").string(v.blob_base64).end_object();
}
// A case with no overload above falls back to that case's own write_json; the non-template
// overloads win for the five cases they name.
template <class T>
void write_content(json::Writer& w, const T& v) {
  write_json(w, v);
}

}  // namespace

std::string_view IpcResult::wire_text() const { return kResultTexts[value.index()]; }

std::string_view wire_text(IpcResource resource) {
  static constexpr std::array<std::string_view, 6> kTexts = {"transfer", "message", "peer",
                                                             "roster",   "audit",   "provider"};
  return kTexts[static_cast<size_t>(resource)];
}

void write_json(json::Writer& w, const YarvoError& error) {
  w.begin_object();
  w.key("code").string(wire_text(error.code));
  w.key("message").string(error.message);
  w.end_object();
}

// Ack and ProviderAuthPending write only their tag, as in {"result":"ack"}; every other case adds
// its content under "value".
void write_json(json::Writer& w, const IpcResult& result) {
  w.begin_object();
  w.key("result").string(result.wire_text());
  std::visit(
      [&](const auto& content) {
        using T = std::decay_t<decltype(content)>;
        if constexpr (!std::is_same_v<T, IpcResult::Ack> &&
                      !std::is_same_v<T, IpcResult::ProviderAuthPending>) {
          w.key("value");
          write_content(w, content);
        }
      },
      result.value);
  w.end_object();
}

// Success gives {"outcome":"ok","value":{...}} and failure gives
// {"outcome":"err","error":{"code":...,"message":...}}.
void write_json(json::Writer& w, const IpcOutcome& outcome) {
  w.begin_object();
  if (outcome) {
    w.key("outcome").string("ok");
    w.key("value");
    write_json(w, *outcome);
  } else {
    w.key("outcome").string("err");
    w.key("error");
    write_json(w, outcome.error());
  }
  w.end_object();
}

// The outcome is nested under a key with the same name as the one it writes, for example
// {"request_id":"bench","outcome":{"outcome":"ok","value":{"result":"open","value":{"content_base64":"…"}}}}.
std::string IpcResponse::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("request_id").string(request_id.text());
  w.key("outcome");
  write_json(w, outcome);
  w.end_object();
  return std::move(w).take();
}

std::string IpcEvent::to_json() const {
  json::Writer w;
  w.begin_object();
  // Anything that is not Changed is read as Progress.
  if (const auto* changed = std::get_if<Changed>(&value)) {
    w.key("event").string("changed");
    w.key("params").begin_object();
    w.key("resource").string(wire_text(changed->resource));
    w.key("id").optional_string(changed->id);
    w.end_object();
  } else {
    const auto& progress = std::get<Progress>(value);
    w.key("event").string("progress");
    w.key("params").begin_object();
    w.key("item_id").string(progress.item_id);
    w.key("bytes").integer(progress.bytes);
    w.key("total").integer(progress.total);
    w.end_object();
  }
  w.end_object();
  return std::move(w).take();
}

}  // namespace yarvo::proto
