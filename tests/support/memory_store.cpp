/*
 * Implements an in-memory store for tests: a mutex-guarded State holds inbound and outbound items,
 * outbox entries, open receipts, the peer roster, staged content, audit records and remote jobs in
 * plain vectors and maps searched linearly. Store operations enter through YARVO_GUARD, which
 * takes the lock and returns any failure a test injected for that operation name with
 * fail_operation. Mutations bump a write counter readable through write_count, and time comes from
 * Options::now when set. Secret items are kept only as encrypted units under a per-item key made
 * in create_inbound. Other kinds keep raw bytes, or only a running hash under Payload::Discard.
 */
#include "tests/support/memory_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>

#include "base/clock.h"
#include "base/file.h"
#include "base/sha256.h"
#include "proto/uuid.h"

namespace yarvo::support {

using core::AuditRecord;
using core::ExpiryDeadline;
using core::ItemKind;
using core::StoreError;
using core::TransferState;

namespace {

// Prefix of every path stage_outbound_content makes; discard_staged erases only sources under it,
// so items whose source is a real file leave staged untouched.
constexpr std::string_view kStagingDir = "memory-store/outbound-inline/";

std::unexpected<StoreError> refuse(std::string text) {
  return std::unexpected(StoreError{std::move(text)});
}

// States from which abort_outbound still accepts an item and which remove_peer turns into Failed;
// any other state counts as finished.
bool unfinished(TransferState s) {
  return s == TransferState::Queued || s == TransferState::Offered ||
         s == TransferState::Accepted || s == TransferState::Transferring;
}

}  // namespace

// Everything the store holds, guarded by MemoryStore's mutex. Pointers from the find helpers stay
// valid only until the vector they point into grows or is erased from.
struct MemoryStore::State {
  struct Inbound {
    std::string id;
    std::string peer_id;
    std::string name;
    std::string hash;
    uint64_t size = 0;
    ItemKind kind = ItemKind::File;
    bool burn = false;
    bool notify = false;
    TransferState state = TransferState::Offered;
    std::optional<ExpiryDeadline> expiry;
    // Bytes appended so far over all chunks; for secrets and under Payload::Discard it is the only
    // size record, since data stays empty.
    uint64_t count = 0;
    Bytes data;                // files and messages (Payload::Keep)
    std::vector<Bytes> units;  // secrets: one encrypted unit per chunk
    base::Sha256 running;      // plaintext hash, for Payload::Discard
    std::optional<crypto::DataEncryptionKey> dek;
    int64_t received_at = 0;
    std::optional<int64_t> delivered_at;
  };
  struct Outbound {
    std::string id;
    core::NewOutboundItem item;
    TransferState state = TransferState::Queued;
    int64_t created_at = 0;
    std::optional<std::string> last_error;
  };
  struct OutboxEntry {
    std::string id;
    std::string item_id;
    std::string peer_id;
    uint32_t attempts = 0;
    std::optional<int64_t> last_attempt;
    std::optional<ExpiryDeadline> expiry;
  };
  struct Peer {
    core::NewRosterPeer keys;
    int64_t paired_at = 0;
    bool active = true;
    bool reachable = false;
    std::optional<int64_t> last_seen;
  };
  struct Receipt {
    std::string item_id;
    std::string peer_id;
  };

  Options options;
  // Operation name to error text; an entry stays until clear_failures, so every later call of that
  // operation fails, not just the next.
  std::map<std::string, std::string> failures;
  // Incremented by the mutating methods that bump it directly and by every append_audit.
  uint64_t writes = 0;

  std::vector<Inbound> inbound;  // in the order received
  std::vector<Outbound> outbound;
  std::vector<OutboxEntry> outbox;
  std::vector<Receipt> receipts;
  std::vector<std::pair<std::string, Peer>> peers;  // in pairing order
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, Bytes, std::less<>> staged;
  std::vector<AuditRecord> audit;
  std::vector<core::RemoteJobRecord> jobs;

  // Options::now lets tests fix the clock; without it, wall-clock unix milliseconds are used.
  int64_t now() const { return options.now ? options.now() : base::unix_millis(); }

  // Looked up by exact name, so the text passed to fail_operation must match the string the method
  // hands to YARVO_GUARD.
  std::optional<StoreError> injected(std::string_view op) const {
    auto it = failures.find(std::string(op));
    if (it == failures.end()) return std::nullopt;
    return StoreError{it->second};
  }

