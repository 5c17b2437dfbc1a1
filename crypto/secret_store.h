// A place that keeps one secret (an opaque byte string) between runs: either a keychain entry,
// or a file sealed in the age format to a scrypt passphrase. The store is a fixed description of
// that place; every operation opens and closes the entry or file by itself, so two stores naming
// the same place see each other's changes.
//
// A file store refuses to read or write with an empty passphrase: a file sealed with one would
// keep the secret effectively in the clear.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "crypto/age.h"
#include "crypto/secret_bytes.h"

namespace yarvo::crypto {

class SecretStoreError {
 public:
  enum class Kind { Keychain, Io, Decrypt, Encrypt, EmptyPassphrase };

  static SecretStoreError keychain(std::string description) {
    return {Kind::Keychain, std::move(description), {}, {}};
  }
  static SecretStoreError io(std::filesystem::path path, std::error_code code) {
    return {Kind::Io, {}, std::move(path), code};
  }
  static SecretStoreError decrypt(std::string description) {
    return {Kind::Decrypt, std::move(description), {}, {}};
  }
  static SecretStoreError encrypt(std::string description) {
    return {Kind::Encrypt, std::move(description), {}, {}};
  }
  static SecretStoreError empty_passphrase() { return {Kind::EmptyPassphrase, {}, {}, {}}; }

  Kind kind() const { return kind_; }
  // For Io: the path concerned and the OS error.
  const std::filesystem::path& path() const { return path_; }
  std::error_code code() const { return code_; }
  std::string message() const;

 private:
  SecretStoreError(Kind kind, std::string description, std::filesystem::path path,
                   std::error_code code)
      : kind_(kind), description_(std::move(description)), path_(std::move(path)), code_(code) {}

  Kind kind_;
  std::string description_;
  std::filesystem::path path_;
  std::error_code code_;
};

class SecretStore {
 public:
  static SecretStore keychain(std::string_view service, std::string_view account);
  // Seals with the age library's default scrypt work factor; tests pass a lower one.
  static SecretStore file_with_passphrase_str(std::filesystem::path path,
                                              std::string_view passphrase,
                                              int work_factor = age::kDefaultScryptWorkFactor);

  // The stored secret, or an empty optional when nothing is stored.
  [[nodiscard]] std::expected<std::optional<SecretBytes>, SecretStoreError> load() const;
  // Replaces any stored secret.
  [[nodiscard]] std::expected<void, SecretStoreError> store(std::span<const uint8_t> secret) const;
  // Removes the stored secret; nothing stored is not an error.
  [[nodiscard]] std::expected<void, SecretStoreError> clear() const;

 private:
  struct KeychainPlace {
    std::string service;
    std::string account;
  };
  struct FilePlace {
    std::filesystem::path path;
    SecretBytes passphrase;
    int work_factor;
  };
  explicit SecretStore(std::variant<KeychainPlace, FilePlace> place) : place_(std::move(place)) {}

  std::variant<KeychainPlace, FilePlace> place_;
};

}  // namespace yarvo::crypto
