// Client for the OS keychain: the freedesktop Secret Service on the D-Bus session bus, reached
// through libsecret. One entry is one secret named by a service and an account. Secrets travel
// as raw bytes and come back byte for byte. A missing entry is a result of its own (an empty
// optional, or `false` from `remove`), never an error, and a locked keyring or one without a
// default collection is an error, never a missing entry: libsecret answers both with an empty
// lookup, so every empty answer is checked against the collection's state first.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secret_bytes.h"

typedef struct _SecretService SecretService;

namespace yarvo::crypto::keychain {

struct KeychainError {
  enum class Kind {
    Unreachable,   // no session bus, or no Secret Service on it
    Locked,        // the entry's collection is locked
    NoCollection,  // the Secret Service has no default collection
    Failed,        // any other failure reported by the Secret Service
  };
  Kind kind;
  std::string description;

  const std::string& message() const { return description; }
};

// One keychain entry. Opening it connects to the Secret Service; the entry holds that
// connection until it is released.
class Entry {
 public:
  [[nodiscard]] static std::expected<Entry, KeychainError> open(std::string_view service,
                                                                std::string_view account);

  // The stored secret, or an empty optional when there is no entry.
  [[nodiscard]] std::expected<std::optional<SecretBytes>, KeychainError> get() const;
  // Creates the entry or replaces its secret, in the default collection.
  [[nodiscard]] std::expected<void, KeychainError> set(std::span<const uint8_t> secret) const;
  // True when an entry was deleted, false when there was none.
  [[nodiscard]] std::expected<bool, KeychainError> remove() const;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  struct ServiceRelease {
    void operator()(SecretService* s) const;
  };
  Entry(std::string service, std::string account, SecretService* connection)
      : service_(std::move(service)), account_(std::move(account)), connection_(connection) {}

  std::string service_;
  std::string account_;
  std::unique_ptr<SecretService, ServiceRelease> connection_;
};

}  // namespace yarvo::crypto::keychain
