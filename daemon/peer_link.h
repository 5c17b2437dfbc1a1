// What the threads that talk to peers share: a factory for their own database connections, a
// sink for the events they publish, and this machine's handshake keys, with the expiry clock, the
// presence table, and the per-peer locks and connection count of incoming connections, which
// belong to the daemon and outlive any one listener. Copies share everything behind references;
// each callable may be called from any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/expiry.h"
#include "daemon/file_source.h"
#include "daemon/presence.h"
#include "daemon/sqlite_store.h"
#include "proto/ipc_reply.h"

namespace yarvo::daemon {

// Two new connections: one for the store, one for the store-backed content source.
struct StorePair {
  SqliteStore store;
  StoreBackedSource source;
};

// Opens a new StorePair (without a presence table), or gives the failure's text.
using StoreFactory = std::function<std::expected<StorePair, std::string>()>;

// Publishes one event on the daemon's event bus.
using EventSink = std::function<void(proto::IpcEvent)>;

// The event that says a resource (or one item of it) changed.
inline proto::IpcEvent changed(proto::IpcResource resource, std::optional<std::string> id) {
  return proto::IpcEvent{proto::IpcEvent::Changed{resource, std::move(id)}};
}

// One mutex per peer id, created on first use and kept for the life of the map. The map's own
// lock is held only inside for_peer.
class PeerLocks {
 public:
  std::shared_ptr<std::mutex> for_peer(std::string_view peer);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
};

struct PeerLink {
  core::ExpiryClock clock;
  std::shared_ptr<Presence> presence;
  EventSink sink;
  StoreFactory factory;
  StaticKeypair keys;
  // Serialises the incoming connections of one peer.
  std::shared_ptr<PeerLocks> locks = std::make_shared<PeerLocks>();
  // Incoming connections being served.
  std::shared_ptr<std::atomic<int>> connections = std::make_shared<std::atomic<int>>(0);
  // The wait after each chunk sent in a delivery, for tests; none by default.
  std::optional<std::chrono::milliseconds> chunk_pause;
};

}  // namespace yarvo::daemon
