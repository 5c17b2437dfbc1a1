// What the threads that talk to peers share: a factory for their own database connections, a
// sink for the events they publish, and this machine's handshake keys, with the expiry clock and
// the presence table. Copies share everything behind references; each callable may be called
// from any thread at once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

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

struct PeerLink {
  core::ExpiryClock clock;
  std::shared_ptr<Presence> presence;
  EventSink sink;
  StoreFactory factory;
  StaticKeypair keys;
};

}  // namespace yarvo::daemon
