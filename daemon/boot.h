// Start-up and shutdown of the daemon process: the configuration, the data directory and its
// lock, the identity, the store, the interrupt thread, the IPC socket, the P2P listener, mDNS with
// the presence and reappearance loops, the two start-up lines, the expiry sweep, the pairing
// registry with its persistence thread, the provider registries with the remote-job worker and
// the IPC workers, in that order; then the wait for the first worker to end.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/ipc.h"
#include "crypto/identity.h"
#include "crypto/secret_bytes.h"
#include "daemon/p2p.h"
#include "daemon/peer_link.h"
#include "daemon/sqlite_store.h"

namespace yarvo::daemon {

// A fatal start-up failure; its message is printed behind "yarvo-daemon: " and the process
// exits with status 1.
class BootError {
 public:
  enum class Kind {
    ReadConfig,      // "failed to read {}: {}"
    ParseConfig,     // "failed to parse {}: {}"
    InvalidConfig,   // "invalid config: {}"
    DataDir,         // "failed to prepare data directory {}: {}"
    LockFile,        // "failed to open lock file {}: {}"
    AlreadyRunning,  // "another yarvo daemon instance is already running (lock held at {})"
    StoreOpen,       // "failed to open store at {}: {}"
    IdentityLoad,    // "failed to load or generate identity: {}"
    IpcServer,       // "IPC server error: {}"
  };
  BootError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

// The environment variables the daemon reads, read once by the executable before start-up and
// handed down: the libraries never read the environment themselves. Each is none when unset.
struct Environment {
  std::optional<std::string> home;                         // HOME
  std::optional<std::string> xdg_data_home;                // XDG_DATA_HOME
  std::optional<crypto::SecretBytes> identity_passphrase;  // YARVO_IDENTITY_PASSPHRASE
  std::optional<std::string> test_chunk_delay_ms;          // YARVO_TEST_CHUNK_DELAY_MS
};

// Reads the variables above from the process environment.
Environment read_environment();

// Ignores SIGPIPE and blocks SIGINT for the calling thread and every thread started after it, so
// that only the interrupt thread takes SIGINT. Call first thing in main, before any thread
// exists.
[[nodiscard]] std::expected<void, std::error_code> prepare_signals();

// Runs start-up, then waits. Returns normally after a `quit` (or when no IPC worker is left),
// or with the BootError. `signals` is what prepare_signals gave.
[[nodiscard]] std::expected<void, BootError> boot(
    const std::expected<void, std::error_code>& signals, const Environment& environment);

// Opens (and migrates) the database and builds a store on it, without a presence table. The
// payload directory is not created here.
[[nodiscard]] std::expected<SqliteStore, BootError> open_store(
    const std::filesystem::path& database, const std::filesystem::path& payload_dir,
    crypto::Identity identity);

// A factory of store pairs over the database: each call opens two new connections.
StoreFactory make_store_factory(std::filesystem::path database, std::filesystem::path payload_dir,
                                crypto::Identity identity);

// Starts the detached P2P listener supervisor with the listener bound at start-up, or none.
void spawn_p2p_listener(std::optional<P2pListener> listener, uint16_t port, PeerLink link,
                        bool auto_accept_from_roster, std::shared_ptr<core::LiveHealth> health);

// /etc/hostname without surrounding white space; none when unreadable or blank.
std::optional<std::string> read_hostname();

}  // namespace yarvo::daemon