  // Linear search, first match wins; create_inbound checks for an existing id before adding, so
  // inbound ids do not repeat.
  Inbound* find_inbound(std::string_view id) {
    for (auto& i : inbound)
      if (i.id == id) return &i;
    return nullptr;
  }
  Outbound* find_outbound(std::string_view id) {
    for (auto& o : outbound)
      if (o.id == id) return &o;
    return nullptr;
  }
  OutboxEntry* find_entry_by_id(std::string_view id) {
    for (auto& e : outbox)
      if (e.id == id) return &e;
    return nullptr;
  }
  // Returns the first entry for the item; create_and_enqueue_outbound adds one entry per item.
  OutboxEntry* find_entry_for_item(std::string_view item_id) {
    for (auto& e : outbox)
      if (e.item_id == item_id) return &e;
    return nullptr;
  }
  Peer* find_peer(std::string_view id) {
    for (auto& [pid, p] : peers)
      if (pid == id) return &p;
    return nullptr;
  }
  Peer* active_peer(std::string_view id) {
    Peer* p = find_peer(id);
    return p && p->active ? p : nullptr;
  }
  // Falls back to the raw peer id for unknown peers. Removed peers keep their name, since
  // remove_peer only clears active.
  std::string display_name(std::string_view peer_id) {
    Peer* p = find_peer(peer_id);
    return p ? p->keys.display_name : std::string(peer_id);
  }

  void append_audit(std::string_view actor, std::string_view kind,
                    std::optional<std::string> item_id, std::string_view outcome) {
    // The audit id is a v7 UUID at the record's own time; a negative clock value is clamped to
    // zero because the stamp is unsigned.
    int64_t t = now();
    audit.push_back(AuditRecord{
        proto::uuid::new_v7_at(static_cast<uint64_t>(std::max<int64_t>(t, 0))), std::string(actor),
        std::string(kind), std::move(item_id), t, std::string(outcome)});
    ++writes;
  }

  // shrink_to_fit frees the buffer as well as emptying it, and resetting running restarts the
  // plaintext hash from nothing.
  void drop_payload(Inbound& i) {
    i.data.clear();
    i.data.shrink_to_fit();
    i.units.clear();
    i.running = base::Sha256();
  }

  // Non-secrets return the stored bytes as they are. Secrets decrypt each unit in order under the
  // item key and concatenate, stopping at the first unit that fails. A secret whose key was
  // dropped by a purge or burn is refused.
  StoreResult<Bytes> plaintext(const Inbound& i) const {
    if (i.kind != ItemKind::Secret) return i.data;
    if (!i.dek) return refuse("item has no wrapped key \u2014 it may already be burned");
    Bytes out;
    for (const auto& unit : i.units) {
      auto p = crypto::secret::decrypt_chunk(*i.dek, unit);
      if (!p) return refuse(p.error().message());
      auto view = p->bytes();
      out.insert(out.end(), view.begin(), view.end());
    }
    return out;
  }

