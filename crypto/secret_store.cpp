/*
 * Implements SecretStore's load, store and clear over a variant place. Each operation handles a
 * keychain place first and otherwise treats the place as a file. The keychain branch opens the
 * entry on every call and maps its failures to the Keychain kind with their message text. The file
 * branch refuses an empty passphrase for load and store. It moves whole files through sealed_file
 * and uses age with a scrypt identity or recipient built from a fresh copy of the passphrase.
 * Clearing a file only unlinks it, so it needs no passphrase.
 */
#include "crypto/secret_store.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "crypto/keychain.h"
#include "crypto/sealed_file.h"

namespace yarvo::crypto {

// The tests compare these texts exactly; Io combines the path with the OS error's own message.
std::string SecretStoreError::message() const {
  switch (kind_) {
    case Kind::Keychain:
      return fmt::format("keychain error: {}", description_);
    case Kind::Io:
      return fmt::format("io error at {}: {}", path_.string(), code_.message());
    case Kind::Decrypt:
      return fmt::format("could not decrypt the stored secret: {}", description_);
    case Kind::Encrypt:
      return fmt::format("could not encrypt the secret: {}", description_);
    case Kind::EmptyPassphrase:
      return "the secret store's passphrase is empty — refusing to keep the secret without "
             "protection";
  }
  // Reached only if kind_ holds a value outside the enum, and gives an empty string.
  return {};
}

SecretStore SecretStore::keychain(std::string_view service, std::string_view account) {
  return SecretStore(KeychainPlace{std::string(service), std::string(account)});
}

SecretStore SecretStore::file_with_passphrase_str(std::filesystem::path path,
                                                  std::string_view passphrase, int work_factor) {
  // The passphrase is copied into an unlocked SecretBytes that lives as long as the store.
  return SecretStore(FilePlace{
      std::move(path), SecretBytes::copy_of(passphrase, SecretBytes::Lock::kNo), work_factor});
}

namespace {

// Turns an opening failure into a Keychain error that carries the keychain's message.
std::expected<keychain::Entry, SecretStoreError> open_entry(const std::string& service,
                                                            const std::string& account) {
  auto entry = keychain::Entry::open(service, account);
  if (!entry) return std::unexpected(SecretStoreError::keychain(entry.error().message()));
  return std::move(*entry);
}

}  // namespace

std::expected<std::optional<SecretBytes>, SecretStoreError> SecretStore::load() const {
  if (const auto* place = std::get_if<KeychainPlace>(&place_)) {
    auto entry = open_entry(place->service, place->account);
    if (!entry) return std::unexpected(entry.error());
    auto secret = entry->get();
    if (!secret) return std::unexpected(SecretStoreError::keychain(secret.error().message()));
    // The entry's value is passed through as the result; the keychain test shows an absent entry
    // loads as an empty optional.
    return std::move(*secret);
  }

  const auto& place = std::get<FilePlace>(place_);
  // Checked before the file is touched, so an empty passphrase fails even when no file exists.
  if (place.passphrase.empty()) return std::unexpected(SecretStoreError::empty_passphrase());
  auto content = sealed_file::read_whole(place.path);
  if (!content)
    return std::unexpected(SecretStoreError::io(content.error().path, content.error().code));
  // A missing file reads as no content, which becomes "nothing stored" rather than an error.
  if (!content->has_value()) return std::optional<SecretBytes>();
  // The identity gets its own copy of the passphrase, so place.passphrase stays owned by the
  // store. A wrong passphrase, an empty or non-age file and a damaged payload all come back as
  // Decrypt.
  const age::Identity identity = age::ScryptIdentity{SecretBytes::copy_of(place.passphrase.span())};
  auto plaintext = age::decrypt(std::span(&identity, 1), (*content)->span());
  if (!plaintext) return std::unexpected(SecretStoreError::decrypt(plaintext.error().message()));
  return std::optional<SecretBytes>(std::move(*plaintext));
}

std::expected<void, SecretStoreError> SecretStore::store(std::span<const uint8_t> secret) const {
  if (const auto* place = std::get_if<KeychainPlace>(&place_)) {
    auto entry = open_entry(place->service, place->account);
    if (!entry) return std::unexpected(entry.error());
    auto set = entry->set(secret);
    if (!set) return std::unexpected(SecretStoreError::keychain(set.error().message()));
    return {};
  }

  const auto& place = std::get<FilePlace>(place_);
  // Refused before anything is encrypted or written, so an existing file stays unchanged.
  if (place.passphrase.empty()) return std::unexpected(SecretStoreError::empty_passphrase());
  auto ciphertext = age::encrypt(
      age::ScryptRecipient{SecretBytes::copy_of(place.passphrase.span()), place.work_factor},
      secret);
  if (!ciphertext) return std::unexpected(SecretStoreError::encrypt(ciphertext.error().message()));
  // A new file comes out with owner-only permissions, an existing file keeps its mode, and missing
  // parent directories are created. Failures name the path concerned.
  auto written = sealed_file::write_in_place(place.path, *ciphertext);
  if (!written)
    return std::unexpected(SecretStoreError::io(written.error().path, written.error().code));
  return {};
}

std::expected<void, SecretStoreError> SecretStore::clear() const {
  if (const auto* place = std::get_if<KeychainPlace>(&place_)) {
    auto entry = open_entry(place->service, place->account);
    if (!entry) return std::unexpected(entry.error());
    auto removed = entry->remove();
    if (!removed) return std::unexpected(SecretStoreError::keychain(removed.error().message()));
    return {};
  }

  const auto& place = std::get<FilePlace>(place_);
  // ENOENT counts as success, so clearing when nothing is stored succeeds. Any other failure, such
  // as the path being a directory, becomes an Io error naming the path.
  if (::unlink(place.path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(SecretStoreError::io(place.path, {errno, std::generic_category()}));
  }
  return {};
}

}  // namespace yarvo::crypto
