/*
 * Starts the daemon and then blocks in boot until an IPC worker ends. boot runs each step in a
 * fixed order: configuration, private data directory, lock, identity, first store, interrupt
 * thread, IPC socket, P2P listener, mDNS, expiry sweep, pairing persistence, remote worker and IPC
 * workers. Every long-running task is a detached thread. The threads share the EventBus, Presence,
 * LiveHealth and PairingRegistry through shared pointers, and each thread that keeps a store opens
 * its own on the same database and payload paths. Any failed step returns a BootError at once,
 * which releases the lock and the objects built so far.
 */
#include "daemon/boot.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/expiry.h"
#include "core/ipc.h"
#include "core/ipc_inbox.h"
#include "core/transfer.h"
#include "crypto/identity_store.h"
#include "daemon/discovery.h"
#include "daemon/event_bus.h"
#include "daemon/file_source.h"
#include "daemon/files.h"
#include "daemon/ipc_server.h"
#include "daemon/lock_file.h"
#include "daemon/log.h"
#include "daemon/pairing.h"
#include "daemon/presence.h"
#include "daemon/provider.h"
#include "daemon/remote_worker.h"
#include "daemon/threads.h"
#include "net/discovery.h"
#include "net/local_ipc.h"
#include "proto/encoding.h"
#include "store/connection.h"