  // Only staged sources are erased; the outbound record keeps its source path.
  void discard_staged(const Outbound& o) {
    if (o.item.source.starts_with(kStagingDir)) staged.erase(o.item.source);
  }
};

// Declares a lock named lock and may return early, so it must open the body of a method returning
// StoreResult and appear once per scope.
#define YARVO_GUARD(op)      \
  std::lock_guard lock(mu_); \
  if (auto e = s_->injected(op)) return std::unexpected(*e)

MemoryStore::MemoryStore() : MemoryStore(Options{}) {}
// State lives behind a unique_ptr, so the members of this class that hold it need only a forward
// declaration.
MemoryStore::MemoryStore(Options options) : s_(std::make_unique<State>()) {
  s_->options = std::move(options);
}
MemoryStore::~MemoryStore() = default;

void MemoryStore::fail_operation(const std::string& operation, const std::string& text) {
  std::lock_guard lock(mu_);
  s_->failures[operation] = text;
}

void MemoryStore::clear_failures() {
  std::lock_guard lock(mu_);
  s_->failures.clear();
}

// Secrets yield their encrypted units. Other kinds yield the whole payload as one element, or
// nothing when it is empty, as under Payload::Discard. Unknown ids also yield nothing.
std::vector<Bytes> MemoryStore::stored_units(std::string_view item_id) const {
  std::lock_guard lock(mu_);
  for (const auto& i : s_->inbound) {
    if (i.id != item_id) continue;
    if (i.kind == ItemKind::Secret) return i.units;
    if (i.data.empty()) return {};
    return {i.data};
  }
  return {};
}

uint64_t MemoryStore::write_count() const {
  std::lock_guard lock(mu_);
  return s_->writes;
}

void MemoryStore::set_reachable(std::string_view peer_id, bool reachable,
                                std::optional<int64_t> last_seen) {
  std::lock_guard lock(mu_);
  // Unknown peers are ignored, but removed (inactive) peers are still updated.
  if (auto* p = s_->find_peer(peer_id)) {
    p->reachable = reachable;
    p->last_seen = last_seen;
  }
}

std::optional<Bytes> MemoryStore::staged_content(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = s_->staged.find(path);
  if (it == s_->staged.end()) return std::nullopt;
  return it->second;
}

// ---- States and deadlines ----

StoreResult<std::optional<TransferState>> MemoryStore::get_inbound_state(std::string_view item_id) {
  YARVO_GUARD("get_inbound_state");
  auto* i = s_->find_inbound(item_id);
  if (!i) return std::nullopt;
  return i->state;
}

StoreResult<void> MemoryStore::set_inbound_state(std::string_view item_id, TransferState state) {
  // Like the other setters, an unknown id is silently ignored and still reports success, while the
  // getters return nullopt for it.
  YARVO_GUARD("set_inbound_state");
  if (auto* i = s_->find_inbound(item_id)) {
    i->state = state;
    ++s_->writes;
  }
  return {};
}

StoreResult<std::optional<TransferState>> MemoryStore::get_outbound_state(
    std::string_view item_id) {
  YARVO_GUARD("get_outbound_state");
  auto* o = s_->find_outbound(item_id);
  if (!o) return std::nullopt;
  return o->state;
}

StoreResult<void> MemoryStore::set_outbound_state(std::string_view item_id, TransferState state) {
  YARVO_GUARD("set_outbound_state");
  if (auto* o = s_->find_outbound(item_id)) {
    o->state = state;
    ++s_->writes;
  }
  return {};
}

StoreResult<std::optional<ExpiryDeadline>> MemoryStore::get_inbound_expiry(
    std::string_view item_id) {
  YARVO_GUARD("get_inbound_expiry");
  auto* i = s_->find_inbound(item_id);
  if (!i) return std::nullopt;
  return i->expiry;
}

StoreResult<void> MemoryStore::set_inbound_expiry(std::string_view item_id,
                                                  const ExpiryDeadline& deadline) {
  YARVO_GUARD("set_inbound_expiry");
  if (auto* i = s_->find_inbound(item_id)) {
    i->expiry = deadline;
    ++s_->writes;
  }
  return {};
}

StoreResult<std::optional<ExpiryDeadline>> MemoryStore::get_outbox_expiry(
    std::string_view item_id) {
  YARVO_GUARD("get_outbox_expiry");
  auto* e = s_->find_entry_for_item(item_id);
  if (!e) return std::nullopt;
  return e->expiry;
}

StoreResult<void> MemoryStore::set_outbox_expiry(std::string_view item_id,
                                                 const ExpiryDeadline& deadline) {
  YARVO_GUARD("set_outbox_expiry");
  if (auto* e = s_->find_entry_for_item(item_id)) {
    e->expiry = deadline;
    ++s_->writes;
  }
  return {};
}

// ---- Inbound items ----

StoreResult<void> MemoryStore::create_inbound(const proto::Offer& offer, std::string_view peer_id,
                                              std::string_view) {
  YARVO_GUARD("create_inbound");
  // A repeated offer is idempotent: an existing item keeps its first recorded fields and
  // received_at, and the unnamed third argument is not used.
  const std::string& id = offer.item_id.text();
  auto* i = s_->find_inbound(id);
  if (!i) {
    State::Inbound n;
    n.id = id;
    n.peer_id = std::string(peer_id);
    n.name = offer.name;
    n.hash = offer.hash;
    n.size = offer.size_bytes;
    n.kind = offer.kind;
    n.burn = offer.burn_after_read;
    n.notify = offer.notify_on_open;
    n.received_at = s_->now();
    s_->inbound.push_back(std::move(n));
    i = &s_->inbound.back();
    ++s_->writes;
  }
  // A secret gets a key only when it has none. Repeating the offer keeps the existing key and
  // units, but after a purge or burn it makes a new key.
  if (i->kind == ItemKind::Secret && !i->dek) {
    i->dek = crypto::DataEncryptionKey::generate();
    ++s_->writes;
  }
  return {};
}

StoreResult<std::optional<core::InboundOrigin>> MemoryStore::inbound_origin(
    std::string_view item_id) {
  YARVO_GUARD("inbound_origin");
  auto* i = s_->find_inbound(item_id);
  if (!i) return std::nullopt;
  return core::InboundOrigin{i->peer_id, i->hash, i->size, i->kind, i->name};
}

StoreResult<uint64_t> MemoryStore::inbound_bytes_received(std::string_view item_id) {
  YARVO_GUARD("inbound_bytes_received");
  auto* i = s_->find_inbound(item_id);
  if (!i) return refuse("no such inbound item");
  return i->count;
}

StoreResult<void> MemoryStore::append_inbound_chunk(std::string_view item_id, uint64_t,
                                                    std::span<const uint8_t> bytes) {
  // The offset argument is ignored; each chunk is placed at the current count.
  YARVO_GUARD("append_inbound_chunk");
  auto* i = s_->find_inbound(item_id);
  if (!i) return refuse("no such inbound item");
  if (i->kind == ItemKind::Secret) {
    if (!i->dek) return refuse("item has no wrapped key \u2014 it may already be burned");
    auto unit = crypto::secret::encrypt_chunk(*i->dek, bytes);
    if (!unit) return refuse(unit.error().message());
    i->units.push_back(std::move(*unit));
  } else if (s_->options.payload == Payload::Keep) {
    i->data.resize(i->count);  // drop whatever an interrupted attempt left beyond the count
    // Example: with count at 100 and 150 bytes left in data, data is cut to 100 and the new chunk
    // starts at byte 100.
    i->data.insert(i->data.end(), bytes.begin(), bytes.end());
  }
  // The running hash and count advance for every kind, including Discard, which stores nothing
  // else.
  i->running.update(bytes);
  i->count += bytes.size();
  ++s_->writes;
  return {};
}

StoreResult<void> MemoryStore::reset_inbound_payload(std::string_view item_id) {
  YARVO_GUARD("reset_inbound_payload");
  if (auto* i = s_->find_inbound(item_id)) {
    s_->drop_payload(*i);
    i->count = 0;
    ++s_->writes;
  }
  return {};
}

StoreResult<std::string> MemoryStore::inbound_full_hash_so_far(std::string_view item_id) {
  YARVO_GUARD("inbound_full_hash_so_far");
  auto* i = s_->find_inbound(item_id);
  if (!i) return refuse("no such inbound item");
  // Under Discard, non-secrets have only the running hash. In every other case the stored or
  // decrypted plaintext is hashed in full on each call.
  if (i->kind != ItemKind::Secret && s_->options.payload == Payload::Discard) {
    return i->running.hex_so_far();
  }
  auto plain = s_->plaintext(*i);
  if (!plain) return std::unexpected(plain.error());
  return base::sha256_hex(*plain);
}

StoreResult<void> MemoryStore::finalize_inbound_delivered(std::string_view item_id) {
  YARVO_GUARD("finalize_inbound_delivered");
  if (auto* i = s_->find_inbound(item_id)) {
    i->state = TransferState::Delivered;
    i->delivered_at = s_->now();
    ++s_->writes;
  }
  // The audit is written even when the id is unknown, because it sits outside the if.
  s_->append_audit("local", "item.delivered", std::string(item_id), "delivered");
  return {};
}

StoreResult<void> MemoryStore::purge_inbound_payload(std::string_view item_id) {
  YARVO_GUARD("purge_inbound_payload");
  if (auto* i = s_->find_inbound(item_id)) {
    // Dropping the key makes plaintext refuse the secret afterwards. The item's state is left
    // unchanged.
    i->dek.reset();
    s_->drop_payload(*i);
    ++s_->writes;
  }
  return {};
}

StoreResult<bool> MemoryStore::is_inbound_reopenable(std::string_view item_id) {
  YARVO_GUARD("is_inbound_reopenable");
  auto* i = s_->find_inbound(item_id);
  // Unknown items report false, and burn-after-read items report false even before their first
  // open.
  return i && !i->burn;
}

StoreResult<void> MemoryStore::mark_inbound_opened(std::string_view item_id) {
  YARVO_GUARD("mark_inbound_opened");
  auto* i = s_->find_inbound(item_id);
  if (!i) return refuse("no such inbound item");
  // A burn drops the key and payload on this open. The item still moves to Opened and is audited
  // with the burned outcome.
  if (i->burn) {
    i->dek.reset();
    s_->drop_payload(*i);
  }
  i->state = TransferState::Opened;
  ++s_->writes;
  s_->append_audit("local", "item.opened", std::string(item_id),
                   i->burn ? "opened_and_burned" : "opened");
  if (i->notify) {
    // At most one receipt per item is queued, even if the item is opened again.
    bool queued =
        std::ranges::any_of(s_->receipts, [&](const auto& r) { return r.item_id == item_id; });
    if (!queued) s_->receipts.push_back({std::string(item_id), i->peer_id});
  }
  return {};
}

StoreResult<Bytes> MemoryStore::read_inbound_plaintext(std::string_view item_id) {
  YARVO_GUARD("read_inbound_plaintext");
  auto* i = s_->find_inbound(item_id);
  if (!i) return refuse("no such inbound item");
  // Non-secrets only get a length check, so under Discard any non-empty item is refused here.
  // Secrets skip it and are checked by decryption instead.
  if (i->kind != ItemKind::Secret && i->data.size() != i->size) {
    return refuse(fmt::format("the stored payload is incomplete: {} of {} bytes present",
                              i->data.size(), i->size));
  }
  return s_->plaintext(*i);
}

StoreResult<uint64_t> MemoryStore::copy_inbound_file_to(std::string_view item_id,
                                                        std::string_view destination) {
  YARVO_GUARD("copy_inbound_file_to");
  auto* i = s_->find_inbound(item_id);
  if (!i) return refuse("no such inbound item");
  if (i->kind != ItemKind::File) return refuse("only files can be saved to disk");
  // Both the full length and the recorded SHA-256 must match the kept bytes, so under
  // Payload::Discard a non-empty file is refused.
  if (i->data.size() != i->size || base::sha256_hex(i->data) != i->hash) {
    return refuse("the stored payload does not match its recorded size and hash");
  }
  std::ofstream out{std::string(destination), std::ios::binary | std::ios::trunc};
  out.write(reinterpret_cast<const char*>(i->data.data()),
            static_cast<std::streamsize>(i->data.size()));
  out.close();
  // close flushes the stream, so checking it afterwards catches open, write and flush failures
  // alike.
  if (!out) return refuse(fmt::format("could not write {}", destination));
  return static_cast<uint64_t>(i->data.size());
}

StoreResult<std::vector<core::InboxItemSummary>> MemoryStore::list_inbox_items() {
  YARVO_GUARD("list_inbox_items");
  std::vector<core::InboxItemSummary> out;
  // Items are listed in the order they were received, with no sorting.
  for (const auto& i : s_->inbound) {
    out.push_back(core::InboxItemSummary{
        .item_id = i.id,
        .peer_id = i.peer_id,
        .origin_display_name = s_->display_name(i.peer_id),
        .kind = i.kind,
        .name = i.name,
        .state = i.state,
        .size_bytes = i.size,
        .is_burn_after_read = i.burn,
        .hash_hex = i.hash,
        .received_at_millis = i.received_at,
        .expires_at_millis = i.expiry ? std::optional<int64_t>(i.expiry->wall_ms) : std::nullopt,
    });
  }
  return out;
}

// ---- Outbound items ----

StoreResult<std::string> MemoryStore::create_and_enqueue_outbound(const core::NewOutboundItem& item,
                                                                  std::string_view actor) {
  YARVO_GUARD("create_and_enqueue_outbound");
  int64_t t = s_->now();
  // The item id carries the creation time, with the same clamp as append_audit. The outbox entry
  // gets its own separate uuid.
  std::string id = proto::uuid::new_v7_at(static_cast<uint64_t>(std::max<int64_t>(t, 0)));
  s_->outbound.push_back(State::Outbound{id, item, TransferState::Queued, t, std::nullopt});
  s_->outbox.push_back(
      State::OutboxEntry{proto::uuid::new_v7(), id, item.peer_id, 0, std::nullopt, std::nullopt});
  s_->append_audit(actor, "item.queued", id, "ok");
  // append_audit already counted one write, so this call adds two in all.
  ++s_->writes;
  return id;
}

StoreResult<std::string> MemoryStore::stage_outbound_content(std::span<const uint8_t> content) {
  YARVO_GUARD("stage_outbound_content");
  // Each call makes a new path. Using it as an item's source lets read_outbound_content find the
  // bytes in staged.
  std::string path = std::string(kStagingDir) + proto::uuid::new_v7();
  s_->staged.emplace(path, Bytes(content.begin(), content.end()));
  ++s_->writes;
  return path;
}

StoreResult<Bytes> MemoryStore::read_outbound_content(std::string_view item_id) {
  YARVO_GUARD("read_outbound_content");
  auto* o = s_->find_outbound(item_id);
  if (!o) return refuse("no such outbound item");
  // Staged paths are looked up first; any other source is read from disk with no size limit.
  if (auto it = s_->staged.find(o->item.source); it != s_->staged.end()) return it->second;
  auto content = base::read_file<Bytes>(o->item.source, std::numeric_limits<uintmax_t>::max());
  // Both an error result and an empty inner value from read_file are refused.
  if (!content || !*content) return refuse(fmt::format("could not open {}", o->item.source));
  return std::move(**content);
}

StoreResult<std::optional<core::NewOutboundItem>> MemoryStore::get_outbound_item(
    std::string_view item_id) {
  YARVO_GUARD("get_outbound_item");
  auto* o = s_->find_outbound(item_id);
  if (!o) return std::nullopt;
  return o->item;
}

StoreResult<std::optional<std::string>> MemoryStore::outbound_recipient(std::string_view item_id) {
  YARVO_GUARD("outbound_recipient");
  auto* o = s_->find_outbound(item_id);
  if (!o) return std::nullopt;
  return o->item.peer_id;
}

StoreResult<void> MemoryStore::abort_outbound(std::string_view item_id, std::string_view actor) {
  YARVO_GUARD("abort_outbound");
  auto* o = s_->find_outbound(item_id);
  if (!o) return refuse(fmt::format("no outbound item {}", item_id));
  // Only Queued, Offered, Accepted and Transferring items can be aborted.
  if (!unfinished(o->state)) {
    return refuse(fmt::format("item {} is {} and can no longer be aborted", item_id,
                              proto::debug_name(o->state)));
  }
  o->state = TransferState::Failed;
  s_->append_audit(actor, "item.outbox_expired", std::string(item_id), "aborted");
  o->last_error = "you cancelled this transfer";
  // Removes every outbox entry for the item, so list_outbox_for_peer stops returning it. Staged
  // content is kept, unlike in remove_peer.
  std::erase_if(s_->outbox, [&](const auto& e) { return e.item_id == item_id; });
  ++s_->writes;
  return {};
}

StoreResult<void> MemoryStore::retry_outbound(std::string_view item_id, std::string_view) {
  YARVO_GUARD("retry_outbound");
  auto* o = s_->find_outbound(item_id);
  if (!o) return refuse(fmt::format("no outbound item {}", item_id));
  // Only records the note and an audit. It changes no state, adds no outbox entry and does not
  // count a write of its own.
  o->last_error = "sent again as a new transfer";
  s_->append_audit("local", "outbox.retry", std::string(item_id), "ok");
  return {};
}

StoreResult<void> MemoryStore::set_outbound_last_error(std::string_view item_id,
                                                       std::string_view text) {
  YARVO_GUARD("set_outbound_last_error");
  if (auto* o = s_->find_outbound(item_id)) {
    // Empty text clears the error instead of storing an empty string.
    o->last_error = text.empty() ? std::nullopt : std::optional<std::string>(text);
    ++s_->writes;
  }
  return {};
}

StoreResult<void> MemoryStore::record_outbound_dropped(std::string_view item_id,
                                                       std::string_view actor,
                                                       std::string_view outcome) {
  YARVO_GUARD("record_outbound_dropped");
  s_->append_audit(actor, "item.outbox_expired", std::string(item_id),
                   outcome.empty() ? "dropped" : outcome);
  return {};
}

StoreResult<void> MemoryStore::discard_staged_source(std::string_view item_id) {
  YARVO_GUARD("discard_staged_source");
  if (auto* o = s_->find_outbound(item_id)) {
    s_->discard_staged(*o);
    ++s_->writes;
  }
  return {};
}

StoreResult<std::vector<core::SentItem>> MemoryStore::list_sent_items() {
  YARVO_GUARD("list_sent_items");
  std::vector<core::SentItem> out;
  // Newest first: the outbound vector is walked in reverse.
  for (auto it = s_->outbound.rbegin(); it != s_->outbound.rend(); ++it) {
    const auto& o = *it;
    auto* e = s_->find_entry_for_item(o.id);
    out.push_back(core::SentItem{
        .item_id = o.id,
        .peer_id = o.item.peer_id,
        .peer_display_name = s_->display_name(o.item.peer_id),
        .name = o.item.name,
        .hash_hex = o.item.hash_hex,
        .kind = o.item.kind,
        .state = o.state,
        .size_bytes = o.item.size_bytes,
        .queued_at_millis = o.created_at,
        .last_attempt_at_millis = e ? e->last_attempt : std::nullopt,
        .last_error = o.last_error,
    });
  }
  return out;
}

// ---- Outbox and open receipts ----

StoreResult<std::vector<core::OutboxItem>> MemoryStore::list_outbox_for_peer(
    std::string_view peer_id) {
  YARVO_GUARD("list_outbox_for_peer");
  std::vector<core::OutboxItem> out;
  for (const auto& e : s_->outbox) {
    if (e.peer_id == peer_id) {
      out.push_back(core::OutboxItem{e.id, e.item_id, e.peer_id, e.attempts, e.last_attempt});
    }
  }
  return out;
}

StoreResult<void> MemoryStore::record_outbox_attempt(std::string_view entry_id) {
  YARVO_GUARD("record_outbox_attempt");
  if (auto* e = s_->find_entry_by_id(entry_id)) {
    // Each attempt raises the count by one and stamps the current time.
    e->attempts += 1;
    e->last_attempt = s_->now();
    ++s_->writes;
  }
  return {};
}

StoreResult<void> MemoryStore::reset_outbox_backoff(std::string_view entry_id) {
  YARVO_GUARD("reset_outbox_backoff");
  if (auto* e = s_->find_entry_by_id(entry_id)) {
    // Sets attempts to 1, not 0, and stamps now. Example: an entry at 5 attempts reads 1
    // afterwards.
    e->attempts = 1;
    e->last_attempt = s_->now();
    ++s_->writes;
  }
  return {};
}

StoreResult<void> MemoryStore::remove_outbox_entry(std::string_view entry_id) {
  YARVO_GUARD("remove_outbox_entry");
  // An unknown id removes nothing but still counts a write.
  std::erase_if(s_->outbox, [&](const auto& e) { return e.id == entry_id; });
  ++s_->writes;
  return {};
}

StoreResult<std::vector<std::string>> MemoryStore::list_open_receipts_for_peer(
    std::string_view peer_id) {
  YARVO_GUARD("list_open_receipts_for_peer");
  std::vector<std::string> out;
  for (const auto& r : s_->receipts)
    if (r.peer_id == peer_id) out.push_back(r.item_id);
  return out;
}

StoreResult<void> MemoryStore::remove_open_receipt(std::string_view item_id) {
  YARVO_GUARD("remove_open_receipt");
  std::erase_if(s_->receipts, [&](const auto& r) { return r.item_id == item_id; });
  ++s_->writes;
  return {};
}

// ---- Roster ----

StoreResult<std::vector<core::RosterPeer>> MemoryStore::list_roster_peers() {
  YARVO_GUARD("list_roster_peers");
  std::vector<core::RosterPeer> out;
  for (const auto& [id, p] : s_->peers) {
    // Removed peers stay in the vector and are skipped here and in roster_signing_keys_hex.
    if (p.active) {
      out.push_back(
          core::RosterPeer{id, p.keys.display_name, p.paired_at, p.reachable, p.last_seen});
    }
  }
  return out;
}

StoreResult<bool> MemoryStore::is_peer_authorized(std::string_view peer_id) {
  YARVO_GUARD("is_peer_authorized");
  return s_->active_peer(peer_id) != nullptr;
}

StoreResult<std::vector<std::string>> MemoryStore::roster_signing_keys_hex() {
  YARVO_GUARD("roster_signing_keys_hex");
  std::vector<std::string> out;
  for (const auto& [id, p] : s_->peers)
    if (p.active) out.push_back(p.keys.signing_key_hex);
  return out;
}

StoreResult<void> MemoryStore::add_paired_peer(const core::NewRosterPeer& peer) {
  YARVO_GUARD("add_paired_peer");
  // Pairing with the configured self_peer_id is refused before any roster lookup.
  if (peer.peer_id == s_->options.self_peer_id) return refuse("a machine cannot pair with itself");
  // Re-pairing an active peer succeeds only with identical keys. It then refreshes the display
  // name only, keeping paired_at and reachability.
  if (auto* p = s_->active_peer(peer.peer_id)) {
    if (p->keys.signing_key_hex != peer.signing_key_hex ||
        p->keys.sealing_key != peer.sealing_key) {
      return refuse(fmt::format(
          "already paired with {} under different keys \u2014 remove it first", peer.peer_id));
    }
    p->keys.display_name = peer.display_name;
    s_->append_audit("local", "peer.paired", peer.peer_id, "repaired");
    return {};
  }
  // A new or previously removed peer gets a fresh record: active, unreachable, paired now. A
  // removed peer's slot is reused, so it keeps its first place in pairing order.
  State::Peer fresh{peer, s_->now(), true, false, std::nullopt};
  if (auto* p = s_->find_peer(peer.peer_id)) {
    *p = fresh;
  } else {
    s_->peers.emplace_back(peer.peer_id, fresh);
  }
  s_->append_audit("local", "peer.paired", peer.peer_id, "ok");
  return {};
}

StoreResult<void> MemoryStore::remove_peer(std::string_view peer_id) {
  YARVO_GUARD("remove_peer");
  // Only active peers can be removed. The record stays as inactive, so old items still show its
  // display name.
  auto* p = s_->active_peer(peer_id);
  if (!p) return refuse(fmt::format("no such peer {}", peer_id));
  p->active = false;
  // Entries are copied first, because erasing from outbox while looping over it would invalidate
  // the loop.
  std::vector<State::OutboxEntry> entries;
  for (const auto& e : s_->outbox)
    if (e.peer_id == peer_id) entries.push_back(e);
  for (const auto& e : entries) {
    std::erase_if(s_->outbox, [&](const auto& x) { return x.id == e.id; });
    if (auto* o = s_->find_outbound(e.item_id)) {
      // Only unfinished items turn Failed, but staged content is discarded for every item that
      // still had an entry.
      if (unfinished(o->state)) {
        o->state = TransferState::Failed;
        o->last_error = "the peer was removed from the roster";
        s_->append_audit("local", "item.outbox_expired", o->id, "peer_removed");
      }
      s_->discard_staged(*o);
    }
  }
  // Open receipts still owed to the peer are dropped.
  std::erase_if(s_->receipts, [&](const auto& r) { return r.peer_id == peer_id; });
  s_->append_audit("local", "peer.removed", std::string(peer_id), "ok");
  return {};
}

StoreResult<std::string> MemoryStore::export_signed_roster() {
  YARVO_GUARD("export_signed_roster");
  // These unsupported operations refuse after the guard, so an injected failure text takes
  // precedence over this message.
  return refuse("the in-memory store does not sign rosters");
}

StoreResult<core::RosterImportSummary> MemoryStore::import_signed_roster(std::string_view) {
  YARVO_GUARD("import_signed_roster");
  return refuse("the in-memory store does not verify rosters");
}

// ---- Sealed blobs, audit, remote jobs, health ----

StoreResult<Bytes> MemoryStore::build_sealed_blob(std::string_view) {
  YARVO_GUARD("build_sealed_blob");
  return refuse("the in-memory store does not seal blobs");
}

StoreResult<proto::BlobManifest> MemoryStore::open_sealed_blob(std::span<const uint8_t>) {
  YARVO_GUARD("open_sealed_blob");
  return refuse("the in-memory store does not open sealed blobs");
}

StoreResult<std::vector<AuditRecord>> MemoryStore::list_audit(uint32_t limit,
                                                              std::optional<int64_t> before) {
  YARVO_GUARD("list_audit");
  std::vector<AuditRecord> out;
  // A limit of 0 is treated as 1.
  size_t max = std::max<uint32_t>(limit, 1);
  for (auto it = s_->audit.rbegin(); it != s_->audit.rend() && out.size() < max; ++it) {
    // Newest first, and before is exclusive. Example: limit 2, before 1000, records at 900, 1000
    // and 1100 give only 900.
    if (before && it->occurred_at_millis >= *before) continue;
    out.push_back(*it);
  }
  return out;
}

StoreResult<void> MemoryStore::record_provider_event(std::string_view kind,
                                                     std::string_view outcome) {
  YARVO_GUARD("record_provider_event");
  // Provider events carry no item id.
  s_->append_audit("local", kind, std::nullopt, outcome);
  return {};
}

StoreResult<std::string> MemoryStore::enqueue_remote_job(std::string_view kind, std::string_view) {
  YARVO_GUARD("enqueue_remote_job");
  std::string id = proto::uuid::new_v7();
  // Jobs are only recorded as queued; nothing in this store runs or updates them, and the second
  // argument is unused.
  s_->jobs.push_back(core::RemoteJobRecord{id, std::string(kind), "queued", s_->now(), std::nullopt,
                                           std::nullopt, std::nullopt});
  ++s_->writes;
  return id;
}

StoreResult<std::optional<core::RemoteJobRecord>> MemoryStore::get_remote_job(
    std::string_view job_id) {
  YARVO_GUARD("get_remote_job");
  for (const auto& j : s_->jobs)
    if (j.id == job_id) return j;
  return std::nullopt;
}

StoreResult<bool> MemoryStore::is_healthy() {
  YARVO_GUARD("is_healthy");
  // Reports healthy unless a failure was injected for is_healthy.
  return true;
}

}  // namespace yarvo::support
