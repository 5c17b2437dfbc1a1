/*
 * Stores, reads and deletes byte secrets in the Secret Service through libsecret's synchronous
 * calls. Each entry is found by a schema with two string attributes, service and account.
 * Entry::open connects once and keeps the SecretService, while get, set and remove each rebuild
 * the attribute table from the stored names and make one libsecret call with it. Every libsecret
 * object and GError is held by a unique_ptr with a matching release functor, so each early return
 * frees what was acquired. After an empty lookup or clear, and before every store,
 * check_collection turns a locked or missing default collection into a typed error.
 */
#include "crypto/keychain.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <utility>

namespace yarvo::crypto::keychain {
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const SecretSchema kSchema = {
    "org.yarvo.Secret",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};
#pragma GCC diagnostic pop

// Deleters for unique_ptr, each releasing with the call that matches how the object was obtained.
// unique_ptr never invokes them on a null pointer.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;

// Frees the list and drops one reference on each item in it.
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Builds a Failed error. A null GError still yields a readable message.
KeychainError failed(std::string_view what, const GError* e) {
  return {KeychainError::Kind::Failed,
          fmt::format("{}: {}", what, e != nullptr ? e->message : "unknown failure")};
}

// The variadic list must end with nullptr. Names pass as C strings, so a name containing a NUL is
// cut at it.
AttributesPtr attributes_for(const std::string& service, const std::string& account) {
  return AttributesPtr(secret_attributes_build(&kSchema, "service", service.c_str(), "account",
                                               account.c_str(), nullptr));
}

// The Secret Service answers an empty lookup both when the entry is absent and when the entry
// (or the collection it would live in) is locked. This tells them apart: the result is an
// error unless the default collection exists and is unlocked and no matching item is locked.
std::expected<void, KeychainError> check_collection(SecretService* service,
                                                    GHashTable* attributes) {
  GError* raw = nullptr;
  ItemListPtr items(
      secret_service_search_sync(service, &kSchema, attributes, SECRET_SEARCH_ALL, nullptr, &raw));
  ErrorPtr error(raw);
  if (error) return std::unexpected(failed("could not search the keychain", error.get()));
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) {
      return std::unexpected(KeychainError{KeychainError::Kind::Locked,
                                           "the keychain entry is in a locked collection"});
    }
  }

  // GError out-parameters must be null on entry, so raw is cleared before it is reused.
  raw = nullptr;
  // The collection is opened without loading its items. A null result with no error means no
  // collection carries the default alias.
  CollectionPtr collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &raw));
  error.reset(raw);
  if (error) {
    return std::unexpected(failed("could not open the default keychain collection", error.get()));
  }
  if (!collection) {
    return std::unexpected(KeychainError{KeychainError::Kind::NoCollection,
                                         "the Secret Service has no default collection"});
  }
  if (secret_collection_get_locked(collection.get())) {
    return std::unexpected(
        KeychainError{KeychainError::Kind::Locked, "the default keychain collection is locked"});
  }
  return {};
}

}  // namespace

// Drops the connection reference that open obtained.
void Entry::ServiceRelease::operator()(SecretService* s) const { g_object_unref(s); }

std::expected<Entry, KeychainError> Entry::open(std::string_view service,
                                                std::string_view account) {
  GError* raw = nullptr;
  // An open session is needed to move secret values. Only a null connection is treated as failure,
  // and the error may be null even then.
  SecretService* connection = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (connection == nullptr) {
    return std::unexpected(KeychainError{KeychainError::Kind::Unreachable,
                                         fmt::format("cannot reach the Secret Service: {}",
                                                     error ? error->message : "unknown failure")});
  }
  return Entry(std::string(service), std::string(account), connection);
}

std::expected<std::optional<SecretBytes>, KeychainError> Entry::get() const {
  AttributesPtr attributes = attributes_for(service_, account_);
  GError* raw = nullptr;
  ValuePtr value(
      secret_service_lookup_sync(connection_.get(), &kSchema, attributes.get(), nullptr, &raw));
  ErrorPtr error(raw);
  if (error) return std::unexpected(failed("could not read the keychain entry", error.get()));
  if (!value) {
    // The empty answer counts as a missing entry only once the collection checks out.
    if (auto state = check_collection(connection_.get(), attributes.get()); !state) {
      return std::unexpected(state.error());
    }
    return std::optional<SecretBytes>();
  }
  gsize length = 0;
  // The returned pointer points into value, so the bytes are copied before value is released at
  // return. The explicit length keeps embedded NULs and an empty secret intact.
  const gchar* data = secret_value_get(value.get(), &length);
  return std::optional<SecretBytes>(SecretBytes::copy_of(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), length)));
}

std::expected<void, KeychainError> Entry::set(std::span<const uint8_t> secret) const {
  AttributesPtr attributes = attributes_for(service_, account_);
  // Checked first so that a locked keyring is reported as such instead of making the Secret
  // Service raise an unlock prompt that nobody may be there to answer.
  if (auto state = check_collection(connection_.get(), attributes.get()); !state) {
    return std::unexpected(state.error());
  }
  // The size is passed explicitly, so NUL bytes and an empty span are stored as they are, typed as
  // binary.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                  static_cast<gssize>(secret.size()), "application/octet-stream"));
  // For example, service "org.yarvo.test" and account "token" give the label "org.yarvo.test
  // (token)".
  std::string label = fmt::format("{} ({})", service_, account_);
  GError* raw = nullptr;
  // Storing under the same attributes replaces the secret of the existing item instead of adding a
  // second one.
  gboolean stored = secret_service_store_sync(connection_.get(), &kSchema, attributes.get(),
                                              SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                              nullptr, &raw);
  ErrorPtr error(raw);
  // Failure is judged by the returned flag, and failed copes with a null error.
  if (!stored) return std::unexpected(failed("could not write the keychain entry", error.get()));
  return {};
}

std::expected<bool, KeychainError> Entry::remove() const {
  AttributesPtr attributes = attributes_for(service_, account_);
  GError* raw = nullptr;
  // Returns FALSE with no error when nothing matched.
  gboolean removed =
      secret_service_clear_sync(connection_.get(), &kSchema, attributes.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return std::unexpected(failed("could not delete the keychain entry", error.get()));
  // As in get, nothing removed may mean a lock, so false is returned only after check_collection
  // passes.
  if (!removed) {
    if (auto state = check_collection(connection_.get(), attributes.get()); !state) {
      return std::unexpected(state.error());
    }
  }
  return removed != FALSE;
}

}  // namespace yarvo::crypto::keychain
