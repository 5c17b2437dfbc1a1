#include "core/outbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "base/sha256.h"
#include "proto/encoding.h"

namespace yarvo::core {

std::string OutboxError::message() const {
  struct Visitor {
    std::string operator()(const Policy& e) const {
      return fmt::format("policy denied this send: {}", e.error.message());
    }
    std::string operator()(const Store& e) const {
      return fmt::format("storage error: {}", e.error.message());
    }
    std::string operator()(const Io& e) const {
      return fmt::format("failed to read the source: {}", e.error.message());
    }
  };
  return std::visit(Visitor{}, value);
}

namespace outbox {

namespace {

constexpr size_t kReadBuffer = 64 * 1024;

// GCC 12 under ThreadSanitizer takes the moved error's variant for uninitialised where it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::unexpected<OutboxError> policy_error(PolicyError e) {
  return std::unexpected(OutboxError{OutboxError::Policy{std::move(e)}});
}
#pragma GCC diagnostic pop
std::unexpected<OutboxError> store_error(StoreError e) {
  return std::unexpected(OutboxError{OutboxError::Store{std::move(e)}});
}

}  // namespace

std::expected<ContentDigest, base::IoError> digest_content(base::Reader& reader,
                                                           std::optional<uint64_t> max_bytes) {
  base::Sha256 hash;
  std::vector<uint8_t> buffer(kReadBuffer);
  uint64_t total = 0;
  for (;;) {
    size_t want = buffer.size();
    if (max_bytes) {
      if (total > *max_bytes) break;
      want = static_cast<size_t>(std::min<uint64_t>(want, *max_bytes + 1 - total));
    }
    auto n = reader.read(std::span(buffer).first(want));
    if (!n) {
      if (n.error().is_interrupted()) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    hash.update(std::span(buffer).first(*n));
    total += *n;
  }
  return ContentDigest{total, hash.finish_hex()};
}

std::expected<std::string, OutboxError> enqueue_send(Store& store, const ExpiryClock& clock,
                                                     const NewOutboundItem& item,
                                                     std::string_view actor) {
  if (auto r = policy::check_send(store, item.peer_id, item.kind, item.size_bytes); !r) {
    return policy_error(r.error());
  }
  // A name the Offer cannot carry would leave the item offered and retried until its time runs
  // out.
  if (auto r = policy::check_name(item.name); !r) return policy_error(r.error());
  auto id = store.create_and_enqueue_outbound(item, actor);
  if (!id) return store_error(id.error());
  // The outbox time to live runs from the moment of queueing.
  if (auto r = store.set_outbox_expiry(*id, clock.compute_deadline(item.ttl_secs)); !r) {
    return store_error(r.error());
  }
  return *id;
}

std::expected<std::string, OutboxError> enqueue_send_from_path(Store& store,
                                                               const ExpiryClock& clock,
                                                               OutboundSource& source,
                                                               const SendRequest& request,
                                                               std::string_view actor) {
  if (auto r = policy::check_roster(store, request.peer_id); !r) return policy_error(r.error());
  auto io_error = [](base::IoError e) {
    return std::unexpected(OutboxError{OutboxError::Io{std::move(e)}});
  };
  auto reader = source.open(request.source_path);
  if (!reader) return io_error(reader.error());
  // Content that may never end (a device, a FIFO) would keep the caller reading for ever.
  if (!(*reader)->is_regular_file()) {
    return policy_error(PolicyError{PolicyError::NotRegularFile{request.source_path}});
  }
  // The kind's limit is checked on the length before anything is read, and reading stops just
  // past it, so that content growing meanwhile is not read whole either.
  auto length = (*reader)->seek_end();
  if (!length) return io_error(length.error());
  if (auto r = policy::check_size(request.kind, *length); !r) return policy_error(r.error());
  if (auto r = (*reader)->seek(0); !r) return io_error(r.error());
  auto digest = digest_content(**reader, policy::size_limit(request.kind));
  if (!digest) return io_error(digest.error());
  reader->reset();

  NewOutboundItem item;
  item.peer_id = request.peer_id;
  item.name = request.name;
  item.hash_hex = std::move(digest->hash_hex);
  item.source = request.source_path;
  item.size_bytes = digest->size_bytes;
  item.ttl_secs = request.ttl_secs;
  item.burn_after_read = request.burn_after_read;
  item.notify_on_open = request.notify_on_open;
  item.kind = request.kind;
  return enqueue_send(store, clock, item, actor);
}

}  // namespace outbox
}  // namespace yarvo::core
