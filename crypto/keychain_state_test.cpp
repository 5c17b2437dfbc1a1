// test-labels: keyring
//
// Keychain states that a test cannot set up on the suite's shared keyring: no session bus at
// all, and a locked keyring. GLib keeps one session-bus connection per process, so every test
// here sets its environment before the first keychain call and must run in a process of its
// own (ctest runs each test that way).
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "crypto/identity_store.h"
#include "crypto/keychain.h"
#include "crypto/secret_store.h"
#include "proto/encoding.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace yarvo::crypto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points this process at no session bus at all.
void leave_session_bus(const fs::path& empty_runtime_dir) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  setenv("XDG_RUNTIME_DIR", empty_runtime_dir.c_str(), 1);
}

// A session bus with its own unlocked keyring, which this process then uses. The test owns it
// and may lock it without disturbing the tests that share the suite's keyring.
class PrivateKeyring {
 public:
  PrivateKeyring() {
    const fs::path address_file = dir_ / "address";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The child keeps the bus up until it reads end-of-file on this pipe.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    const std::string script =
        "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0.part\" && mv \"$0.part\" \"$0\"; read -r "
        "_";
    const std::string tool = YARVO_SOURCE_DIR "/tools/with-keyring.sh";
    std::vector<char*> argv = {const_cast<char*>(tool.c_str()),
                               const_cast<char*>("/bin/bash"),
                               const_cast<char*>("-c"),
                               const_cast<char*>(script.c_str()),
                               const_cast<char*>(address_file.c_str()),
                               nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("WITH_KEYRING_INNER=")) continue;
      envp.push_back(*e);
    }
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    keep_alive_ = fds[1];
    if (pid_ < 0) return;

    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      std::ifstream in(address_file);
      std::string address;
      if (in && std::getline(in, address) && !address.empty()) {
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ready_ = true;
        return;
      }
    }
  }

  ~PrivateKeyring() {
    if (ready_) {
      // GLib ends the process when its session bus goes away, unless told otherwise.
      if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
      }
    }
    if (keep_alive_ >= 0) close(keep_alive_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  bool ready() const { return ready_; }

  // Locks the default collection, as a screen lock or a logout would.
  static void lock_default_collection() {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    GError* error = nullptr;
    EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1)
        << (error ? error->message : "");
    if (error) g_error_free(error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
  }

  // Number of items in the default collection, locked or not.
  static int default_collection_items() {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_LOAD_ITEMS, nullptr, nullptr);
    GList* items = collection ? secret_collection_get_items(collection) : nullptr;
    int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    if (collection) g_object_unref(collection);
    g_object_unref(service);
    return count;
  }

 private:
  support::TempDir dir_;
  pid_t pid_ = -1;
  int keep_alive_ = -1;
  bool ready_ = false;
};

// Runs `f` on another thread and fails the test if it has not finished within a minute: a
// missing session bus must be reported, never waited on.
template <typename F>
auto without_hanging(F f) {
  auto result = std::async(std::launch::async, std::move(f));
  if (result.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return";
    std::quick_exit(1);
  }
  return result.get();
}

TEST(KeychainWithoutSessionBus, OpeningAnEntryFails) {
  const support::TempDir runtime;
  leave_session_bus(runtime);
  auto entry = without_hanging([] { return keychain::Entry::open("org.yarvo.test", "identity"); });
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error().kind, keychain::KeychainError::Kind::Unreachable);
  EXPECT_TRUE(entry.error().message().starts_with("cannot reach the Secret Service: "))
      << entry.error().message();
}

TEST(KeychainLocked, LockedKeyringIsAnErrorNotAMissingEntry) {
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready());
  auto stored = keychain::Entry::open("org.yarvo.test", "stored").value();
  ASSERT_TRUE(stored.set(proto::as_bytes("kept")).has_value());
  PrivateKeyring::lock_default_collection();

  auto absent = keychain::Entry::open("org.yarvo.test", "absent").value();
  for (const keychain::Entry* entry : {&stored, &absent}) {
    SCOPED_TRACE(entry->account());
    auto got = entry->get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, keychain::KeychainError::Kind::Locked) << got.error().message();
    auto removed = entry->remove();
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, keychain::KeychainError::Kind::Locked);
    auto set = entry->set(proto::as_bytes("new"));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind, keychain::KeychainError::Kind::Locked);
  }
  EXPECT_EQ(PrivateKeyring::default_collection_items(), 1);
}

TEST(KeychainWithoutSessionBus, KeystoresReportAKeychainError) {
  const support::TempDir runtime;
  leave_session_bus(runtime);
  auto identity = without_hanging(
      [] { return identity::load_or_generate_with(KeyBackend(KeyBackend::Keychain{})); });
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error().kind(), IdentityError::Kind::kKeychain);
  EXPECT_TRUE(
      identity.error().message().starts_with("keychain error: cannot reach the Secret Service: "))
      << identity.error().message();

  const SecretStore store = SecretStore::keychain("org.yarvo.test", "github");
  auto loaded = without_hanging([&] { return store.load(); });
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), SecretStoreError::Kind::Keychain);
  EXPECT_TRUE(loaded.error().message().starts_with("keychain error: ")) << loaded.error().message();
  EXPECT_EQ(store.store(proto::as_bytes("token")).error().kind(), SecretStoreError::Kind::Keychain);
  EXPECT_EQ(store.clear().error().kind(), SecretStoreError::Kind::Keychain);
}

// A locked keyring must not look like a first start: generating a new identity there would
// lose the machine's pairings.
TEST(KeychainLocked, NoNewIdentityIsGenerated) {
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready());
  const KeyBackend stored(KeyBackend::Keychain{"org.yarvo.test.stored"});
  ASSERT_TRUE(identity::load_or_generate_with(stored).has_value());
  const SecretStore token = SecretStore::keychain("org.yarvo.test", "github");
  ASSERT_TRUE(token.store(proto::as_bytes("ghp_token")).has_value());
  ASSERT_EQ(PrivateKeyring::default_collection_items(), 2);
  PrivateKeyring::lock_default_collection();

  for (const char* service : {"org.yarvo.test.stored", "org.yarvo.test.never-stored"}) {
    SCOPED_TRACE(service);
    auto loaded = identity::load_or_generate_with(KeyBackend(KeyBackend::Keychain{service}));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), IdentityError::Kind::kKeychain);
    EXPECT_TRUE(loaded.error().message().starts_with("keychain error: "))
        << loaded.error().message();
  }
  auto secret = token.load();
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().kind(), SecretStoreError::Kind::Keychain);
  EXPECT_EQ(PrivateKeyring::default_collection_items(), 2);
}

}  // namespace
}  // namespace yarvo::crypto
