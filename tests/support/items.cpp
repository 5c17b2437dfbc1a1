/*
 * Builds deterministic test fixtures: pseudo-random byte content, and outbound items and offers
 * that describe that content with its real size and SHA-256 hex, plus serialized envelopes.
 * outbound_item and offer_for read the same ItemOptions, so a queued item and the offer built for
 * the same content agree on name, expiry and flags.
 */
#include "tests/support/items.h"

#include "base/sha256.h"

namespace yarvo::support {

core::Bytes make_content(size_t n, uint32_t seed) {
  core::Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    // Each byte is the low 8 bits of the state after one xorshift step, so the same n and seed
    // always give the same bytes.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

core::NewOutboundItem outbound_item(std::string peer_id, core::ItemKind kind,
                                    const core::Bytes& content, std::string source_key,
                                    const ItemOptions& options) {
  return core::NewOutboundItem{
      .peer_id = std::move(peer_id),
      .name = options.name,
      .hash_hex = base::sha256_hex(content),
      .source = std::move(source_key),
      .size_bytes = content.size(),
      .ttl_secs = options.ttl_secs,
      .burn_after_read = options.burn_after_read,
      .notify_on_open = options.notify_on_open,
      .kind = kind,
  };
}

proto::Offer offer_for(std::string item_id, core::ItemKind kind, const core::Bytes& content,
                       const ItemOptions& options) {
  return proto::Offer{proto::ItemId(std::move(item_id)),
                      kind,
                      options.name,
                      content.size(),
                      base::sha256_hex(content),
                      options.ttl_secs,
                      options.burn_after_read,
                      options.notify_on_open};
}

core::Bytes envelope_bytes(const proto::WireMessage& message, uint16_t version) {
  return proto::Envelope{version, message}.serialize();
}

}  // namespace yarvo::support