namespace yarvo::daemon {

namespace {

namespace fs = std::filesystem;

// Number of IPC worker threads; the first store goes to one of them and the loop opens kIpcWorkers
// - 1 more.
constexpr int kIpcWorkers = 4;

// The workers' results; the first one decides how the process ends.
struct WorkerResults {
  std::mutex mu;
  std::condition_variable done;
  // Result of whichever worker returned first; later results are discarded. A worker sets it
  // before decrementing running, so it is set as soon as any worker has ended.
  std::optional<std::expected<void, IpcServerError>> first;
  // Set to kIpcWorkers before any worker starts; each worker decrements it under mu when serve
  // returns.
  int running = 0;
};

BootError error(BootError::Kind kind, std::string message) {
  return BootError(kind, std::move(message));
}

// The config file is always config.toml in the default data directory derived from HOME and
// XDG_DATA_HOME, never in a data_dir the file itself names.
std::expected<core::Config, BootError> read_config(const Environment& environment) {
  const fs::path default_dir =
      core::config::default_data_dir(environment.home, environment.xdg_data_home);
  const fs::path path = default_dir / "config.toml";
  auto text = files::read_text(path);
  if (!text) {
    return std::unexpected(
        error(BootError::Kind::ReadConfig,
              fmt::format("failed to read {}: {}", path.string(), text.error())));
  }
  core::RawConfig raw;
  // When read_text succeeds but yields no text, raw keeps its defaults and validate alone decides
  // the configuration.
  if (*text) {
    auto parsed = core::config::parse_raw_config(**text);
    if (!parsed) {
      return std::unexpected(
          error(BootError::Kind::ParseConfig,
                fmt::format("failed to parse {}: {}", path.string(), parsed.error())));
    }
    raw = std::move(*parsed);
  }
  // validate receives the default directory so it can fill in data_dir when the raw config leaves
  // it unset.
  auto config = std::move(raw).validate(default_dir);
  if (!config) {
    return std::unexpected(error(BootError::Kind::InvalidConfig,
                                 fmt::format("invalid config: {}", config.error().message())));
  }
  return std::move(*config);
}

std::expected<LockFile, BootError> take_lock(const fs::path& path, uint16_t port) {
  auto lock = LockFile::acquire(path, port);
  if (lock) return std::move(*lock);
  // Only a held lock maps to AlreadyRunning; every other acquire failure is reported as LockFile
  // with its error code.
  if (lock.error().kind == LockFile::ErrorKind::AlreadyRunning) {
    return std::unexpected(
        error(BootError::Kind::AlreadyRunning,
              fmt::format("another yarvo daemon instance is already running (lock held at {})",
                          path.string())));
  }
  return std::unexpected(error(
      BootError::Kind::LockFile,
      fmt::format("failed to open lock file {}: {}", path.string(), lock.error().code.message())));
}

std::expected<crypto::Identity, BootError> load_identity(const core::Config& config,
                                                         const Environment& environment) {
  // One formatter for both failure points, so backend resolution and identity generation produce
  // the same message prefix.
  auto fail = [](const crypto::IdentityError& e) {
    return error(BootError::Kind::IdentityLoad,
                 fmt::format("failed to load or generate identity: {}", e.message()));
  };
  std::optional<std::string_view> passphrase_variable;
  if (environment.identity_passphrase) {
    // The view points into the caller's Environment, which outlives this call because it is passed
    // by const reference.
    passphrase_variable = environment.identity_passphrase->view();
  }
  auto backend = crypto::KeyBackend::resolve(config.identity_keystore == core::KeystoreMode::File,
                                             config.data_dir, passphrase_variable,
                                             config.identity_passphrase_file);
  if (!backend) return std::unexpected(fail(backend.error()));
  auto identity = crypto::identity::load_or_generate_with(*backend);
  if (!identity) return std::unexpected(fail(identity.error()));
  return std::move(*identity);
}

// The interrupt thread: waits for SIGINT (blocked everywhere else), then removes the socket file
// and ends the process at once.
void start_interrupt_thread(const std::expected<void, std::error_code>& signals,
                            const fs::path& socket_path) {
  // When prepare_signals failed, no interrupt thread exists and SIGINT keeps its default action,
  // so the socket file is not removed on interrupt.
  if (!signals) {
    log::diagnostic(
        fmt::format("could not install a signal handler: {}", signals.error().message()));
    return;
  }
  spawn_detached([socket = socket_path.string()] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    int signal_number = 0;
    // Retries when sigwait returns an error number, and ignores any signal other than SIGINT.
    while (sigwait(&set, &signal_number) != 0 || signal_number != SIGINT) {
    }
    log::diagnostic("received interrupt \u2014 shutting down");
    net::local_ipc::cleanup(socket);
    std::fflush(stdout);
    // _Exit runs no destructors and does not flush stdio, which is why stdout is flushed and the
    // socket removed by hand just before it.
    std::_Exit(0);
  });
}

// The expiry sweep: every 60 s, received items past their deadline expire or lose their content,
// on a store of its own. Neither an unopenable store nor a failed sweep ends it.
void start_expiry_sweep(const fs::path& database, const fs::path& payloads,
                        const crypto::Identity& identity, const core::ExpiryClock& clock) {
  // Everything is captured by value, so the thread owns its own paths, identity copy and clock,
  // independent of boot's stack.
  spawn_detached([database, payloads, identity, clock] {
    constexpr auto kInterval = std::chrono::seconds(60);
    std::optional<SqliteStore> store;
    while (!store) {
      auto opened = open_store(database, payloads, identity);
      if (opened) {
        store.emplace(std::move(*opened));
        // With store now set, continue ends the opening loop; a failed open instead waits one
        // interval and tries again, forever if needed.
        continue;
      }
      log::diagnostic(
          fmt::format("expiry sweep could not open the store: {}", opened.error().message()));
      std::this_thread::sleep_for(kInterval);
    }
    for (;;) {
      // Failures on single items are only logged so the rest of the sweep continues; a failure of
      // the whole sweep is logged below and retried next interval.
      const auto report = [](std::string_view item_id, const core::TransferError& error) {
        log::diagnostic(
            fmt::format("the expiry sweep skipped inbox item {}: {}", item_id, error.message()));
      };
      if (auto r = core::ipc::expire_due_inbox_items(*store, clock, report); !r) {
        log::diagnostic(fmt::format("expiry sweep failed: {}", r.error().message()));
      }
      std::this_thread::sleep_for(kInterval);
    }
  });
}

// The pairing persistence thread: every 2 s, finished pairings go to the roster through its own
// store, and a save is announced as a roster change.
void start_pairing_persistence(std::shared_ptr<PairingRegistry> registry, SqliteStore store,
                               std::shared_ptr<EventBus> bus) {
  // The store moves to the heap so the thread's lambda captures only a pointer and the store lives
  // as long as that thread.
  auto owned = std::make_shared<SqliteStore>(std::move(store));
  spawn_detached([registry = std::move(registry), owned, bus = std::move(bus)] {
    // The save callback is built once over the thread's own store and reused on every 2 s pass.
    const auto save = ipc_server::save_to_roster(*owned);
    for (;;) {
      // A Roster change is emitted only when persist_pending reports that it saved something, not
      // on every pass.
      if (registry->persist_pending(save)) {
        bus->emit(proto::IpcEvent{proto::IpcEvent::Changed{proto::IpcResource::Roster, {}}});
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  });
}

// Advertises this machine over mDNS.
std::optional<net::Discovery> start_discovery(const std::string& fingerprint, uint16_t port,
                                              core::LiveHealth& health) {
  // Either failure leaves discovery_ok false and returns none, so boot skips the presence and
  // reappearance loops.
  auto discovery = net::Discovery::create();
  if (!discovery) {
    log::diagnostic(fmt::format("mDNS daemon failed to start: {}", discovery.error().message()));
    return std::nullopt;
  }
  // The fingerprint is passed as both of the first two arguments.
  if (auto r = discovery->advertise(fingerprint, fingerprint, core::kPeerProtocolVersion, port);
      !r) {
    log::diagnostic(fmt::format("mDNS advertise failed: {}", r.error().message()));
    return std::nullopt;
  }
  health.discovery_ok.store(true, std::memory_order_relaxed);
  return std::move(*discovery);
}

}  // namespace

std::expected<void, std::error_code> prepare_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // pthread_sigmask returns its error number rather than setting errno, so rc is turned into the
  // error code directly.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  return {};
}

std::expected<SqliteStore, BootError> open_store(const fs::path& database,
                                                 const fs::path& payload_dir,
                                                 crypto::Identity identity) {
  auto conn = store::connection::open(database);
  if (!conn) {
    return std::unexpected(error(
        BootError::Kind::StoreOpen,
        fmt::format("failed to open store at {}: {}", database.string(), conn.error().message())));
  }
  return SqliteStore(std::move(*conn), payload_dir, std::move(identity));
}

StoreFactory make_store_factory(fs::path database, fs::path payload_dir,
                                crypto::Identity identity) {
  // The paths and identity are moved once into an immutable tuple; every copy of the factory
  // shares it.
  auto shared = std::make_shared<const std::tuple<fs::path, fs::path, crypto::Identity>>(
      std::move(database), std::move(payload_dir), std::move(identity));
  return [shared]() -> std::expected<StorePair, std::string> {
    const auto& [db, payloads, id] = *shared;
    // Each call opens two connections: one under the SqliteStore, and one for the
    // StoreBackedSource, which uses that store's staging directory.
    auto store = open_store(db, payloads, id);
    if (!store) return std::unexpected(store.error().message());
    auto conn = store::connection::open(db);
    if (!conn) return std::unexpected(conn.error().message());
    const std::filesystem::path staging = store->staging_dir();
    return StorePair{std::move(*store), StoreBackedSource(std::move(*conn), id, staging)};
  };
}

void spawn_p2p_listener(std::optional<P2pListener> listener, uint16_t port, PeerLink link,
                        bool auto_accept_from_roster, std::shared_ptr<core::LiveHealth> health) {
  // The optional sits behind a shared pointer because the lambda is not mutable, so its captures
  // are const; only through the pointee can run_supervisor take ownership by move.
  auto bound = std::make_shared<std::optional<P2pListener>>(std::move(listener));
  spawn_detached(
      [bound, port, link = std::move(link), auto_accept_from_roster, health = std::move(health)] {
        p2p::run_supervisor(std::move(*bound), port, link, auto_accept_from_roster, health);
      });
}

std::optional<std::string> read_hostname() {
  auto text = files::read_text("/etc/hostname");
  // Fails when the file is unreadable or read_text yields no text.
  if (!text || !*text) return std::nullopt;
  const std::string& s = **text;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  // Trims both ends: for "  box\n", begin is 2 and end is 4, so substr(2, 3) gives "box".
  size_t begin = s.find_first_not_of(kSpace);
  // A file of white space only has no non-space character and yields none.
  if (begin == std::string::npos) return std::nullopt;
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

Environment read_environment() {
  Environment environment;
  if (const char* v = std::getenv("HOME")) environment.home = v;
  if (const char* v = std::getenv("XDG_DATA_HOME")) environment.xdg_data_home = v;
  // The passphrase variable's name comes from kIdentityPassphraseEnv, and its value is copied into
  // SecretBytes.
  if (const char* v = std::getenv(std::string(crypto::kIdentityPassphraseEnv).c_str())) {
    environment.identity_passphrase = crypto::SecretBytes::copy_of(std::string_view(v));
  }
  // Kept as the raw string; test_chunk_delay parses it later in boot.
  if (const char* v = std::getenv("YARVO_TEST_CHUNK_DELAY_MS")) environment.test_chunk_delay_ms = v;
  return environment;
}

std::expected<void, BootError> boot(const std::expected<void, std::error_code>& signals,
                                    const Environment& environment) {
  // Configuration, from the default data directory only.
  auto config = read_config(environment);
  if (!config) return std::unexpected(config.error());
  // A copy is taken because later threads capture data_dir by value.
  const fs::path data_dir = config->data_dir;

  // Data directory: only its owner may enter it (it holds the roster, the item history and
  // the payloads).
  if (auto made = files::create_private_dirs(data_dir); !made) {
    return std::unexpected(
        error(BootError::Kind::DataDir, fmt::format("failed to prepare data directory {}: {}",
                                                    data_dir.string(), made.error().message())));
  }

  // Lock, held until this function returns.
  auto lock = take_lock(data_dir / "yarvo.lock", config->listen_port);
  // The lock lives in this local, so it is released on every return path from boot.
  if (!lock) return std::unexpected(lock.error());

  // Identity.
  auto identity = load_identity(*config, environment);
  if (!identity) return std::unexpected(identity.error());

  // Paths.
  const fs::path database = data_dir / "yarvo.sqlite";
  const fs::path payloads = data_dir / "payloads";
  const fs::path socket_path = core::config::ipc_socket_path(data_dir);

  // Shared objects and the first store.
  auto bus = std::make_shared<EventBus>();
  auto presence = std::make_shared<Presence>();
  // This first store is opened before the IPC socket exists: PeerLink needs its static keypair,
  // and it later becomes the first IPC worker's store.
  auto first = open_store(database, payloads, *identity);
  if (!first) return std::unexpected(first.error());

  // Interrupt thread.
  start_interrupt_thread(signals, socket_path);

  // IPC socket.
  auto listener = ipc_server::bind(socket_path);
  if (!listener) {
    return std::unexpected(error(BootError::Kind::IpcServer,
                                 fmt::format("IPC server error: {}", listener.error().message())));
  }

  // Shared runtime objects.
  const core::ExpiryClock clock;
  const std::string fingerprint = identity->fingerprint();
  auto health = std::make_shared<core::LiveHealth>();

  // PeerLink forwards events to the bus, and its store factory gives the P2P and discovery threads
  // stores of their own; it is copied into each of those threads.
  PeerLink link{clock, presence, [bus](proto::IpcEvent event) { bus->emit(std::move(event)); },
                make_store_factory(database, payloads, *identity), first->static_keypair()};
  link.chunk_pause = core::transfer::test_chunk_delay(environment.test_chunk_delay_ms);

  // P2P listener; a port that cannot be bound is retried by the supervisor.
  std::optional<P2pListener> p2p_listener;
  // A failed bind is not fatal: transport_ok stays false and the supervisor receives none and
  // retries binding the port.
  if (auto bound = p2p::bind(config->listen_port)) {
    p2p_listener = std::move(*bound);
    health->transport_ok.store(true, std::memory_order_relaxed);
  } else {
    log::diagnostic(fmt::format("could not start the P2P listener, will keep retrying: {}",
                                bound.error().message()));
  }
  spawn_p2p_listener(std::move(p2p_listener), config->listen_port, link,
                     config->auto_accept_from_roster, health);

  // mDNS; with it advertised, the presence and reappearance loops.
  if (std::optional<net::Discovery> discovery =
          start_discovery(fingerprint, config->listen_port, *health)) {
    // One table shared by the presence loop and the reappearance loop.
    auto table = std::make_shared<DiscoveredPeers>();
    spawn_detached([link, table] { discovery::run_presence_loop(link, table); });
    auto owned = std::make_shared<net::Discovery>(std::move(*discovery));
    spawn_detached([owned, link, table, health] {
      discovery::run_reappearance_loop(*owned, link, table);
      // The reappearance loop returning means discovery has stopped, so health is cleared for
      // later readers.
      health->discovery_ok.store(false, std::memory_order_relaxed);
      log::diagnostic("peer discovery stopped");
    });
  }

  // Runtime status.
  core::RuntimeStatus status;
  status.identity.fingerprint = fingerprint;
  status.identity.signing_key_hex = proto::to_hex(identity->signing_public_key());
  status.identity.sealing_key = identity->public_identity().recipient;
  // Falls back to "this device" when /etc/hostname is unreadable or blank.
  status.identity.display_name = read_hostname().value_or("this device");
  status.identity.data_dir = data_dir.string();
  status.identity.listen_port = config->listen_port;
  status.identity.auto_accept_from_roster = config->auto_accept_from_roster;
  status.live_health = health;
  // These two flags are a snapshot taken at start-up; live_health carries the current values
  // afterwards.
  status.transport_ok = health->transport_ok.load(std::memory_order_relaxed);
  status.discovery_ok = health->discovery_ok.load(std::memory_order_relaxed);

  // Start-up lines.
  log::status_line(
      fmt::format("yarvo-daemon listening: port={}, data_dir={}, store={}, "
                  "ipc_socket={}",
                  config->listen_port, data_dir.string(), database.string(), socket_path.string()));
  log::status_line(
      fmt::format("transport_ok={} discovery_ok={}", status.transport_ok, status.discovery_ok));

  // Expiry sweep.
  start_expiry_sweep(database, payloads, *identity, clock);

  // Pairing.
  auto pairing = std::make_shared<PairingRegistry>(*identity);
  {
    // The pairing thread gets a store of its own; the IPC workers reach the same registry through
    // the shared pointer.
    auto second = open_store(database, payloads, *identity);
    if (!second) return std::unexpected(second.error());
    start_pairing_persistence(pairing, std::move(*second), bus);
  }

  // Remote provider: the IPC side's registry, and the worker's on its own store, both
  // following the IPC side's switch.
  auto provider = std::make_shared<ProviderRegistry>(
      provider::make_token_store(config->provider_token_file, data_dir),
      config->remote_features_enabled, config->provider_github_client_id);
  {
    auto worker_store = open_store(database, payloads, *identity);
    if (!worker_store) return std::unexpected(worker_store.error());
    // The worker's registry is built enabled but shares the IPC registry's flag, so toggling
    // remote features over IPC also switches the worker.
    auto worker_registry =
        ProviderRegistry(provider::make_token_store(config->provider_token_file, data_dir), true,
                         config->provider_github_client_id)
            .sharing_flag(provider->flag());
    // Store and registry move into a shared tuple so the detached lambda owns both through one
    // pointer.
    auto state = std::make_shared<std::tuple<SqliteStore, ProviderRegistry>>(
        std::move(*worker_store), std::move(worker_registry));
    spawn_detached([state, bus] {
      auto& [store, registry] = *state;
      remote_worker::run(store, registry, *bus);
    });
  }

  // IPC workers: the first store and three more, each with the presence table.
  std::vector<std::shared_ptr<SqliteStore>> stores;
  // The first store is moved out of the expected and given the presence table; the expected is not
  // used after this.
  stores.push_back(std::make_shared<SqliteStore>(std::move(*first).with_presence(presence)));
  for (int i = 1; i < kIpcWorkers; ++i) {
    auto more = open_store(database, payloads, *identity);
    if (!more) return std::unexpected(more.error());
    stores.push_back(std::make_shared<SqliteStore>(std::move(*more).with_presence(presence)));
  }
  auto shared = std::make_shared<SharedServerState>(
      SharedServerState{std::move(*listener), std::move(status), provider->flag(), provider});
  auto results = std::make_shared<WorkerResults>();
  results->running = kIpcWorkers;
  for (auto& store : stores) {
    // The identity is copied into each worker, and each worker builds its own FilePathSource from
    // its store's staging directory.
    spawn_detached([store, shared, bus, results, clock, data_dir, pairing, identity = *identity] {
      FilePathSource source(identity, store->staging_dir());
      Worker worker{shared, store.get(), &source, clock, bus, data_dir, pairing};
      auto result = ipc_server::serve(worker);
      std::lock_guard held(results->mu);
      // Only the first worker's result is kept; it decides how boot returns.
      if (!results->first) results->first = std::move(result);
      --results->running;
      results->done.notify_all();
    });
  }
  // Drops boot's references; each worker still holds a shared pointer to its own store.
  stores.clear();

  // Wait for the first worker to end.
  std::optional<std::expected<void, IpcServerError>> outcome;
  {
    std::unique_lock wait(results->mu);
    // Wakes when a worker has stored a result or none is running; the predicate guards against
    // spurious wake-ups.
    results->done.wait(wait, [&] { return results->first || results->running == 0; });
    outcome = results->first;
  }
  // The socket file is removed before boot returns, whatever the outcome.
  net::local_ipc::cleanup(socket_path.string());
  // A failed first result becomes an IpcServer error; a successful one, such as after quit,
  // returns normally, and the other detached threads keep running until the process exits.
  if (outcome && !*outcome) {
    return std::unexpected(error(BootError::Kind::IpcServer,
                                 fmt::format("IPC server error: {}", outcome->error().message())));
  }
  return {};
}

}  // namespace yarvo::daemon
