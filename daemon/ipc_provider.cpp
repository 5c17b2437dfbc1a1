// The eight provider requests of the IPC server: the registry answers connect, poll, disconnect,
// status and the roster preview at once; a gist or a roster apply is only queued, as a remote job
// that the remote-job worker runs, and its state is read back from the store.
#include <fmt/format.h>

#include "daemon/ipc_server.h"
#include "daemon/remote_worker.h"

namespace yarvo::daemon::ipc_server {

namespace {

using proto::ErrorCode;
using proto::IpcRequest;
using proto::IpcResult;

// Maps a provider refusal to a wire code: a Disabled refusal becomes ItemRejectedByPolicy, any
// other kind becomes Internal, and the message is kept either way.
proto::IpcResponse refused(const proto::RequestId& id, const ProviderError& e) {
  return provider_err(id,
                      e.kind() == ProviderError::Kind::Disabled ? ErrorCode::ItemRejectedByPolicy
                                                                : ErrorCode::Internal,
                      e.message());
}

// Queues one remote job after checking that provider features are on, so a disabled provider
// writes nothing to the store.
proto::IpcResponse enqueue(Worker& worker, const proto::RequestId& id, std::string_view kind,
                           std::string_view key, std::string_view value) {
  if (!worker.shared->provider->is_enabled()) return refused(id, ProviderError::disabled());
  // The doubled braces are literal braces in fmt, and the key goes in unescaped, so only the fixed
  // keys "item_id" and "locator" are passed. For key "item_id" and value "item-1" the params are
  // {"item_id": followed by the quoted value and a closing brace.
  const std::string params = fmt::format("{{\"{}\":{}}}", key, remote_worker::quote(value));
  auto job = worker.store->enqueue_remote_job(kind, params);
  if (!job) return provider_err(id, ErrorCode::Internal, job.error().message());
  return ok(id, IpcResult{proto::RemoteJobView{std::move(*job)}});
}

// A store failure is Internal and an unknown id is ItemNotFound "no such remote job".
proto::IpcResponse job_status(Worker& worker, const proto::RequestId& id, std::string_view job_id) {
  auto job = worker.store->get_remote_job(job_id);
  if (!job) return provider_err(id, ErrorCode::Internal, job.error().message());
  if (!*job) return provider_err(id, ErrorCode::ItemNotFound, "no such remote job");
  // Phase and error are copied from the record. Both result fields start null and are filled below
  // only when the result parses as expected.
  proto::RemoteJobStatusView view{.job_id = (*job)->id,
                                  .phase = (*job)->state,
                                  .result_url = std::nullopt,
                                  .result_summary = std::nullopt,
                                  .error = (*job)->error};
  if (const auto& result = (*job)->result) {
    // A gist job reports the "url" member of its result. Other kinds and a missing url leave
    // result_url null.
    if ((*job)->kind == "gist_publish") {
      view.result_url = remote_worker::string_member(*result, "url");
    } else if ((*job)->kind == "roster_apply") {
      // Both members must read as unsigned numbers: {"added":2,"peer_count":5} gives "imported 2
      // of 5 peer(s)", while a quoted "2" leaves the summary null.
      auto added = remote_worker::unsigned_member(*result, "added");
      auto count = remote_worker::unsigned_member(*result, "peer_count");
      if (added && count)
        view.result_summary = fmt::format("imported {} of {} peer(s)", *added, *count);
    }
  }
  return ok(id, IpcResult{std::move(view)});
}

}  // namespace

// Answers each provider request by its alternative; any other request gets Internal "not a
// provider request".
proto::IpcResponse handle_provider_request(Worker& worker, const proto::RequestId& id,
                                           const IpcRequest& request) {
  ProviderRegistry& registry = *worker.shared->provider;
  core::Store& store = *worker.store;
  return std::visit(
      [&](const auto& r) -> proto::IpcResponse {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, IpcRequest::ProviderStatus>) {
          return ok(id, IpcResult{registry.status()});
        } else if constexpr (std::is_same_v<T, IpcRequest::ProviderConnect>) {
          // An error from connect is mapped by `refused`.
          auto connected = registry.connect(r.pat);
          if (!connected) return refused(id, connected.error());
          // An authorization view means the account is not connected yet, so it is returned
          // without an audit row. Only a status view records "provider.connected".
          if (auto* auth = std::get_if<proto::ProviderAuthView>(&*connected)) {
            return ok(id, IpcResult{std::move(*auth)});
          }
          provider::record_event(store, "provider.connected", "github",
                                 "the GitHub account was connected");
          return ok(id, IpcResult{std::get<proto::ProviderStatusView>(std::move(*connected))});
        } else if constexpr (std::is_same_v<T, IpcRequest::ProviderConnectPoll>) {
          auto polled = registry.connect_poll();
          if (!polled) return refused(id, polled.error());
          // An empty result means authorization is still pending; it is answered ok and not
          // audited.
          if (!*polled) return ok(id, IpcResult{IpcResult::ProviderAuthPending{}});
          provider::record_event(store, "provider.connected", "github",
                                 "the GitHub account was connected");
          return ok(id, IpcResult{std::move(**polled)});
        } else if constexpr (std::is_same_v<T, IpcRequest::ProviderDisconnect>) {
          auto done = registry.disconnect();
          if (!done) return refused(id, done.error());
          provider::record_event(store, "provider.disconnected", "github",
                                 "the GitHub account was disconnected");
          return ok(id, IpcResult{IpcResult::Ack{}});
        } else if constexpr (std::is_same_v<T, IpcRequest::GistPublish>) {
          return enqueue(worker, id, "gist_publish", "item_id", r.item_id);
        } else if constexpr (std::is_same_v<T, IpcRequest::RosterFetch>) {
          // The preview gets the local machine's fingerprint from the shared runtime status.
          auto preview = registry.fetch_roster_preview(
              store, worker.shared->status.identity.fingerprint, r.locator);
          if (!preview) return refused(id, preview.error());
          provider::record_event(store, "roster.fetched", "previewed",
                                 "a remote roster was previewed");
          return ok(id, IpcResult{std::move(*preview)});
        } else if constexpr (std::is_same_v<T, IpcRequest::RosterApplyRemote>) {
          // The enabled check and the locator check both run before enqueue, so a bad locator
          // never becomes a queued job.
          if (!registry.is_enabled()) return refused(id, ProviderError::disabled());
          if (auto checked = provider::checked_locator(r.locator); !checked) {
            return refused(id, checked.error());
          }
          return enqueue(worker, id, "roster_apply", "locator", r.locator);
        } else if constexpr (std::is_same_v<T, IpcRequest::RemoteJobStatus>) {
          return job_status(worker, id, r.job_id);
        } else {
          // Reached only when a non-provider request is routed here.
          return provider_err(id, ErrorCode::Internal, "not a provider request");
        }
      },
      request.value);
}

}  // namespace yarvo::daemon::ipc_server
