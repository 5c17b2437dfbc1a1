// yarvo-daemon: the executable. Looks only at its first argument (help, version); otherwise
// runs the daemon in the foreground.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/version.h"
#include "daemon/boot.h"
#include "daemon/log.h"
#include "remote/http.h"

namespace {

constexpr std::string_view kUsage =
    "yarvo-daemon \u2014 the Yarvo peer-to-peer daemon (one per machine)\n"
    "\n"
    "Usage: yarvo-daemon [--help] [--version]\n"
    "\n"
    "Runs in the foreground: binds the P2P listener, advertises this machine over mDNS and\n"
    "serves the local IPC socket that the system's clients connect to. Stop it with Ctrl-C or\n"
    "with the command-line client's stop command (scripts/ipc quit).\n"
    "\n"
    "Configuration is read from <data-dir>/config.toml (a missing file means all defaults):\n"
    "listen_port, data_dir, auto_accept_from_roster, identity_keystore,\n"
    "identity_passphrase_file, remote_features_enabled, provider_token_file,\n"
    "provider_github_client_id.\n"
    "\n"
    "The identity key lives in the OS keychain by default, or, with identity_keystore = \"file\"\n"
    "plus $YARVO_IDENTITY_PASSPHRASE (or identity_passphrase_file), in an age-encrypted file for\n"
    "headless machines; it is never stored unwrapped.\n"
    "\n"
    "The optional GitHub features (publishing a sealed item as a gist, fetching a signed team\n"
    "roster) are off unless remote_features_enabled = true, and make no network call until an\n"
    "account is connected. The token lives in the keychain, or in an age file when\n"
    "provider_token_file names a passphrase file. Device-flow login needs a registered OAuth\n"
    "App id in provider_github_client_id (or $YARVO_GITHUB_CLIENT_ID); a personal access token\n"
    "needs neither. See the README for setup.\n"
    "\n"
    "The daemon is normally started by the command-line client, a login or service manager,\n"
    "or a desktop host, not by hand.";

// The leak check of a build with the leak sanitizer; absent otherwise.
extern "C" __attribute__((weak)) int __lsan_do_recoverable_leak_check();

// Ends the process without running exit handlers or static destructors: the detached threads
// (connections, deliveries, probes) keep running until the end, and a library torn down under
// them (OpenSSL's cleanup frees what a handshake in flight is using) would crash the process
// instead of letting it exit with `status`.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) {
    status = 23;  // the leak sanitizer's own exit status
  }
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view arg = argv[1];
    if (arg == "-h" || arg == "--help") {
      std::printf("%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
      return 0;
    }
    if (arg == "-V" || arg == "--version") {
      std::printf("yarvo-daemon %.*s\n", static_cast<int>(yarvo::base::kDaemonVersion.size()),
                  yarvo::base::kDaemonVersion.data());
      return 0;
    }
    std::fprintf(stderr, "yarvo-daemon: unexpected argument '%s'\n\n%.*s\n", argv[1],
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  // Before any thread starts: the HTTP library sets itself up once per process.
  yarvo::remote::http::global_init();
  auto signals = yarvo::daemon::prepare_signals();
  auto booted = yarvo::daemon::boot(signals, yarvo::daemon::read_environment());
  int status = 0;
  if (!booted) {
    yarvo::daemon::log::diagnostic(booted.error().message());
    status = 1;
  }
  end_process(status);
}
