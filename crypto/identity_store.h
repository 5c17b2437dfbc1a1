// Where this machine's identity lives between runs, and finding it at start-up: either the
// secret of one keychain entry (the default) or `identity.age` in the data directory, sealed in
// the age format to a scrypt passphrase. On the first start the identity is generated and
// stored. Only a missing keychain entry or a missing identity file leads to a new identity; an
// entry or file that exists but cannot be read, opened or parsed is an error, so a stored
// identity is never replaced.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/age.h"
#include "crypto/identity.h"
#include "crypto/secret_bytes.h"

namespace yarvo::crypto {

inline constexpr std::string_view kIdentityKeychainService = "org.yarvo.daemon";
inline constexpr std::string_view kIdentityKeychainAccount = "identity";
inline constexpr std::string_view kIdentityFileName = "identity.age";

class KeyBackend {
 public:
  // The identity is the secret of the keychain entry (service, "identity"). Tests name their
  // own service.
  struct Keychain {
    std::string service{kIdentityKeychainService};
  };
  // The identity is `identity.age` in the data directory. Tests lower the work factor.
  struct File {
    std::filesystem::path data_dir;
    SecretBytes passphrase;
    int work_factor = age::kDefaultScryptWorkFactor;
  };

  KeyBackend(Keychain keychain) : place_(std::move(keychain)) {}
  KeyBackend(File file) : place_(std::move(file)) {}

  // Chooses the backend from the configuration. With file storage the passphrase comes from
  // `passphrase_variable`, the value of YARVO_IDENTITY_PASSPHRASE (none: unset), when it is
  // non-empty UTF-8 (used as it is), else from the passphrase file (trailing carriage returns and
  // line feeds removed); it must have at least kMinIdentityPassphraseLength characters (Unicode
  // scalar values). Reads the passphrase file only when file storage is chosen; writes nothing.
  [[nodiscard]] static std::expected<KeyBackend, IdentityError> resolve(
      bool use_file, const std::filesystem::path& data_dir,
      std::optional<std::string_view> passphrase_variable,
      const std::optional<std::filesystem::path>& passphrase_file);

  const std::variant<Keychain, File>& place() const { return place_; }

 private:
  std::variant<Keychain, File> place_;
};

namespace identity {

// Reads the stored identity, or generates one and stores it when there is none.
[[nodiscard]] std::expected<Identity, IdentityError> load_or_generate_with(
    const KeyBackend& backend);

}  // namespace identity
}  // namespace yarvo::crypto
