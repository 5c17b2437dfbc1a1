// SqliteStore's roster: listing, pairing and removing peers, and the signed roster document.
#include <fmt/format.h>

#include <algorithm>

#include "base/clock.h"
#include "crypto/identity.h"
#include "crypto/roster.h"
#include "daemon/log.h"
#include "daemon/sqlite_store.h"
#include "daemon/sqlite_store_internal.h"
#include "daemon/staged.h"
#include "proto/encoding.h"
#include "store/audit.h"
#include "store/connection.h"
#include "store/outbound.h"
#include "store/outbox.h"
#include "store/receipts.h"
#include "store/roster.h"

namespace yarvo::daemon {

using namespace store_adapter;

// Without a presence table, every peer is listed as unreachable with no last-seen time. With one,
// each peer is judged against a fresh clock reading taken for it.
StoreResult<std::vector<core::RosterPeer>> SqliteStore::list_roster_peers() {
  auto peers = store::roster::list_peers(conn_);
  if (!peers) return fail(peers.error());
  std::vector<core::RosterPeer> out;
  out.reserve(peers->size());
  for (auto& peer : *peers) {
    core::RosterPeer listed{peer.peer_id, peer.display_name, peer.paired_at_millis, false,
                            std::nullopt};
    if (presence_) {
      listed.reachable = presence_->is_reachable_at(peer.peer_id, base::unix_millis());
      listed.last_seen_millis = presence_->last_seen(peer.peer_id);
    }
    out.push_back(std::move(listed));
  }
  return out;
}

// A failed lookup is an error. A peer that is absent, including one already removed, is simply not
// authorized.
StoreResult<bool> SqliteStore::is_peer_authorized(std::string_view peer_id) {
  auto peer = store::roster::get_peer(conn_, peer_id);
  if (!peer) return fail(peer.error());
  return peer->has_value();
}

// Returns the keys as the stored hex text, in the order list_peers returns the peers.
StoreResult<std::vector<std::string>> SqliteStore::roster_signing_keys_hex() {
  auto peers = store::roster::list_peers(conn_);
  if (!peers) return fail(peers.error());
  std::vector<std::string> out;
  out.reserve(peers->size());
  for (auto& peer : *peers) out.push_back(std::move(peer.signing_key));
  return out;
}

// Pairs a new peer, revives a removed one, or renames an active one paired again under the same
// keys; an active peer under other keys is refused and left unchanged.
StoreResult<void> SqliteStore::add_paired_peer(const core::NewRosterPeer& peer) {
  // Refusing its own fingerprint happens before any read or write, so no audit row is left behind.
  if (peer.peer_id == identity_.fingerprint()) {
    return fail_text("a machine cannot pair with itself");
  }
  auto existing = store::roster::get_peer(conn_, peer.peer_id);
  if (!existing) return fail(existing.error());
  std::string_view outcome = "ok";
  // get_peer finds no active entry, so this is a fresh insert. A removed peer also takes this
  // path.
  if (!*existing) {
    auto r = store::roster::insert_peer(conn_, peer.peer_id, peer.display_name,
                                        peer.signing_key_hex, peer.sealing_key);
    if (!r) return fail(r.error());
  } else {
    // Keys are compared as exact strings. The same signing key in upper-case hex therefore counts
    // as different and is refused.
    if ((*existing)->signing_key != peer.signing_key_hex ||
        (*existing)->sealing_key != peer.sealing_key) {
      return fail_text(fmt::format(
          "already paired with {} under different keys \u2014 remove it first", peer.peer_id));
    }
    // Only the display name changes. The original pairing time is kept.
    if (auto r = store::roster::rename_peer(conn_, peer.peer_id, peer.display_name); !r) {
      return fail(r.error());
    }
    outcome = "repaired";
  }
  // The audit row is written only after the roster change has succeeded.
  return append_audit(conn_, kLocalActor, "peer.paired", peer.peer_id, outcome);
}

// Marks the peer removed and ends its pending deliveries, in one transaction: a failure part-way
// leaves the peer and its deliveries as they were, so that the removal can simply be asked for
// again. Staged copies are deleted only once the transaction is committed; a Message keeps its
// body, which its thread shows, for as long as its item exists.
StoreResult<void> SqliteStore::remove_peer(std::string_view peer_id) {
  // Every early return below leaves without a commit, and the test shows that such a failure
  // undoes all changes.
  auto transaction = store::connection::SyncedTransaction::begin(conn_);
  if (!transaction) return fail(transaction.error());
  auto peer = store::roster::get_peer(conn_, peer_id);
  if (!peer) return fail(peer.error());
  // An unknown or already removed peer is an error, not a no-op.
  if (!*peer) return fail_text(fmt::format("no such peer {}", peer_id));
  if (auto r = store::roster::remove_peer(conn_, peer_id); !r) return fail(r.error());

  auto entries = store::outbox::list_for_peer(conn_, peer_id);
  if (!entries) return fail(entries.error());
  std::vector<std::string> staged_copies;
  std::vector<std::pair<std::string, std::string>> lost_notes;  // item id, why
  for (const auto& entry : *entries) {
    // Each of the peer's outbox entries is removed, whatever its item's state.
    if (auto r = store::outbox::remove(conn_, entry.id); !r) return fail(r.error());
    auto item = store::outbound::get(conn_, entry.item_id);
    if (!item) return fail(item.error());
    if (!*item) continue;
    // Only unfinished items become Failed. Finished ones keep their state.
    if (is_unfinished((*item)->state)) {
      if (auto r = store::outbound::set_state(conn_, entry.item_id, TransferState::Failed); !r) {
        return fail(r.error());
      }
      // Failing to store the note does not abort the removal. The note is logged as lost after the
      // commit instead.
      if (auto r = store::outbound::set_last_error(conn_, entry.item_id,
                                                   "the peer was removed from the roster");
          !r) {
        lost_notes.emplace_back(entry.item_id, r.error().message());
      }
      // A failure to record the drop does abort, returning its error without a commit.
      if (auto r = record_outbound_dropped(entry.item_id, kLocalActor, "peer_removed"); !r) {
        return r;
      }
    }
    // Staged copies of non-Message items are collected for deletion, but only their paths for now.
    if ((*item)->kind != proto::ItemKind::Message &&
        staged::is_staged((*item)->source_path, staging_dir())) {
      staged_copies.push_back((*item)->source_path);
    }
  }

  auto receipts = store::receipts::list_for_peer(conn_, peer_id);
  if (!receipts) return fail(receipts.error());
  for (const auto& item_id : *receipts) {
    if (auto r = store::receipts::remove(conn_, item_id); !r) return fail(r.error());
  }
  // Logging and file deletion wait for the commit, so a rolled-back removal never loses a staged
  // file.
  if (auto r = transaction->commit(); !r) return fail(r.error());
  for (const auto& [item_id, error] : lost_notes) {
    log::record_lost(fmt::format("item {} failed as its peer {} was removed", item_id, peer_id),
                     kLastErrorNote, error);
  }
  for (const auto& path : staged_copies) {
    // Deletion errors are ignored; for example, a file that is already gone does not fail the
    // call.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  // The removal is already committed, so an audit failure here gives only a warning.
  append_audit_or_warn(conn_, "peer.removed", peer_id, "ok",
                       fmt::format("peer {} was removed", peer_id));
  return {};
}

StoreResult<std::string> SqliteStore::export_signed_roster() {
  auto peers = store::roster::list_peers(conn_);
  if (!peers) return fail(peers.error());
  std::vector<crypto::RosterEntry> entries;
  entries.reserve(peers->size());
  for (auto& peer : *peers) {
    // A stored key is refused if it is not hex or does not decode to exactly 32 bytes. For
    // example, 62 hex digits give 31 bytes.
    auto key = proto::from_hex(peer.signing_key);
    if (!key) {
      return fail_text(fmt::format("stored signing key is not valid hex: {}",
                                   describe_bad_hex(peer.signing_key)));
    }
    if (key->size() != 32) return fail_text("stored signing key is not 32 bytes");
    crypto::RosterEntry entry{
        std::move(peer.peer_id), std::move(peer.display_name), {}, std::move(peer.sealing_key)};
    // The decoded key is copied into the entry's fixed-size signing key array.
    std::copy(key->begin(), key->end(), entry.signing_key.begin());
    entries.push_back(std::move(entry));
  }
  // The document is signed with this machine's identity, whose public key becomes the signer.
  auto signed_roster = crypto::SignedRoster::sign(identity_, std::move(entries));
  if (!signed_roster) return fail(signed_roster.error());
  std::string out;
  signed_roster->serialize(out);
  return out;
}

// Adds the peers of a verified document that are not active here yet. Any signer is accepted:
// whom to trust is the caller's decision.
StoreResult<core::RosterImportSummary> SqliteStore::import_signed_roster(std::string_view json) {
  // Parsing, signature verification and the key binding check all happen before any insert. A bad
  // entry anywhere refuses the whole document, and nothing is written.
  auto document = crypto::SignedRoster::deserialize(json);
  if (!document) {
    return fail_text(fmt::format("malformed roster file: {}", document.error().message()));
  }
  auto entries = document->verify();
  if (!entries) return fail(entries.error());
  if (auto bound = crypto::roster::check_entry_keys(*entries); !bound) {
    return fail_text(bound.error().message());
  }
  const std::string self = identity_.fingerprint();
  uint64_t added = 0;
  uint64_t skipped = 0;
  for (const auto& entry : *entries) {
    // This machine's own entry is counted as skipped.
    if (entry.peer_id == self) {
      ++skipped;
      continue;
    }
    auto existing = store::roster::get_peer(conn_, entry.peer_id);
    if (!existing) return fail(existing.error());
    // An active peer is skipped as it is, with no rename or key change.
    if (*existing) {
      ++skipped;
      continue;
    }
    auto r = store::roster::insert_peer(conn_, entry.peer_id, entry.display_name,
                                        proto::to_hex(entry.signing_key), entry.sealing_key);
    if (!r) return fail(r.error());
    ++added;
  }
  // The count covers every entry, including skipped ones. For example, 2 added plus 2 skipped
  // gives 4.
  const uint64_t count = entries->size();
  // The audit row has no item id and records the counts and the signer.
  auto r = store::audit::append(
      conn_, kLocalActor, "roster.imported", std::nullopt,
      fmt::format("added {} of {}, signed by {}", added, count, document->signer));
  if (!r) return fail(r.error());
  return core::RosterImportSummary{document->signer, count, added, skipped};
}

}  // namespace yarvo::daemon
