// What the files of SqliteStore share: how a failure becomes the port's StoreError, the audit rows
// they append, the readings of a stored row they agree on, and the item a record is receiving.
// Included only by those files.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/fd.h"
#include "base/sha256.h"
#include "core/ports.h"
#include "crypto/secret.h"
#include "daemon/payload_writer.h"
#include "daemon/sqlite_store.h"
#include "store/sqlite.h"

namespace yarvo::daemon {

namespace store_adapter {

using core::StoreError;
using core::StoreResult;
using proto::ItemKind;
using proto::TransferState;

inline constexpr std::string_view kLocalActor = "local";
inline constexpr std::string_view kNoInboundItem = "no such inbound item";
inline constexpr std::string_view kNoWrappedKey =
    "item has no wrapped key \u2014 it may already be burned";

template <typename E>
std::unexpected<StoreError> fail(const E& error) {
  return std::unexpected(StoreError{std::string(error.message())});
}

inline std::unexpected<StoreError> fail_text(std::string text) {
  return std::unexpected(StoreError{std::move(text)});
}

// A table module's result as the port's: the same value, or its error's text.
template <typename T, typename E>
StoreResult<T> lift(std::expected<T, E> result) {
  if (!result) return fail(result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Appends an audit row; a failure fails the operation.
StoreResult<void> append_audit(store::Connection& conn, std::string_view actor,
                               std::string_view kind, std::optional<std::string_view> item_id,
                               std::string_view outcome);

// Appends an audit row whose failure does not fail the operation: the change it records has
// already happened, so the failure is only reported, with `happened` saying what.
void append_audit_or_warn(store::Connection& conn, std::string_view kind, std::string_view item_id,
                          std::string_view outcome, std::string_view happened);

// What log::record_lost names when the note explaining an item's state (its last error) is lost.
inline constexpr std::string_view kLastErrorNote = "its last error";

// Delivered and every later state end an item's delivery for good.
bool is_unfinished(TransferState state);

inline uint64_t non_negative(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

// Compared as text, byte for byte, with the lower-case hex of the content's SHA-256.
bool matches_hash(std::span<const uint8_t> content, const std::string& hash);

// Why a text is not hexadecimal: an odd length first, else the first foreign character.
std::string describe_bad_hex(std::string_view text);

// A deadline from its three stored columns; none unless all three are present.
std::optional<core::ExpiryDeadline> deadline_of(const std::optional<std::string>& session,
                                                const std::optional<int64_t>& monotonic,
                                                const std::optional<int64_t>& wall);

}  // namespace store_adapter

// The item a record is receiving, kept between its chunks so that each costs one write and one
// hash update: its payload file, open; the plaintext count held and the count its row records;
// where the next bytes go in the file; the hash of the plaintext held; a secret's key.
struct SqliteStore::InboundWrite {
  std::string item_id;
  proto::ItemKind kind = proto::ItemKind::File;
  base::Fd fd;
  uint64_t count = 0;
  uint64_t recorded = 0;
  uint64_t file_end = 0;
  uint64_t written_back = 0;  // the file before this offset has been handed to the disk
  base::Sha256 hash;
  std::optional<crypto::DataEncryptionKey> key;
  // Writes a large file and hashes it on a thread of its own; null for other items.
  std::unique_ptr<PayloadWriter> writer;

  InboundWrite() = default;
  InboundWrite(const InboundWrite&) = delete;
  InboundWrite& operator=(const InboundWrite&) = delete;
  ~InboundWrite() {
    writer.reset();  // it writes into fd until it ends
  }
};

}  // namespace yarvo::daemon
