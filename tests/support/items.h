// Small builders for transfer tests: deterministic content, outbound items queued in a store,
// offers, and raw envelopes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ports.h"
#include "proto/envelope.h"

namespace yarvo::support {

// n bytes of a fixed pseudo-random pattern (different seeds give different content).
core::Bytes make_content(size_t n, uint32_t seed = 1);

struct ItemOptions {
  uint32_t ttl_secs = 3600;
  bool burn_after_read = false;
  bool notify_on_open = false;
  std::string name = "item.bin";
};

// A NewOutboundItem for `content` whose source is `source_key`, with its true hash.
core::NewOutboundItem outbound_item(std::string peer_id, core::ItemKind kind,
                                    const core::Bytes& content, std::string source_key,
                                    const ItemOptions& options = {});

proto::Offer offer_for(std::string item_id, core::ItemKind kind, const core::Bytes& content,
                       const ItemOptions& options = {});

// The encoded envelope of a message with the given protocol version.
core::Bytes envelope_bytes(const proto::WireMessage& message, uint16_t version = 2);

}  // namespace yarvo::support
