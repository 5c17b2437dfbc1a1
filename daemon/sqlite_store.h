// SqliteStore: the daemon's store over one SQLite connection, the payload directory and this
// machine's identity. One record owns one connection and is used by one thread; every thread
// that touches the database builds its own. Nothing is cached in the record, so records on
// different threads see each other's writes as soon as they commit.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "crypto/identity.h"
#include "crypto/secret_bytes.h"
#include "daemon/presence.h"
#include "store/sqlite.h"

namespace yarvo::daemon {

// This machine's handshake key pair: the X25519 private key and its public key.
struct StaticKeypair {
  crypto::SecretBytes private_key;
  std::array<uint8_t, 32> public_key;
};

class SqliteStore {
 public:
  // Takes an open, migrated connection (store::connection::open). The payload directory need not
  // exist; the first payload written creates it. No presence table is attached.
  SqliteStore(store::Connection conn, std::filesystem::path payload_dir, crypto::Identity identity);

  SqliteStore(SqliteStore&&) = default;
  SqliteStore& operator=(SqliteStore&&) = default;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Attaches the shared presence table, releasing any held before.
  SqliteStore with_presence(std::shared_ptr<Presence> presence) &&;

  // The Noise static key pair. This machine's own recipient text always decodes (the identity was
  // checked when loaded or generated); a failure to decode it stops the process.
  StaticKeypair static_keypair() const;

  store::Connection& conn() { return conn_; }
  const std::filesystem::path& payload_dir() const { return payload_dir_; }
  const crypto::Identity& identity() const { return identity_; }
  const std::shared_ptr<Presence>& presence() const { return presence_; }

 private:
  store::Connection conn_;
  std::filesystem::path payload_dir_;
  crypto::Identity identity_;
  std::shared_ptr<Presence> presence_;
};

}  // namespace yarvo::daemon
